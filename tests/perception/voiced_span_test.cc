// The voiced span: what of an utterance goes on to the decoder.
#include "perception/voiced_span.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zorvik {
namespace perception {
namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979;

// A vowel-like sound: harmonics of 140 Hz.
void AddVoice(size_t samples, std::vector<int16_t>* out) {
  for (size_t i = 0; i < samples; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * kPi * 140 * h * i / kRate) / h;
    out->push_back(static_cast<int16_t>(3000 * v));
  }
}
// Breath or hiss: white noise.
void AddHiss(size_t samples, int level, std::mt19937* rng, std::vector<int16_t>* out) {
  std::normal_distribution<double> white(0, level);
  for (size_t i = 0; i < samples; ++i) out->push_back(static_cast<int16_t>(white(*rng)));
}

std::vector<int16_t> Pass(const std::vector<int16_t>& in, size_t chunk) {
  VoicedSpan span;
  span.Restart();
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += chunk) {
    span.Push(in.data() + at, std::min(chunk, in.size() - at), &out);
  }
  span.Finish(&out);
  return out;
}

// A breath half a second before the voice and after it, silence between:
// what goes on is the voice and the margins, whatever the pieces' size.
TEST(VoicedSpanTest, SoundsWellBeforeAndAfterTheVoiceAreLeftOut) {
  std::mt19937 rng(3);
  std::vector<int16_t> in;
  AddHiss(kRate / 2, 1500, &rng, &in);
  in.insert(in.end(), kRate / 2, 0);
  const size_t voice_start = in.size();
  AddVoice(kRate, &in);
  const size_t voice_end = in.size();
  in.insert(in.end(), kRate / 2, 0);
  AddHiss(kRate / 2, 1500, &rng, &in);

  for (size_t chunk : {size_t{1}, size_t{320}, size_t{5000}, in.size()}) {
    const std::vector<int16_t> out = Pass(in, chunk);
    // The voice and the margins around it, give or take the test's hop and
    // window; none of the breaths.
    const size_t expected = VoicedSpan::kLeadSamples + (voice_end - voice_start) +
                            VoicedSpan::kTailSamples;
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected), 1000) << chunk;
    const std::vector<int16_t> voice(in.begin() + voice_start, in.begin() + voice_end);
    EXPECT_NE(std::search(out.begin(), out.end(), voice.begin(), voice.end()), out.end()) << chunk;
  }
}

// Two voiced stretches with a pause between: the pause stays, and so does
// all of an utterance in which no voice was found.
TEST(VoicedSpanTest, PausesWithinAndUtterancesWithoutAVoiceStayWhole) {
  std::mt19937 rng(5);
  std::vector<int16_t> in;
  AddVoice(kRate / 2, &in);
  in.insert(in.end(), kRate, 0);  // longer than the tail's margin
  AddVoice(kRate / 2, &in);
  EXPECT_EQ(Pass(in, 320), in);

  std::vector<int16_t> hiss;
  AddHiss(kRate * 2, 1500, &rng, &hiss);
  EXPECT_EQ(Pass(hiss, 320), hiss);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
