// The session's small parts: the answer's record line per hearing outcome,
// the event lines, the uplink's tally and the turn's audio clock.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "dialog/protocol.h"
#include "dialog/session_record.h"
#include "dialog/steady_micros.h"
#include "dialog/turn_audio_clock.h"
#include "dialog/uplink_tally.h"

namespace zorvik {
namespace {

using perception::Intent;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Feeds hand-made answers, events, frames and arrival times to the recording helpers and clocks,
// and compares the JSON or numbers that come out; no server or socket takes part. Answer lines,
// event lines and stream lags run from tables through parameterised tests, and plain tests cover
// the tally and what changes from call to call. Arrival times are offsets added to one start, so
// nothing sleeps and the results do not depend on the machine's speed. Has tells whether a member
// is there at all, which a lookup blurs, since a missing member reads as null.
bool Has(const Json::Value& line, const char* member) { return line.isMember(member); }

// ---- the answer's line ---------------------------------------------------------

AnswerRecord SomeAnswer(Hearing hearing) {
  // decoder_wait_ms, stages, picture_facts and cut are left as they are by default; the check that
  // nothing optional shows relies on that.
  AnswerRecord answer;
  answer.task_id = "task";
  answer.dialog_id = "dialog";
  answer.round_id = "round";
  answer.audio_format = "pcm";
  answer.sample_rate = 16000;
  answer.chunks = 3;
  answer.bytes = 1920;
  // A digest of something other than the 1920 bytes claimed above: the line has to carry it
  // through as given.
  answer.sha256 = Sha256Hex("x");
  answer.text = "It is red.";
  answer.hearing = hearing;
  // Every outcome's fields are filled: the line tells only those of its own.
  answer.transcript = "what colour is it";
  answer.intent = Intent::kColours;
  answer.unheard = "busy";
  return answer;
}

// One hearing outcome and the members its line may have. The name is both the expected "hearing"
// value and the source of the test's name.
struct HearingCase {
  Hearing hearing;
  const char* name;
  bool words;    // transcript and intent
  bool unheard;  // why not
};

class AnswerLineTest : public ::testing::TestWithParam<HearingCase> {};

TEST_P(AnswerLineTest, TellsWhatWasHeardForItsOutcomeOnly) {
  const HearingCase& c = GetParam();
  const Json::Value line = AnswerRecordLine(SomeAnswer(c.hearing));
  EXPECT_EQ(line["event"], "answer");
  EXPECT_EQ(line["hearing"], c.name);
  // Compared as booleans, so a member that should be absent fails the test just as a missing one
  // does. For the "nothing" outcome all three have to be absent, although SomeAnswer filled them.
  EXPECT_EQ(Has(line, "transcript"), c.words);
  EXPECT_EQ(Has(line, "intent"), c.words);
  EXPECT_EQ(Has(line, "unheard"), c.unheard);
  if (c.words) {
    EXPECT_EQ(line["transcript"], "what colour is it");
    EXPECT_EQ(line["intent"], "colours");
  }
  if (c.unheard) {
    EXPECT_EQ(line["unheard"], "busy");
  }
  // The audio as sent and who it was for, whatever was heard.
  EXPECT_EQ(line["task_id"], "task");
  EXPECT_EQ(line["dialog_id"], "dialog");
  EXPECT_EQ(line["round_id"], "round");
  EXPECT_EQ(line["audio_format"], "pcm");
  EXPECT_EQ(line["sample_rate"], 16000);
  // Read out as a number first: jsoncpp compares the type along with the value, so a count stored
  // as unsigned would not equal a signed 3.
  EXPECT_EQ(line["chunks"].asUInt64(), 3u);
  EXPECT_EQ(line["bytes"], 1920);
  EXPECT_EQ(line["sha256"], Sha256Hex("x"));
  EXPECT_EQ(line["text"], "It is red.");
  // Nothing optional given: none of it shows.
  for (const char* absent : {"decoder_wait_ms", "stages", "picture_facts", "cut"}) {
    EXPECT_FALSE(Has(line, absent)) << absent;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AnswerLineTest,
    ::testing::Values(HearingCase{Hearing::kNothing, "nothing", false, false},
                      HearingCase{Hearing::kRecognized, "recognized", true, false},
                      HearingCase{Hearing::kRejected, "rejected", true, false},
                      HearingCase{Hearing::kNotRecognized, "not-recognized", false, true}),
    [](const ::testing::TestParamInfo<HearingCase>& p) {
      // googletest does not accept '-' in a test name, so "not-recognized" becomes
      // "not_recognized".
      std::string name = p.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(AnswerLineTest, OptionalMembersShowWhenGiven) {
  AnswerRecord answer = SomeAnswer(Hearing::kRejected);
  answer.intent = Intent::kRejected;
  // An empty transcript still has to show: the outcome decides whether the member is there, not
  // its content.
  answer.transcript = "";
  // A wait of 0 ms is still a wait the speech had.
  answer.decoder_wait_ms = 0;
  answer.stages["turn_end_us"] = 5;
  answer.picture_facts["picture"] = 2;
  answer.cut = true;
  const Json::Value line = AnswerRecordLine(answer);
  EXPECT_EQ(line["intent"], "rejected");
  EXPECT_EQ(line["transcript"], "");
  ASSERT_TRUE(Has(line, "decoder_wait_ms"));
  EXPECT_EQ(line["decoder_wait_ms"], 0);
  EXPECT_EQ(line["stages"]["turn_end_us"], 5);
  EXPECT_EQ(line["picture_facts"]["picture"], 2);
  EXPECT_EQ(line["cut"], true);

  // Stages with nothing in them are no stages.
  answer.stages = Json::Value(Json::objectValue);
  // The empty object replaces the filled stages while the other optional members stay set, so this
  // is about stages alone.
  EXPECT_FALSE(Has(AnswerRecordLine(answer), "stages"));
}

// ---- event lines -------------------------------------------------------------

Json::Value Parse(const std::string& text) {
  // Both the event and the expected line pass through here, so they are compared as JSON objects,
  // and spacing and member order in the literals do not count.
  Json::Value value;
  EXPECT_TRUE(ParseJsonObject(text, &value)) << text;
  return value;
}

// Both event and line hold JSON text; the name becomes the test's name as it stands, so it needs
// to be letters, digits and underscores.
struct EventCase {
  const char* name;
  const char* event;
  const char* line;  // expected, round "r1"
};

class EventLineTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventLineTest, KeepsTheMembersATestChecks) {
  const EventCase& c = GetParam();
  // Whole objects are compared, so members the line should drop, such as sent_us or message, fail
  // the test if they come through. "type" turns into "event", and the round comes from the second
  // argument.
  EXPECT_EQ(EventRecordLine(Parse(c.event), "r1"), Parse(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventLineTest,
    ::testing::Values(
        EventCase{"state", R"({"type":"dialog_state","state":"listening","sent_us":9})",
                  R"({"event":"dialog_state","round_id":"r1","state":"listening"})"},
        EventCase{"failed", R"({"type":"failed","code":1002,"message":"no"})",
                  R"({"event":"failed","round_id":"r1","code":1002})"},
        EventCase{"interrupt",
                  R"({"type":"voice_interrupt","accepted":false,"speech_ms":120,"x":1})",
                  R"({"event":"voice_interrupt","round_id":"r1","accepted":false,)"
                  R"("speech_ms":120})"},
        EventCase{"transcript",
                  R"({"type":"transcript","text":"hi","final":true,"intent":"colours",)"
                  R"("sent_us":1})",
                  R"({"event":"transcript","round_id":"r1","text":"hi","final":true,)"
                  R"("intent":"colours"})"},
        // A partial transcript has no intent yet.
        EventCase{"partial", R"({"type":"transcript","text":"wh","final":false})",
                  R"({"event":"transcript","round_id":"r1","text":"wh","final":false})"},
        // Words elsewhere are not a transcript's.
        EventCase{"responding_text", R"({"type":"responding_text","text":"It is red.","final":true})",
                  R"({"event":"responding_text","round_id":"r1"})"}),
    [](const ::testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

// ---- the uplink's tally ----------------------------------------------------------

TEST(UplinkTallyTest, SummaryIsOfEveryFrameInOrder) {
  UplinkTally tally;
  // Before any frame the digest is that of empty input and both times are 0, so the members are
  // present even for a silent uplink.
  const Json::Value none = tally.Summary(0);
  EXPECT_EQ(none["bytes"], 0);
  EXPECT_EQ(none["frames"], 0);
  EXPECT_EQ(none["sha256"], Sha256Hex(""));
  EXPECT_EQ(none["first_us"], 0);
  EXPECT_EQ(none["last_us"], 0);

  const TimePoint start = std::chrono::steady_clock::now();
  // The empty frame counts as a frame but adds no bytes: 3 + 0 + 5 + 1 gives 9 bytes in 4 frames.
  const std::vector<std::string> frames = {"abc", "", "defgh", "i"};
  std::string all;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames arrive at 0, 20, 40 and 60 ms, which is where the last_us expected below comes from.
    tally.Count(reinterpret_cast<const uint8_t*>(frames[i].data()), frames[i].size(),
                start + milliseconds(20 * static_cast<int>(i)));
    all += frames[i];
  }
  const Json::Value summary = tally.Summary(0);
  EXPECT_EQ(summary["bytes"], static_cast<Json::Int64>(all.size()));
  EXPECT_EQ(summary["frames"], 4);
  // The digest runs over the bytes joined in arrival order, so it does not depend on where one
  // frame ends and the next begins.
  EXPECT_EQ(summary["sha256"], Sha256Hex(all));
  EXPECT_EQ(summary["first_us"], SteadyMicros(start));
  EXPECT_EQ(summary["last_us"], SteadyMicros(start + milliseconds(60)));
}

TEST(UplinkTallyTest, DroppedSamplesShowOnlyWhenThereWereAny) {
  UplinkTally tally;
  // The dropped count is an argument of each Summary call and not part of the tally, so one tally
  // serves all three values. Zero and negative counts both leave the member out.
  for (int64_t dropped : {int64_t{0}, int64_t{-1}}) {
    EXPECT_FALSE(tally.Summary(dropped).isMember("dropped_samples")) << dropped;
  }
  EXPECT_EQ(tally.Summary(480)["dropped_samples"], 480);
}

// ---- the turn's audio clock --------------------------------------------------------

struct LagCase {
  const char* name;
  int sample_rate;
  std::vector<std::pair<int, size_t>> frames;  // arrival (ms after the start), samples
  // No value means that no lag can be told: fewer than two frames, or a sample rate of 0.
  std::optional<double> lag_s;
};

class TurnAudioLagTest : public ::testing::TestWithParam<LagCase> {};

// Lag is the time from the first frame to the last, less the length of the audio after the first.
// In "starved" 80 ms pass while 640 samples at 16000 Hz make 40 ms, so it is 0.04 s. In "burst" 10
// ms pass for 2400 samples at 8000 Hz, which are 300 ms, so it is -0.29 s.
TEST_P(TurnAudioLagTest, IsTheStreamsTimeLessTheAudioAfterItsFirstFrame) {
  const LagCase& c = GetParam();
  const TimePoint start = std::chrono::steady_clock::now();
  TurnAudioClock clock;
  clock.Restart(start);
  for (const auto& [ms, samples] : c.frames) clock.Heard(samples, start + milliseconds(ms));
  const std::optional<double> lag = clock.LagSeconds(c.sample_rate);
  // Stops here on a mismatch, so both optionals are known to hold a value when they are read
  // below.
  ASSERT_EQ(lag.has_value(), c.lag_s.has_value());
  if (lag) {
    EXPECT_NEAR(*lag, *c.lag_s, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TurnAudioLagTest,
    ::testing::Values(
        // The first frame's audio was before it came: it does not count.
        LagCase{"on_time", 16000, {{100, 320}, {120, 320}, {140, 320}}, 0.0},
        LagCase{"starved", 16000, {{0, 320}, {40, 320}, {80, 320}}, 0.04},
        // A burst of audio recorded before: ahead of real time.
        LagCase{"burst", 8000, {{0, 160}, {0, 1600}, {10, 800}}, -0.29},
        LagCase{"one_frame", 16000, {{0, 320}}, std::nullopt},
        LagCase{"no_frame", 16000, {}, std::nullopt},
        LagCase{"no_rate", 0, {{0, 320}, {20, 320}}, std::nullopt}),
    [](const ::testing::TestParamInfo<LagCase>& p) { return std::string(p.param.name); });

TEST(TurnAudioClockTest, ANewTurnForgetsTheLastOnesFrames) {
  const TimePoint start = std::chrono::steady_clock::now();
  TurnAudioClock clock;
  clock.Restart(start);
  // Before any frame, last() is the start of the turn, so a gap can be measured even if no audio
  // comes.
  EXPECT_EQ(clock.last(), start);
  clock.Heard(320, start + milliseconds(10));
  clock.Heard(320, start + milliseconds(500));
  EXPECT_EQ(clock.last(), start + milliseconds(500));
  ASSERT_TRUE(clock.LagSeconds(16000).has_value());

  // The gap is counted from the new turn's start, and its first frame starts
  // the lag anew.
  clock.Restart(start + milliseconds(900));
  EXPECT_EQ(clock.last(), start + milliseconds(900));
  EXPECT_FALSE(clock.LagSeconds(16000).has_value());
  clock.Heard(320, start + milliseconds(1000));
  // One frame in the new turn is not enough; a value here would mean that the old frames still
  // counted.
  EXPECT_FALSE(clock.LagSeconds(16000).has_value());
  clock.Heard(320, start + milliseconds(1020));
  ASSERT_TRUE(clock.LagSeconds(16000).has_value());
  // 20 ms between the two frames less 320 samples at 16000 Hz, also 20 ms, leaves 0. Had the first
  // turn's frames stayed, it would be 1010 ms less 60 ms, or 0.95 s.
  EXPECT_NEAR(*clock.LagSeconds(16000), 0.0, 1e-9);
}

}  // namespace
}  // namespace zorvik
