// Spoken answers: text to 16-bit mono PCM through libespeak-ng, in memory.
#ifndef ZORVIK_SERVICE_SPEECH_SYNTH_H_
#define ZORVIK_SERVICE_SPEECH_SYNTH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {

struct SpeechPcm {
  int sample_rate = 0;
  std::vector<int16_t> samples;
};

// The library keeps global state, so every call is serialized on one process
// wide lock; safe to call from any thread. The first call initializes it.
Status SynthesizeSpeech(const std::string& text, SpeechPcm* out);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SPEECH_SYNTH_H_
