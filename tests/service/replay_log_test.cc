// Version 2's stream positions: which downlink frames a resume at a given
// position gets, what an ack may say, and when the service acknowledges.
#include "dialog/replay_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/protocol.h"
#include "dialog/resume.h"

namespace zorvik {
namespace {

// started is not counted; then: text "a", 1000 bytes, 1000 bytes, text "b",
// 500 bytes. Positions: a at (0,0), bin1 (1,0), bin2 (1,1000), b (1,2000),
// bin3 (2,2000); the end is (2,2500).
ReplayLog MakeLog() {
  // The bound of 1 MiB lies far above the 2502 bytes appended here, so the limit plays no part in
  // the cases built on this log.
  ReplayLog log(1 << 20);
  log.Append(true, std::make_shared<const std::string>("a"));
  log.Append(false, std::make_shared<const std::string>(1000, '1'));
  log.Append(false, std::make_shared<const std::string>(1000, '2'));
  log.Append(true, std::make_shared<const std::string>("b"));
  log.Append(false, std::make_shared<const std::string>(500, '3'));
  return log;
}

// The whole stream as one string, texts in brackets.
std::string Flatten(const std::vector<ReplayLog::Frame>& frames) {
  std::string all;
  for (const ReplayLog::Frame& f : frames) {
    // A binary frame can be handed out from its middle: offset is where the part the client lacks
    // begins. A text is taken whole, whatever its offset.
    all += f.text ? "[" + *f.data + "]" : f.data->substr(f.offset);
  }
  return all;
}

TEST(ReplayLogTest, ResumePositionsTable) {
  const std::string whole =
      "[a]" + std::string(1000, '1') + std::string(1000, '2') + "[b]" + std::string(500, '3');
  struct Case {
    const char* name;
    StreamPosition from;
    bool served;
    size_t skipped;  // characters of `whole` the client has
  };
  // A position is served only if the stream passed through it. At {1, 1500} the client has "[a]"
  // and 1500 bytes, so 3 + 1500 characters are skipped. {2, 1500} never occurred, because b went
  // out after 2000 bytes of audio.
  const Case cases[] = {
      {"nothing received", {0, 0}, true, 0},
      {"after the first text", {1, 0}, true, 3},
      {"inside a binary frame", {1, 1500}, true, 3 + 1500},
      {"between two binary frames", {1, 1000}, true, 3 + 1000},
      {"after the second text", {2, 2000}, true, 3 + 2000 + 3},
      {"inside the last frame", {2, 2499}, true, 3 + 2000 + 3 + 499},
      {"everything", {2, 2500}, true, whole.size()},
      {"audio without the text before it", {0, 1000}, false, 0},
      {"a text without the audio before it", {2, 1500}, false, 0},
      {"above what was sent, text", {3, 2500}, false, 0},
      {"above what was sent, audio", {2, 2501}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayLog log = MakeLog();
    std::vector<ReplayLog::Frame> frames;
    ASSERT_EQ(log.Replay(c.from, &frames), c.served);
    if (c.served) {
      EXPECT_EQ(Flatten(frames), whole.substr(c.skipped));
    }
  }
}

TEST(ReplayLogTest, AcksForgetWhatTheyCoverAndMayNotGoBackOrAhead) {
  ReplayLog log = MakeLog();
  const size_t all_bytes = log.bytes();
  ASSERT_TRUE(log.Acknowledge({1, 1500}));  // inside bin2: bin2 stays whole
  // Texts and audio both count towards bytes(): 2502 less a and bin1 leaves 1501, that is bin2, b
  // and bin3.
  EXPECT_EQ(log.bytes(), all_bytes - 1 - 1000);
  std::vector<ReplayLog::Frame> frames;
  // bin2 is still held whole, so its bytes from 1000 on exist, yet the position is refused: the
  // ack sets the lower bound, not what happens to be in memory.
  EXPECT_FALSE(log.Replay({1, 1000}, &frames)) << "below the ack";
  EXPECT_TRUE(log.Replay({1, 1500}, &frames));
  EXPECT_EQ(Flatten(frames), std::string(500, '2') + "[b]" + std::string(500, '3'));

  // One count going back is enough for a refusal, even when the other goes ahead as here. A
  // refused ack must leave the log as it was, or the good one after these would not fit.
  EXPECT_FALSE(log.Acknowledge({0, 2000})) << "text goes back";
  EXPECT_FALSE(log.Acknowledge({1, 1400})) << "audio goes back";
  EXPECT_FALSE(log.Acknowledge({3, 2500})) << "above what was sent";
  EXPECT_TRUE(log.Acknowledge({2, 2500}));
  EXPECT_EQ(log.bytes(), 0u);
  // A log with nothing left still serves its end position. The vector holds the frames of the
  // replay above, so Replay has to clear it and not append.
  EXPECT_TRUE(log.Replay({2, 2500}, &frames));
  EXPECT_TRUE(frames.empty());
}

TEST(ReplayLogTest, KeepingMoreThanTheBoundIsSaid) {
  ReplayLog log(1500);
  // Append takes frames past the bound and only over_limit() tells of it: 1000 is under 1500, 2000
  // is over, and the ack of the first frame brings it back to 1000.
  log.Append(false, std::make_shared<const std::string>(1000, 'x'));
  EXPECT_FALSE(log.over_limit());
  log.Append(false, std::make_shared<const std::string>(1000, 'x'));
  EXPECT_TRUE(log.over_limit());
  ASSERT_TRUE(log.Acknowledge({0, 1000}));
  EXPECT_FALSE(log.over_limit());
}

TEST(AckScheduleTest, AcksAfterEightTextsOr32KiBOrHalfASecond) {
  using std::chrono::milliseconds;
  // Time is handed in by the caller, so the test steps through it without sleeping.
  const AckSchedule::TimePoint t0{};
  AckSchedule acks;
  EXPECT_FALSE(acks.Deadline());
  // Seven texts are one short of the eight that make an ack due at once, so only the 500 ms delay
  // can do it here.
  for (int i = 0; i < 7; ++i) acks.Received(true, 10, t0);
  EXPECT_FALSE(acks.Due(t0 + milliseconds(499)));
  EXPECT_TRUE(acks.Due(t0 + milliseconds(500)));
  EXPECT_EQ(*acks.Deadline(), t0 + milliseconds(500));
  acks.Received(true, 10, t0 + milliseconds(10));
  EXPECT_TRUE(acks.Due(t0 + milliseconds(10)));
  StreamPosition taken = acks.Take();
  EXPECT_EQ(taken.text, 8);
  // Take() starts the count afresh: with nothing received since, no time that passes makes an ack
  // due.
  EXPECT_FALSE(acks.Due(t0 + milliseconds(5000)));

  // The delay counts from the first frame not acknowledged.
  acks.Received(false, 32767, t0 + milliseconds(1000));
  EXPECT_FALSE(acks.Due(t0 + milliseconds(1100)));
  // This byte makes 32768, only 200 ms after the first one, so the size makes the ack due and not
  // the delay.
  acks.Received(false, 1, t0 + milliseconds(1200));
  EXPECT_TRUE(acks.Due(t0 + milliseconds(1200)));
  taken = acks.Take();
  // Positions are totals since the start of the stream, not since the last Take(): still 8 texts.
  // The texts' own bytes are not in the audio count.
  EXPECT_EQ(taken.text, 8);
  EXPECT_EQ(taken.audio, 32768);
}

TEST(ResumeMessagesTest, TokensSubprotocolsAndMessages) {
  const std::string a = NewResumeToken();
  const std::string b = NewResumeToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // The offer is a comma-separated list whose items are trimmed and compared whole, so a longer
  // name that begins with the right one does not match.
  EXPECT_TRUE(OffersSubprotocol("zorvik.v2", kResumeSubprotocol));
  EXPECT_TRUE(OffersSubprotocol("chat,  zorvik.v2 ", kResumeSubprotocol));
  EXPECT_FALSE(OffersSubprotocol("zorvik.v22", kResumeSubprotocol));
  EXPECT_FALSE(OffersSubprotocol("", kResumeSubprotocol));

  struct Case {
    const char* json;
    bool ok;
  };
  // The first message is good; each of the others spoils one field of it, by a wrong value, a
  // wrong type or by leaving it out.
  const Case cases[] = {
      {R"({"type":"resume","protocol":2,"token":"t","text":1,"audio":2})", true},
      {R"({"type":"resume","protocol":1,"token":"t","text":1,"audio":2})", false},
      {R"({"type":"resume","token":"t","text":1,"audio":2})", false},
      {R"({"type":"resume","protocol":2,"token":5,"text":1,"audio":2})", false},
      {R"({"type":"resume","protocol":2,"token":"t","text":-1,"audio":2})", false},
      {R"({"type":"resume","protocol":2,"token":"t","text":1,"audio":"2"})", false},
      {R"({"type":"resume","protocol":2,"token":"t","text":1.5,"audio":2})", false},
  };
  for (const Case& c : cases) {
    Json::Value message;
    // All of these are valid JSON objects, so a refusal comes from ParseResume and not from the
    // parser.
    ASSERT_TRUE(ParseJsonObject(c.json, &message));
    ResumeRequest request;
    EXPECT_EQ(ParseResume(message, &request), c.ok) << c.json;
  }
}

}  // namespace
}  // namespace zorvik
