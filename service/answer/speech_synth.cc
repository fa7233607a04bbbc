// Text to speech through libespeak-ng; see speech_synth.h.
#include "answer/speech_synth.h"

#include <espeak-ng/speak_lib.h>

#include "zorvik/mutex.h"

namespace zorvik {
namespace {

// Turns text into PCM with espeak-ng, one call at a time under a process-wide mutex.
// SynthesizeSpeech sets the library up on first use through EnsureInitialized; the library then
// passes audio piece by piece to OnSynth, which appends it to the caller's samples. Both outcomes
// of the set-up are remembered, so it is tried once per process.
constexpr size_t kMaxTextBytes = 2000;
// Words per minute: a little slower than the library's default for clarity.
constexpr int kRate = 160;

Mutex g_espeak_mutex;
int g_sample_rate GUARDED_BY(g_espeak_mutex) = 0;  // 0 until initialized
bool g_init_failed GUARDED_BY(g_espeak_mutex) = false;

int OnSynth(short* wav, int count, espeak_EVENT* events) {
  // The library also calls back without audio, for instance to mark the end; such calls add
  // nothing and let synthesis go on.
  if (wav == nullptr || count <= 0 || events == nullptr) return 0;
  auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
  if (out != nullptr) out->insert(out->end(), wav, wav + count);
  return 0;  // 0 = go on
}

bool EnsureInitialized() REQUIRES(g_espeak_mutex) {
  if (g_sample_rate > 0) return true;
  if (g_init_failed) return false;
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
  if (rate <= 0 || espeak_SetVoiceByName("en-us") != EE_OK) {
    g_init_failed = true;
    return false;
  }
  espeak_SetSynthCallback(OnSynth);
  espeak_SetParameter(espeakRATE, kRate, 0);
  // Set last, so that a positive rate means voice, callback and speed are all in place.
  g_sample_rate = rate;
  return true;
}

}  // namespace

Status SynthesizeSpeech(const std::string& text, SpeechPcm* out) {
  // Checked before taking the lock, so unusable text does not wait behind other sentences. The
  // limit counts bytes, not characters.
  if (text.empty() || text.size() > kMaxTextBytes) {
    return Status::InvalidArgument("answer text is empty or too long");
  }
  MutexLock lock(&g_espeak_mutex);
  if (!EnsureInitialized()) return Status::Internal("espeak-ng did not initialize");
  out->samples.clear();
  out->sample_rate = g_sample_rate;
  unsigned int id = 0;
  // The size includes the terminating null. The sample vector travels as user data and comes back
  // to OnSynth in the events.
  const espeak_ERROR err = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                        espeakCHARS_UTF8, &id, &out->samples);
  if (err != EE_OK) return Status::Internal("espeak-ng could not synthesize");
  // Waits until synthesis is complete, so that the samples are whole before they are checked and
  // the lock is released.
  espeak_Synchronize();
  if (out->samples.empty()) return Status::Internal("espeak-ng gave no audio");
  return Status::Ok();
}

}  // namespace zorvik
