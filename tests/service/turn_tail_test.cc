// The words after a question that ended its turn early: what is let go as
// the turn's tail and what is heard as speech again.
#include "dialog/turn_tail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// 16 kHz PCM: `ms` of a loud square wave, or of silence.
std::string Pcm(int ms, bool voiced) {
  std::string pcm;
  for (int i = 0; i < ms * 16; ++i) {
    const int16_t v = voiced ? ((i / 20) % 2 ? 3000 : -3000) : 0;
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return pcm;
}

struct TailCase {
  const char* name;
  int64_t silence_at_open_ms;  // the pause that ended the turn
  int quiet_ms;                // then silence ...
  int voiced_ms;               // ... then speech ...
  // What is let go of the 20 ms chunks in the speech: every one, or none;
  // and whether the tail is over at the end of a second of silence after it.
  bool speech_let_go;
  bool last_chunk_let_go;  // the speech's last chunk (a long tail ends first)
};

void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }

class TurnTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(TurnTailTest, LetsGoOnlyWhatFollowsAtOnce) {
  const TailCase& c = GetParam();
  EndpointerConfig endpointer;  // 16 kHz, 20 ms frames, 3 voiced frames start speech
  TurnTail tail(endpointer, /*pause_ms=*/200, /*window_ms=*/600, /*max_ms=*/1500);
  tail.Open(c.silence_at_open_ms);
  const std::string quiet = Pcm(20, false), loud = Pcm(20, true);
  auto feed = [&](const std::string& chunk) {
    return tail.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  };
  for (int t = 0; t < c.quiet_ms; t += 20) feed(quiet);
  std::vector<bool> let_go;
  for (int t = 0; t < c.voiced_ms; t += 20) let_go.push_back(feed(loud));
  ASSERT_FALSE(let_go.empty());
  // The first chunks decide: let go, or heard (the tail was over before it).
  EXPECT_EQ(let_go.front(), c.speech_let_go);
  EXPECT_EQ(let_go.back(), c.last_chunk_let_go);
  for (int t = 0; t < 1000; t += 20) feed(quiet);
  EXPECT_FALSE(tail.open());
  EXPECT_FALSE(feed(loud)) << "nothing is let go once the tail is over";
  EXPECT_EQ(tail.let_go_ms() > 0, c.speech_let_go);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTailTest,
    ::testing::Values(
        // "for me" 300 ms after the question: the turn ended 200 ms into it.
        TailCase{"words_at_once", 200, 100, 400, true, true},
        TailCase{"words_at_the_window_edge", 200, 340, 400, true, true},
        // A new sentence a second later is heard.
        TailCase{"a_new_sentence_later", 200, 800, 400, false, false},
        // Speech that goes on is heard after all, from the tail's bound.
        TailCase{"a_long_tail", 200, 100, 2000, true, false},
        // Opened past its window (a long pause ended the turn): no tail.
        TailCase{"opened_after_the_window", 700, 0, 400, false, false}),
    [](const ::testing::TestParamInfo<TailCase>& param) { return param.param.name; });

TEST(TurnTailTest, ClosedByTheNextTurnAndReopened) {
  EndpointerConfig endpointer;
  TurnTail tail(endpointer, 200, 600, 1500);
  EXPECT_FALSE(tail.open());
  tail.Open(200);
  EXPECT_TRUE(tail.open());
  tail.Close();
  EXPECT_FALSE(tail.open());
  const std::string loud = Pcm(100, true);
  EXPECT_FALSE(tail.Feed(reinterpret_cast<const uint8_t*>(loud.data()), loud.size()));
  tail.Open(200);
  EXPECT_TRUE(tail.Feed(reinterpret_cast<const uint8_t*>(loud.data()), loud.size()));
  EXPECT_GT(tail.let_go_ms(), 0);
}

}  // namespace
}  // namespace zorvik
