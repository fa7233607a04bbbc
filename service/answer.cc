// Answer text and audio; see answer.h.
#include "answer.h"

#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "resampler.h"
#include "speech_synth.h"

namespace zorvik {
namespace {

// Builds the sentence that answers a turn, the text shown for the user's words, and the sentence
// as wire chunks. MakeAnswerAudio asks a process-wide cache for the speech, synthesizes on a miss,
// then resamples and encodes on each call. Cached speech keeps the synthesizer's own sample rate,
// so one entry serves differing downstream settings.
constexpr size_t kCacheEntries = 16;

struct CacheEntry {
  std::string text;
  std::shared_ptr<const SpeechPcm> speech;
};

std::mutex g_cache_mutex;
std::deque<CacheEntry> g_cache;  // most recent first; guarded by g_cache_mutex

// A hit is moved to the front so that RememberSpeech drops the least recently used entry. The
// entry is copied first because erase invalidates `it`; the returned shared_ptr keeps the samples
// alive after eviction.
std::shared_ptr<const SpeechPcm> CachedSpeech(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->text == text) {
      CacheEntry entry = *it;
      g_cache.erase(it);
      g_cache.push_front(entry);
      return entry.speech;
    }
  }
  return nullptr;
}

void RememberSpeech(const std::string& text, std::shared_ptr<const SpeechPcm> speech) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache.push_front({text, std::move(speech)});
  if (g_cache.size() > kCacheEntries) g_cache.pop_back();
}

}  // namespace

std::string ComposeAnswerText(const TurnFacts& facts) {
  if (!facts.heard_speech) return "I did not hear you say anything.";
  std::ostringstream out;
  if (facts.has_frame) {
    out << "I see a picture of " << facts.frame.width << " by " << facts.frame.height
        << " pixels, mostly " << facts.frame.colour_name << ".";
  } else if (facts.bad_frames > 0) {
    out << "I could not read the pictures you sent.";
  } else {
    out << "I do not see anything.";
  }
  return out.str();
}

std::string ComposeTranscript(const TurnFacts& facts) {
  if (!facts.heard_speech) return "";
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  // One decimal: 2340 ms gives "(2.3 s of speech)".
  out << "(" << static_cast<double>(facts.speech_ms) / 1000.0 << " s of speech)";
  return out.str();
}

Status MakeAnswerAudio(const std::string& text, const DownstreamAudio& audio,
                       std::vector<WireChunk>* chunks) {
  std::shared_ptr<const SpeechPcm> speech = CachedSpeech(text);
  if (!speech) {
    auto made = std::make_shared<SpeechPcm>();
    // Runs without the cache lock, so a slow synthesis does not hold up other lookups; a failure
    // returns before anything is cached.
    Status status = SynthesizeSpeech(text, made.get());
    if (!status.ok()) return status;
    speech = made;
    RememberSpeech(text, speech);
  }
  std::vector<int16_t> pcm;
  Status status = ResamplePcm(speech->samples, speech->sample_rate, audio.sample_rate, &pcm);
  if (!status.ok()) return status;
  return EncodeForWire(pcm, audio, chunks);
}

}  // namespace zorvik
