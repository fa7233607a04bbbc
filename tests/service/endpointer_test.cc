// Endpointing: where speech starts and ends in PCM, however it is chunked.
#include "media/endpointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_pcm.h"

namespace zorvik {
namespace {

using zorvik_test::Silence;
using zorvik_test::Tone;
using Ev = Endpointer::Event;

std::vector<Ev> FeedAll(Endpointer* ep, const std::string& pcm, size_t chunk) {
  std::vector<Ev> all;
  for (size_t at = 0; at < pcm.size(); at += chunk) {
    const size_t n = std::min(chunk, pcm.size() - at);
    for (Ev e : ep->Feed(reinterpret_cast<const uint8_t*>(pcm.data() + at), n)) all.push_back(e);
  }
  return all;
}

struct Case {
  const char* name;
  std::string pcm;
  std::vector<Ev> want;
};

TEST(EndpointerTest, FindsStartAndEndInTable) {
  const std::vector<Case> cases = {
      {"silence only", Silence(3000), {}},
      {"quiet hum below threshold", Tone(3000, 200), {}},
      {"sentence then long silence", Silence(500) + Tone(1000, 8000) + Silence(800),
       {Ev::kSpeechStarted, Ev::kSpeechEnded}},
      {"sentence with too short a tail", Silence(500) + Tone(1000, 8000) + Silence(600),
       {Ev::kSpeechStarted}},
      // Pauses between words are shorter than the trailing threshold.
      {"words with short pauses",
       Tone(300, 8000) + Silence(300) + Tone(300, 8000) + Silence(400) + Tone(300, 8000) +
           Silence(1000),
       {Ev::kSpeechStarted, Ev::kSpeechEnded}},
      {"two sentences",
       Tone(500, 8000) + Silence(800) + Tone(500, 8000) + Silence(800),
       {Ev::kSpeechStarted, Ev::kSpeechEnded, Ev::kSpeechStarted, Ev::kSpeechEnded}},
      // 40 ms clicks are under the 60 ms needed to start.
      {"isolated clicks", Silence(200) + Tone(40, 20000) + Silence(500) + Tone(40, 20000) +
                              Silence(1000),
       {}},
  };
  // Chunkings that split samples and frames: odd sizes, the demo's 3200, one byte.
  for (size_t chunk : {size_t{1}, size_t{333}, size_t{3200}, size_t{1} << 20}) {
    for (const Case& c : cases) {
      Endpointer ep(EndpointerConfig{});
      EXPECT_EQ(FeedAll(&ep, c.pcm, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(EndpointerTest, TrailingSilenceThresholdIsHonoured) {
  EndpointerConfig config;
  config.trailing_silence_ms = 300;
  Endpointer ep(config);
  const std::string speech = Tone(500, 8000);
  EXPECT_EQ(FeedAll(&ep, speech, 3200), std::vector<Ev>{Ev::kSpeechStarted});
  EXPECT_TRUE(ep.in_speech());
  EXPECT_TRUE(FeedAll(&ep, Silence(280), 3200).empty());
  EXPECT_EQ(FeedAll(&ep, Silence(40), 3200), std::vector<Ev>{Ev::kSpeechEnded});
  EXPECT_FALSE(ep.in_speech());
}

TEST(EndpointerTest, CountsVoicedTimeAndResets) {
  Endpointer ep(EndpointerConfig{});
  FeedAll(&ep, Silence(400) + Tone(1000, 8000) + Silence(800) + Tone(600, 8000) + Silence(800),
          3200);
  EXPECT_EQ(ep.speech_ms(), 1600);
  EXPECT_EQ(ep.fed_ms(), 3600);
  ep.Reset();
  EXPECT_EQ(ep.speech_ms(), 0);
  EXPECT_EQ(ep.fed_ms(), 0);
  // A half sample left from before the reset must not shift the new audio.
  const std::string odd = Tone(100, 8000).substr(0, 201);
  ep.Feed(reinterpret_cast<const uint8_t*>(odd.data()), odd.size());
  ep.Reset();
  EXPECT_EQ(FeedAll(&ep, Tone(500, 8000) + Silence(800), 3200),
            (std::vector<Ev>{Ev::kSpeechStarted, Ev::kSpeechEnded}));
}

TEST(EndpointerTest, UsesTheDeclaredRate) {
  EndpointerConfig config;
  config.sample_rate = 8000;
  Endpointer ep(config);
  // At 8 kHz 800 ms of silence is 12800 bytes; read as 16 kHz it would be 400 ms.
  EXPECT_EQ(FeedAll(&ep, Tone(500, 8000, 8000) + Silence(800, 8000), 3200),
            (std::vector<Ev>{Ev::kSpeechStarted, Ev::kSpeechEnded}));
  EXPECT_EQ(ep.fed_ms(), 1300);
}

}  // namespace
}  // namespace zorvik
