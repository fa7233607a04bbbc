// Answer text and audio; see answer.h.
#include "answer/answer.h"

#include <deque>
#include <memory>
#include <sstream>
#include <utility>

#include "answer/answer_text.h"
#include "answer/frame_looks.h"
#include "answer/speech_synth.h"
#include "media/resampler.h"
#include "perception/looker.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace {

// Answers a turn in text, and turns text into encoded audio, whole or sentence by sentence.
// ComposeAnswerText settles the intent and the looks it needs, takes them from looks made ahead or
// from RecentFrameLooks, and lets AnswerText word the result. MakeAnswerAudio tries the encoded
// cache, then the speech cache, and does only the work still missing. Each cache has its own lock,
// not held during synthesis, resampling or encoding.
constexpr size_t kCacheEntries = 16;
// Encoded answers are kept up to this many bytes in all: sessions with the
// same settings mostly say the same sentence, and encoding costs more than
// synthesis (about 20 ms of CPU a second of Opus).
constexpr size_t kEncodedCacheBytes = 8 << 20;

struct CacheEntry {
  std::string text;
  std::shared_ptr<const SpeechPcm> speech;
};

Mutex g_cache_mutex;
std::deque<CacheEntry> g_cache GUARDED_BY(g_cache_mutex);  // most recent first

std::shared_ptr<const SpeechPcm> CachedSpeech(const std::string& text) {
  MutexLock lock(&g_cache_mutex);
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
  MutexLock lock(&g_cache_mutex);
  g_cache.push_front({text, std::move(speech)});
  // One entry is added per call, so a single pop restores the limit.
  if (g_cache.size() > kCacheEntries) g_cache.pop_back();
}

struct EncodedEntry {
  std::string key;
  std::vector<WireChunk> chunks;
  size_t bytes = 0;
};

Mutex g_encoded_mutex;
std::deque<EncodedEntry> g_encoded GUARDED_BY(g_encoded_mutex);  // most recent first
size_t g_encoded_bytes GUARDED_BY(g_encoded_mutex) = 0;

// The settings stand before the text because numbers contain no slash: a text with slashes of its
// own cannot make two different keys equal. A key looks like "1/24000/480/32000/Hi.".
std::string EncodedKey(const std::string& text, const DownstreamAudio& audio) {
  return std::to_string(static_cast<int>(audio.codec)) + "/" + std::to_string(audio.sample_rate) +
         "/" + std::to_string(audio.frame_samples) + "/" + std::to_string(audio.bit_rate) + "/" +
         text;
}

bool CachedEncoded(const std::string& key, std::vector<WireChunk>* chunks) {
  MutexLock lock(&g_encoded_mutex);
  for (auto it = g_encoded.begin(); it != g_encoded.end(); ++it) {
    if (it->key == key) {
      *chunks = it->chunks;
      // The caller's copy is made before the entry is moved from. The byte total stays, since the
      // entry only changes place.
      if (it != g_encoded.begin()) {
        EncodedEntry entry = std::move(*it);
        g_encoded.erase(it);
        g_encoded.push_front(std::move(entry));
      }
      return true;
    }
  }
  return false;
}

void RememberEncoded(const std::string& key, const std::vector<WireChunk>& chunks) {
  EncodedEntry entry{key, chunks, 0};
  for (const WireChunk& chunk : chunks) entry.bytes += chunk.bytes.size();
  // An answer over 2 MiB, a quarter of the limit, is not kept, so one long answer cannot empty the
  // cache.
  if (entry.bytes > kEncodedCacheBytes / 4) return;
  MutexLock lock(&g_encoded_mutex);
  g_encoded_bytes += entry.bytes;
  g_encoded.push_front(std::move(entry));
  // Drops from the back until the total fits; the new entry is at most 2 MiB, so it survives.
  while (g_encoded_bytes > kEncodedCacheBytes && !g_encoded.empty()) {
    g_encoded_bytes -= g_encoded.back().bytes;
    g_encoded.pop_back();
  }
}

}  // namespace

const char* HearingName(Hearing hearing) {
  switch (hearing) {
    case Hearing::kNothing: return "nothing";
    case Hearing::kRecognized: return "recognized";
    case Hearing::kRejected: return "rejected";
    case Hearing::kNotRecognized: return "not-recognized";
  }
  return "nothing";
}

namespace {

// The intent the answer speaks to, and what it must look at for it.
perception::Intent AnswerIntent(const TurnFacts& facts, unsigned* look_for) {
  namespace zp = perception;
  *look_for = zp::LookForIntent(facts.intent);
  // Speech that was heard but not recognized is answered with a description of colours, whatever
  // facts.intent says.
  if (facts.hearing == Hearing::kNotRecognized) {
    *look_for = zp::kLookColours;
    return zp::Intent::kDescribe;
  }
  if (facts.hearing != Hearing::kRecognized) {
    *look_for = 0;
    return zp::Intent::kRejected;
  }
  return facts.intent;
}

// `seen` narrowed to the looks in `what`.
perception::Seen OnlyThe(unsigned what, perception::Seen seen) {
  seen.looked &= what;
  seen.unavailable &= what;
  seen.failed &= what;
  return seen;
}

}  // namespace

// Goes through AnswerIntent like ComposeAnswerText, so for the same facts both arrive at the same
// looks.
unsigned LooksForTurn(const TurnFacts& facts) {
  if (!facts.heard_speech || !facts.has_frame || !facts.frame_jpeg) return 0;
  unsigned look_for = 0;
  AnswerIntent(facts, &look_for);
  return look_for;
}

std::string ComposeAnswerText(const TurnFacts& facts, perception::Looker* looker,
                              unsigned* looked_now) {
  namespace zp = perception;
  if (looked_now != nullptr) *looked_now = 0;
  if (!facts.heard_speech) return "I did not hear you say anything.";
  unsigned look_for = 0;
  const zp::Intent intent = AnswerIntent(facts, &look_for);
  if (look_for != 0 && !facts.has_frame) {
    return facts.bad_frames > 0 ? "I could not read the pictures you sent."
                                : "I do not see anything.";
  }
  zp::Seen seen;
  if (look_for != 0 && facts.frame_jpeg) {
    // Looks marked only as failed do not count as known, so Look is asked for them again. Without
    // seen_ahead, `known` is 0 and look_for is nonzero, so the branch that dereferences seen_ahead
    // is not taken. With look_for 3 and known 1, bit 2 is missing and Look gets the whole mask, 3.
    const unsigned known =
        facts.seen_ahead ? facts.seen_ahead->looked | facts.seen_ahead->unavailable : 0;
    if ((look_for & ~known) == 0) {
      seen = OnlyThe(look_for, *facts.seen_ahead);
    } else {
      Status status = RecentFrameLooks().Look(facts.frame_jpeg, look_for, looker, &seen,
                                              looked_now);
      if (!status.ok()) return "I could not read the pictures you sent.";
    }
  }
  return zp::AnswerText(intent, facts.said_before, facts.has_frame, seen);
}

std::string ComposeTranscript(const TurnFacts& facts) {
  switch (facts.hearing) {
    case Hearing::kNothing:
    case Hearing::kRejected:
      return "";
    case Hearing::kRecognized: {
      // The padding lets " i " match at either end. The search resumes at the shared space, so "i
      // i" becomes "I I"; the padding is cut off below.
      std::string out = " " + facts.transcript + " ";
      for (size_t at = out.find(" i "); at != std::string::npos; at = out.find(" i ", at + 1)) {
        out[at + 1] = 'I';
      }
      return out.substr(1, out.size() - 2);
    }
    case Hearing::kNotRecognized:
      break;
  }
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << "(" << static_cast<double>(facts.speech_ms) / 1000.0 << " s of speech)";
  return out.str();
}

Status MakeAnswerAudio(const std::string& text, const DownstreamAudio& audio,
                       std::vector<WireChunk>* chunks) {
  const std::string key = EncodedKey(text, audio);
  if (CachedEncoded(key, chunks)) return Status::Ok();
  std::shared_ptr<const SpeechPcm> speech = CachedSpeech(text);
  if (!speech) {
    auto made = std::make_shared<SpeechPcm>();
    Status status = SynthesizeSpeech(text, made.get());
    if (!status.ok()) return status;
    speech = made;
    RememberSpeech(text, speech);
  }
  std::vector<int16_t> pcm;
  Status status = ResamplePcm(speech->samples, speech->sample_rate, audio.sample_rate, &pcm);
  if (!status.ok()) return status;
  status = EncodeForWire(pcm, audio, chunks);
  // Only a successful encoding is remembered; a failed one would be replayed to later callers with
  // the same key.
  if (status.ok()) RememberEncoded(key, *chunks);
  return status;
}

std::vector<std::string> SplitSentences(const std::string& text) {
  std::vector<std::string> sentences;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if ((ch == '.' || ch == '?' || ch == '!') && i + 1 < text.size() && text[i + 1] == ' ') {
      sentences.push_back(text.substr(begin, i + 1 - begin));
      begin = text.find_first_not_of(' ', i + 1);
      if (begin == std::string::npos) break;
      // The loop's ++i then lands on `begin`.
      i = begin - 1;
    }
  }
  // Takes the last sentence, which has no space after its mark, or text without a mark; `begin` is
  // npos when only spaces were left.
  if (begin != std::string::npos && begin < text.size()) sentences.push_back(text.substr(begin));
  return sentences;
}

// `part` gets the sentences in order, with true on the last. On a failure the earlier parts are
// already delivered and no call with true follows, so the caller must go by the status.
Status MakeAnswerAudioBySentence(const std::string& text, const DownstreamAudio& audio,
                                 const AnswerAudioSink& part) {
  const std::vector<std::string> sentences = SplitSentences(text);
  if (sentences.empty()) return Status::InvalidArgument("answer text is empty");
  for (size_t i = 0; i < sentences.size(); ++i) {
    std::vector<WireChunk> chunks;
    Status status = MakeAnswerAudio(sentences[i], audio, &chunks);
    if (!status.ok()) return status;
    part(std::move(chunks), i + 1 == sentences.size());
  }
  return Status::Ok();
}

}  // namespace zorvik
