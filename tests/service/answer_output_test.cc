// The answer going out: each chunk at its time (the audio's own pace less
// the lead, or the client's byte rate), in order across the parts as they
// come, counted and hashed as sent; a cut drops the rest.
#include "dialog/answer_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dialog/ids.h"

namespace zorvik {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using TimePoint = AnswerOutput::TimePoint;

// A chunk of `bytes` bytes lasting `ms`; its bytes tell chunks apart.
WireChunk Chunk(size_t bytes, int64_t ms) {
  static char next = 'a';
  WireChunk chunk;
  chunk.bytes.assign(bytes, next);
  next = next == 'z' ? 'a' : static_cast<char>(next + 1);
  chunk.duration_us = ms * 1000;
  return chunk;
}

std::vector<WireChunk> Chunks(const std::vector<std::pair<size_t, int64_t>>& sizes) {
  std::vector<WireChunk> out;
  for (const auto& [bytes, ms] : sizes) out.push_back(Chunk(bytes, ms));
  return out;
}

// Sends everything as it comes due, and says when each chunk went (µs after
// the start).
std::vector<int64_t> SendTimes(AnswerOutput& output, TimePoint start) {
  std::vector<int64_t> times;
  while (std::optional<TimePoint> due = output.NextDue()) {
    output.SendDue(*due, [&](WireChunk&) {
      times.push_back(std::chrono::duration_cast<microseconds>(*due - start).count());
    });
  }
  return times;
}

struct PaceCase {
  const char* name;
  int pace_lead_ms;
  int64_t rate_limit;  // bytes per second
  std::vector<std::pair<size_t, int64_t>> chunks;  // bytes, ms
  std::vector<int64_t> sent_us;
};

class AnswerPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(AnswerPaceTest, EachChunkGoesAtItsTime) {
  const PaceCase& c = GetParam();
  AnswerOutput output(c.pace_lead_ms);
  const TimePoint start = std::chrono::steady_clock::now();
  output.Begin(c.rate_limit, start);
  output.Append(Chunks(c.chunks), true);
  EXPECT_EQ(SendTimes(output, start), c.sent_us);
  EXPECT_TRUE(output.done());
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, AnswerPaceTest,
    ::testing::Values(
        // Real time: each chunk when the audio before it has played.
        PaceCase{"real_time", 0, 0, {{100, 20}, {100, 20}, {100, 40}, {100, 20}},
                 {0, 20000, 40000, 80000}},
        // The lead sends that much audio at once, then keeps that far ahead.
        PaceCase{"lead", 50, 0, {{100, 20}, {100, 20}, {100, 20}, {100, 20}, {100, 20}},
                 {0, 0, 0, 10000, 30000}},
        // By bytes: the audio's duration does not count.
        PaceCase{"byte_rate", 1000, 1000, {{500, 20}, {250, 1000}, {250, 20}, {1, 20}},
                 {0, 500000, 750000, 1000000}}),
    [](const ::testing::TestParamInfo<PaceCase>& p) { return std::string(p.param.name); });

TEST(AnswerOutputTest, NothingIsSentBeforeItsTimeAndLateChunksGoAtOnceInOrder) {
  AnswerOutput output(0);
  const TimePoint start = std::chrono::steady_clock::now();
  output.Begin(0, start);
  std::vector<WireChunk> sent_order = Chunks({{10, 100}, {20, 100}, {30, 100}});
  output.Append(sent_order, true);
  std::vector<std::string> sent;
  auto send = [&](WireChunk& chunk) { sent.push_back(chunk.bytes); };

  output.SendDue(start + milliseconds(100) - microseconds(1), send);
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_TRUE(output.NextDue().has_value());
  EXPECT_EQ(*output.NextDue(), start + milliseconds(100));
  // Called late: everything due by then goes, oldest first.
  output.SendDue(start + milliseconds(500), send);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], sent_order[i].bytes) << i;
  EXPECT_FALSE(output.NextDue().has_value());
}

// The sentences come one by one: the schedule runs on from the audio
// before, not from when a part came, and the answer is done only once its
// last part is in and out.
TEST(AnswerOutputTest, PartsFollowOneScheduleAndTheAnswerIsDoneOnceTheLastIsOut) {
  AnswerOutput output(0);
  const TimePoint start = std::chrono::steady_clock::now();
  output.Begin(0, start);
  EXPECT_FALSE(output.done());
  EXPECT_FALSE(output.all_in());
  output.Append(Chunks({{100, 200}, {100, 200}}), false);
  std::vector<TimePoint> sent_at;
  auto send_at = [&](TimePoint now) {
    output.SendDue(now, [&](WireChunk&) { sent_at.push_back(now); });
  };
  send_at(start + milliseconds(400));
  EXPECT_EQ(sent_at.size(), 2u);
  EXPECT_FALSE(output.done()) << "done before its last part came";
  EXPECT_FALSE(output.NextDue().has_value());

  // The next part in good time waits for the audio before it to play ...
  output.Append(Chunks({{100, 200}}), false);
  ASSERT_TRUE(output.NextDue().has_value());
  EXPECT_EQ(*output.NextDue(), start + milliseconds(400));
  send_at(start + milliseconds(400));
  // ... and one that comes late goes at once.
  output.Append(Chunks({{100, 200}}), true);
  EXPECT_TRUE(output.all_in());
  EXPECT_FALSE(output.done());
  send_at(start + milliseconds(900));
  EXPECT_EQ(sent_at.size(), 4u);
  EXPECT_EQ(sent_at[3], start + milliseconds(900));
  EXPECT_TRUE(output.done());
  EXPECT_EQ(output.sent_chunks(), 4u);
  EXPECT_EQ(output.chunks(), 4u);
}

TEST(AnswerOutputTest, CountsAndDigestAreOfTheBytesSentInOrderAndStartOverWithEachAnswer) {
  AnswerOutput output(0);
  const TimePoint start = std::chrono::steady_clock::now();
  EXPECT_EQ(output.sent_sha256(), "");
  output.Begin(0, start);
  EXPECT_EQ(output.sent_sha256(), Sha256Hex(""));
  const std::vector<WireChunk> chunks = Chunks({{7, 20}, {300, 20}, {1, 20}});
  output.Append(chunks, true);
  std::string sent;
  output.SendDue(start + milliseconds(20), [&](WireChunk& chunk) { sent += chunk.bytes; });
  ASSERT_EQ(sent, chunks[0].bytes + chunks[1].bytes);
  // Mid-answer: what went out so far.
  EXPECT_EQ(output.sent_bytes(), 307);
  EXPECT_EQ(output.sent_chunks(), 2u);
  EXPECT_EQ(output.sent_sha256(), Sha256Hex(sent));
  output.SendDue(start + milliseconds(40), [&](WireChunk& chunk) { sent += chunk.bytes; });
  EXPECT_EQ(output.sent_bytes(), 308);
  EXPECT_EQ(output.sent_sha256(), Sha256Hex(sent));

  // The next answer counts its own bytes only.
  output.Begin(0, start + milliseconds(1000));
  output.Append(Chunks({{5, 20}}), true);
  std::string second;
  output.SendDue(start + milliseconds(1000), [&](WireChunk& chunk) { second += chunk.bytes; });
  EXPECT_EQ(output.sent_bytes(), 5);
  EXPECT_EQ(output.sent_chunks(), 1u);
  EXPECT_EQ(output.sent_sha256(), Sha256Hex(second));
}

// A cut: the rest is never sent, and what did go out stays counted.
TEST(AnswerOutputTest, ClearDropsTheRestAndKeepsWhatWasSent) {
  AnswerOutput output(0);
  const TimePoint start = std::chrono::steady_clock::now();
  output.Begin(0, start);
  const std::vector<WireChunk> chunks = Chunks({{10, 100}, {10, 100}, {10, 100}});
  output.Append(chunks, false);
  output.SendDue(start, [](WireChunk&) {});
  ASSERT_EQ(output.sent_chunks(), 1u);
  output.Clear();
  EXPECT_FALSE(output.NextDue().has_value());
  int sent_after = 0;
  output.SendDue(start + milliseconds(1000), [&](WireChunk&) { ++sent_after; });
  EXPECT_EQ(sent_after, 0);
  EXPECT_EQ(output.sent_bytes(), 10);
  EXPECT_EQ(output.sent_chunks(), 1u);
  EXPECT_EQ(output.sent_sha256(), Sha256Hex(chunks[0].bytes));
}

}  // namespace
}  // namespace zorvik
