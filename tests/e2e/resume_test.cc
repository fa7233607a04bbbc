// zorvikDemo through a fault-injection proxy to zorvik-service: the link is
// cut during the user's speech, during the answer audio, around the
// push-to-talk actions, twice in one turn, and for longer than the service
// keeps a detached session. Within the window every turn completes with its
// answer stored byte for byte as the service sent it, and the service heard
// every microphone byte once; beyond it the instance ends through
// ConversationFailed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "e2e_support.h"
#include "fault_proxy.h"
#include "process.h"

namespace {

using std::chrono::milliseconds;
using zorvike2e::Count;
using zorviktest::Direction;
using zorviktest::FaultAction;
using zorviktest::FaultProxy;
using zorviktest::FaultRule;
using zorviktest::ProcessResult;

// The service's log lines that place a cut in the turn: the cut follows
// the line at once (or after some bytes), whatever the pace of the machine.
const char kSpeechStarted[] = "speech started";
const char kAnswering[] = "answering: ";
const char kRoundListening[] = "round 1 ";       // push-to-talk: start_speech accepted
const char kSpeechEnded[] = "speech ended";      // push-to-talk: stop_speech accepted
constexpr milliseconds kLogWait{60000};

// One cut: once the service's log shows `after_log`, `rule` is armed on the
// open connection.
struct Cut {
  const char* after_log;
  FaultRule rule;
};

std::vector<std::string> WithoutLinkEvents(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const std::string& e : events) {
    if (e != "detached" && e != "resumed") kept.push_back(e);
  }
  return kept;
}

// Index of the first event named `name` at or after `from`; -1 when none.
int IndexOf(const std::vector<std::string>& events, const std::string& name, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < events.size(); ++i) {
    if (events[i] == name) return static_cast<int>(i);
  }
  return -1;
}

struct CutCase {
  const char* name;
  const char* scheme;
  bool push_to_talk;
  // In order; each on the connection open at the time.
  std::vector<Cut> cuts;
  // Where the first cut must land in the service's record: between these.
  const char* after_event;
  const char* before_event;
};

class ResumeTest : public zorvike2e::ServiceFixture,
                   public ::testing::WithParamInterface<CutCase> {
 protected:
  void StartProxy() {
    proxy_ = std::make_unique<FaultProxy>("127.0.0.1", port_);
    ASSERT_TRUE(proxy_->Start());
  }

  std::string ProxyUrl(const std::string& scheme) const {
    const char* host = scheme == "wss" ? "localhost" : "127.0.0.1";
    return scheme + "://" + host + ":" + std::to_string(proxy_->port()) +
           "/api-ws/v1/inference";
  }

  // What the SDK took from the demo as microphone audio, from its own
  // recording of the uplink.
  std::string RecordedUplink() const {
    for (const std::string& task : zorvike2e::ListDir(dir_ + "/debug")) {
      for (const std::string& file : zorvike2e::ListDir(dir_ + "/debug/" + task)) {
        if (file.find("-uplink") == std::string::npos) continue;
        std::string bytes = zorviktest::ReadFile(dir_ + "/debug/" + task + "/" + file);
        const bool wav = file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0;
        return wav && bytes.size() >= 44 ? bytes.substr(44) : bytes;
      }
    }
    return {};
  }

  std::unique_ptr<FaultProxy> proxy_;
};

TEST_P(ResumeTest, TheTurnCompletesWithNothingLostOrRepeated) {
  const CutCase& c = GetParam();
  StartProxy();
  std::vector<std::string> args = {"--url", ProxyUrl(c.scheme), "--up_aformat", "pcm",
                                   "--down_aformat", "pcm", "--debug_path", dir_ + "/debug"};
  if (c.push_to_talk) {
    args.insert(args.end(), {"--mode", "push2talk"});
  }
  std::unique_ptr<zorviktest::Process> running = StartDemo(args);
  size_t armed = 0;
  for (const Cut& cut : c.cuts) {
    if (!WaitForServiceLog(cut.after_log, kLogWait)) break;
    proxy_->ApplyNow(cut.rule);
    const size_t fired = ++armed;
    EXPECT_TRUE(proxy_->WaitFor(
        [fired](const zorviktest::ProxyStats& stats) {
          size_t count = 0;
          for (const auto& connection : stats.connections) count += connection.fault_fired ? 1 : 0;
          return count >= fired;
        },
        kLogWait));
  }
  EXPECT_EQ(armed, c.cuts.size()) << ServiceLog();
  const ProcessResult demo = running->Wait(std::chrono::seconds(90));
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;

  const size_t cuts = c.cuts.size();
  // The demo prints an event block for every loss and every resume, in turn.
  EXPECT_EQ(static_cast<size_t>(Count(demo.out, "messge type: ConnectionDisconnected")), cuts)
      << demo.out;
  EXPECT_EQ(static_cast<size_t>(Count(demo.out, "messge type: ConnectionConnected")), cuts);
  EXPECT_LT(demo.out.find("messge type: ConnectionDisconnected"),
            demo.out.find("messge type: ConnectionConnected"));
  EXPECT_EQ(Count(demo.out, "messge type: ConversationFailed"), 0);
  EXPECT_NE(demo.out.find("disconnect success"), std::string::npos);

  const std::vector<Json::Value> record = Record();
  ASSERT_FALSE(record.empty());
  const std::vector<std::string> events = Events(record);
  // Every loss is resumed before the next one; the dialog may go on while
  // the session is detached (what it sends then is replayed on the resume).
  int detached = IndexOf(events, "detached");
  for (size_t i = 0; i < cuts; ++i) {
    ASSERT_GE(detached, 0) << ::testing::PrintToString(events);
    const int resumed = IndexOf(events, "resumed", detached + 1);
    const int next = IndexOf(events, "detached", detached + 1);
    EXPECT_GT(resumed, detached) << ::testing::PrintToString(events);
    if (next >= 0) {
      EXPECT_LT(resumed, next) << ::testing::PrintToString(events);
    }
    detached = next;
  }
  EXPECT_EQ(detached, -1) << "more losses than cuts: " << ::testing::PrintToString(events);
  // The first cut fell where the case placed it.
  const int first_cut = IndexOf(events, "detached");
  EXPECT_LT(IndexOf(events, c.after_event), first_cut) << ::testing::PrintToString(events);
  EXPECT_GT(IndexOf(events, c.before_event, first_cut), first_cut)
      << ::testing::PrintToString(events);

  // The dialog went on as if nothing happened: one answer, every byte once.
  const std::vector<std::string> dialog = WithoutLinkEvents(events);
  EXPECT_EQ(Count(::testing::PrintToString(dialog), "output_completed"), 1);
  EXPECT_EQ(dialog.back(), "stopped");
  const std::vector<Json::Value> answers = zorvike2e::Answers(record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].isMember("cut"));
  ExpectStoredAnswer(answers[0]);

  // The service heard exactly what the SDK took from the demo.
  const std::string uplink = RecordedUplink();
  ASSERT_GT(uplink.size(), 60000u);
  const Json::Value& summary = record.back()["uplink"];
  EXPECT_EQ(summary["bytes"].asUInt64(), uplink.size());
  EXPECT_EQ(summary["sha256"].asString(), zorvik::Sha256Hex(uplink));
}

Cut CloseAfter(const char* line) { return {line, FaultRule::AtOnce(FaultAction::kClose)}; }
Cut ResetAfter(const char* line) { return {line, FaultRule::AtOnce(FaultAction::kReset)}; }
// PCM answer audio runs at 48,000 bytes a second: these bytes from the
// service after "answering" fall inside the answer.
Cut CloseInAnswer() {
  return {kAnswering,
          FaultRule::AfterBytes(FaultAction::kClose, Direction::kServerToClient, 20000)};
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ResumeTest,
    ::testing::Values(
        CutCase{"SpeechWs", "ws", false, {CloseAfter(kSpeechStarted)}, "speech_started",
                "speech_ended"},
        CutCase{"SpeechWssReset", "wss", false, {ResetAfter(kSpeechStarted)}, "speech_started",
                "speech_ended"},
        CutCase{"AnswerWs", "ws", false, {CloseInAnswer()}, "output_started", "output_completed"},
        CutCase{"AnswerWss", "wss", false, {CloseInAnswer()}, "output_started",
                "output_completed"},
        // Right after start_speech is accepted, and right after stop_speech.
        CutCase{"PushToTalkActionsWs", "ws", true,
                {CloseAfter(kRoundListening), CloseAfter(kSpeechEnded)}, "action_result:accept",
                "output_started"},
        CutCase{"TwiceInOneTurnWss", "wss", false, {CloseAfter(kSpeechStarted), CloseInAnswer()},
                "speech_started", "speech_ended"}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// The link stays down for longer than the service keeps the session.
class ResumeWindowTest : public ResumeTest {
 protected:
  void SetUp() override {
    extra_service_args_ = {"--resume-window-ms", "2000"};
    ResumeTest::SetUp();
  }
};

TEST_F(ResumeWindowTest, ARefusalLongerThanTheWindowEndsTheInstanceThroughConversationFailed) {
  StartProxy();
  auto demo = StartDemo({"--url", ProxyUrl("ws"), "--up_aformat", "pcm"});
  ASSERT_TRUE(WaitForServiceLog(kSpeechStarted, kLogWait)) << ServiceLog();
  // Refused first, so that the resume finds the door shut.
  proxy_->RefuseFor(milliseconds(8000));
  proxy_->ApplyNow(FaultRule::AtOnce(FaultAction::kClose));
  const ProcessResult result = demo->Wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.out;
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("1 of 1 instances failed"), std::string::npos) << result.err;
  EXPECT_EQ(Count(result.out, "messge type: ConnectionDisconnected"), 1);
  EXPECT_EQ(Count(result.out, "messge type: ConnectionConnected"), 0);
  EXPECT_EQ(Count(result.out, "messge type: ConversationFailed"), 1);
  EXPECT_NE(result.out.find("\"code\":2004"), std::string::npos) << result.out;
  EXPECT_GT(proxy_->Stats().refused, 0u);

  // The service ended the detached session when its window was over.
  ASSERT_TRUE(WaitForServiceLog("expired", kLogWait)) << ServiceLog();
  const std::vector<Json::Value> record = Record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back()["event"], "expired");
  EXPECT_TRUE(record.back()["uplink"].isMember("sha256"));
}

}  // namespace
