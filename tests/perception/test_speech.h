// Spoken test questions for the recognizer's tests: the service's own voice
// at the recognizer's rate, and one utterance decoded as it would arrive.
#ifndef ZORVIK_TESTS_PERCEPTION_TEST_SPEECH_H_
#define ZORVIK_TESTS_PERCEPTION_TEST_SPEECH_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "answer/speech_synth.h"
#include "media/resampler.h"
#include "perception/recognizer.h"

namespace zorvik {
namespace testing {

// 16 kHz speech of `text` with the margins an endpointer leaves around it
// (100 ms before, 300 ms after). Cached: not thread-safe.
inline const std::vector<int16_t>& Spoken(const std::string& text) {
  static std::map<std::string, std::vector<int16_t>> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  SpeechPcm speech;
  std::vector<int16_t> pcm;
  EXPECT_TRUE(SynthesizeSpeech(text, &speech).ok());
  EXPECT_TRUE(
      ResamplePcm(speech.samples, speech.sample_rate, perception::kRecognizerSampleRate, &pcm)
          .ok());
  pcm.insert(pcm.begin(), 1600, 0);
  pcm.insert(pcm.end(), 4800, 0);
  return cache[text] = pcm;
}

// `pcm` decoded as one utterance, fed in 20 ms pieces.
inline perception::Recognition HearPcm(perception::Recognizer* recognizer,
                                       const std::vector<int16_t>& pcm) {
  constexpr size_t kChunk = perception::kRecognizerSampleRate / 50;
  perception::Recognition result;
  EXPECT_TRUE(recognizer->Start().ok());
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    EXPECT_TRUE(recognizer->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at)).ok());
  }
  EXPECT_TRUE(recognizer->Finish(&result).ok());
  return result;
}

}  // namespace testing
}  // namespace zorvik

#endif  // ZORVIK_TESTS_PERCEPTION_TEST_SPEECH_H_
