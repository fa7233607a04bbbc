// Spoken test sentences for the perception benchmark: espeak-ng voices at a
// chosen speed, resampled to the recognizer's 16 kHz, with noise of our own.
#ifndef ZORVIK_BENCH_PERCEPTION_VOICE_H_
#define ZORVIK_BENCH_PERCEPTION_VOICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {
namespace bench {

// `voice` as espeak-ng names it ("en-us", "en-gb", "en-us+f3"); `rate` in
// words per minute. Not thread-safe (the library has global state).
Status Speak(const std::string& text, const std::string& voice, int rate,
             std::vector<int16_t>* pcm16k);

// RMS of the words, not of the pauses between them: samples above 300.
// 0 for silence.
double SpeechRms(const std::vector<int16_t>& pcm);

// Adds pink noise at `snr_db` below the signal's RMS; deterministic per seed.
void AddPinkNoise(double snr_db, uint32_t seed, std::vector<int16_t>* pcm);

// Silence before and after, as an endpointer's margins leave it.
void Pad(int lead_ms, int tail_ms, std::vector<int16_t>* pcm);

}  // namespace bench
}  // namespace zorvik

#endif  // ZORVIK_BENCH_PERCEPTION_VOICE_H_
