// zorvikDemo with the real SDK against a real zorvik-service on loopback:
// whole turns, the answer audio stored byte for byte, and a refused key.
#include <signal.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "process.h"

namespace {

using zorvike2e::Answers;
using zorvike2e::Count;
using zorvike2e::ListDir;
using zorviktest::Process;
using zorviktest::ProcessResult;

// Runs the demo client as a child process against a live service and checks one session from
// several sides: the demo's exit code and output, the service's event record, the stored answer
// and the service log. Tests that need a finished run call RunDemo and inspect the result
// afterwards; the shutdown test calls StartDemo instead, so that it can act while the session is
// still open. Checks on log and record counts assume that the service has handled only the
// sessions the current test started.
class DemoServiceTest : public zorvike2e::ServiceFixture {};

TEST_F(DemoServiceTest, FullDuplexTurnWithTheDemosDefaults) {
  // Demo defaults: raw-opus declared upstream (PCM really), opus 24 kHz down,
  // real-time pace, wss:// with the service's own certificate.
  const ProcessResult demo = RunDemo({"--url", Url("wss")});
  // Fatal, because after a timeout the exit code and the record would describe a session that was
  // cut short.
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("connect success"), std::string::npos);
  EXPECT_NE(demo.out.find("disconnect success"), std::string::npos);
  EXPECT_EQ(Count(demo.out, "conversation set kDataOutputStarted ->"), 1);
  EXPECT_EQ(Count(demo.out, "conversation set kPlayerStopped ->"), 1);

  const std::vector<Json::Value> record = Record();
  // The whole sequence is compared, so a missing, repeated, added or reordered event fails here,
  // not just a wrong one.
  EXPECT_EQ(Events(record),
            (std::vector<std::string>{"started", "dialog_state:1", "speech_started",
                                      "speech_ended", "dialog_state:3", "transcript",
                                      "dialog_state:2", "output_started", "responding_text",
                                      "output_completed", "dialog_state:1", "stopped"}));
  const std::vector<Json::Value> answers = Answers(record);
  // Must stop the test on failure, since the lines below index answers[0] and an empty vector has
  // no such element.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["audio_format"], "opus");
  EXPECT_EQ(answers[0]["sample_rate"], 24000);
  EXPECT_EQ(answers[0]["text"].asString().rfind("I see ", 0), 0u) << answers[0]["text"];
  ExpectStoredAnswer(answers[0]);

  const std::string log = ServiceLog();
  // The defaults declare raw-opus but send PCM, and the service is expected to report that
  // mismatch once for the session, not once per chunk.
  EXPECT_EQ(Count(log, "does not decode as 'raw-opus'"), 1);
  EXPECT_EQ(Count(log, "open (wss)"), 1);
}

TEST_F(DemoServiceTest, PushToTalkTurnOverPlainWebSocketWithPcm) {
  const ProcessResult demo =
      RunDemo({"--url", Url("ws"), "--mode", "push2talk", "--up_aformat", "pcm", "--up_sr",
               "16000", "--down_aformat", "pcm", "--down_sr", "16000",
               "--down_transmit_rate_limit", "64000"});
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;

  const std::vector<Json::Value> record = Record();
  // Unlike the full-duplex turn, the session starts and ends in dialog_state:0, and an accepted
  // action comes both before the speech starts and after it ends.
  EXPECT_EQ(Events(record),
            (std::vector<std::string>{"started", "dialog_state:0", "dialog_state:1",
                                      "action_result:accept", "speech_started", "speech_ended",
                                      "dialog_state:3", "action_result:accept", "transcript",
                                      "dialog_state:2", "output_started", "responding_text",
                                      "output_completed", "dialog_state:0", "stopped"}));
  const std::vector<Json::Value> answers = Answers(record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["audio_format"], "pcm");
  // A PCM sample takes two bytes here, so an odd size would mean an answer that ends in half a
  // sample.
  EXPECT_EQ(answers[0]["bytes"].asUInt64() % 2, 0u);
  ExpectStoredAnswer(answers[0]);
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "open (ws)"), 1);
  // Here the declared upstream format matches the PCM that is sent, so the mismatch message of the
  // default run must be absent.
  EXPECT_EQ(log.find("does not decode"), std::string::npos);
}

TEST_F(DemoServiceTest, RawOpusAnswerWithFrameSizeAndBitRate) {
  // The frame size is in samples: 1920 at 48000 Hz is 1920 / 48000 = 0.04 s, the factor that turns
  // chunks into seconds below. Change either option and that factor must change too.
  const ProcessResult demo =
      RunDemo({"--url", Url("wss"), "--down_aformat", "raw-opus", "--down_sr", "48000",
               "--down_frame_size", "1920", "--down_bitrate", "48000",
               "--down_transmit_rate_limit", "50000"});
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  const std::vector<Json::Value> answers = Answers(Record());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["audio_format"], "raw-opus");
  ExpectStoredAnswer(answers[0]);
  // One 40 ms packet per frame: about 25 frames a second of speech. The
  // shortest answer a picture gets ("I see a blue and green picture.", when
  // no decoder is free) lasts under two seconds.
  const double seconds_of_audio = answers[0]["chunks"].asDouble() * 0.04;
  // With 0.04 s a chunk, the two bounds accept 26 to 199 chunks; 25 chunks make exactly 1.0 s and
  // fail.
  EXPECT_GT(seconds_of_audio, 1.0);
  EXPECT_LT(seconds_of_audio, 8.0);
}

TEST_F(DemoServiceTest, SeveralInstancesShareTheServiceEachWithItsOwnSession) {
  const ProcessResult demo = RunDemo({"--url", Url("wss"), "--thread_count", "4",
                                      "--down_transmit_rate_limit", "40000"});
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_EQ(Count(demo.out, "connect success:"), 4);
  const std::vector<std::vector<Json::Value>> records = Records();
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> rounds;
  std::string task;
  for (const std::vector<Json::Value>& record : records) {
    const std::vector<Json::Value> answers = Answers(record);
    ASSERT_EQ(answers.size(), 1u);
    ExpectStoredAnswer(answers[0]);
    rounds.push_back(answers[0]["round_id"].asString());
    // The first record supplies the task id that the later ones must match, so no generated value
    // is written into the test.
    if (task.empty()) task = answers[0]["task_id"].asString();
    EXPECT_EQ(answers[0]["task_id"], task);
  }
  // One task for all instances, one round (and one stored file) each.
  std::sort(rounds.begin(), rounds.end());
  // std::unique drops only adjacent duplicates, hence the sort first: r1, r2, r1 unsorted would
  // pass. It returns end() only when nothing was dropped, meaning all rounds differ.
  EXPECT_EQ(std::unique(rounds.begin(), rounds.end()), rounds.end());
  EXPECT_EQ(Count(ServiceLog(), "output completed"), 4);
}

TEST_F(DemoServiceTest, ServiceShutdownEndsALiveDemoSession) {
  std::unique_ptr<Process> demo = StartDemo({"--url", Url("wss")});
  // Once the session is open and listening, stop the service under it.
  ASSERT_TRUE(WaitForServiceLog("session 1: round 1 ", zorvike2e::kEventWait)) << ServiceLog();
  // Both sides must have reached the open session before the signal; stopping the service earlier
  // would exercise a failed connect instead of a live session being ended.
  ASSERT_TRUE(demo->WaitForOutput("connect success", zorvike2e::kEventWait));
  service_->Signal(SIGTERM);
  const ProcessResult stopped = service_->Wait(zorvike2e::ServiceStartStop());
  EXPECT_FALSE(stopped.timed_out);
  // Exit code 0 shows that the service handled SIGTERM and left by its own path; a process killed
  // by the signal would not exit normally.
  EXPECT_EQ(stopped.exit_code, 0);
  // The process has already been waited for, so its handle is dropped; nothing after this may
  // dereference service_.
  service_.reset();
  // The session listens with no speech yet: the drain ends it at once. The
  // demo hears `failed` 1009 and ends by itself.
  const ProcessResult result = demo->Wait(zorvike2e::kEventWait);
  EXPECT_FALSE(result.timed_out) << result.out;
  EXPECT_NE(result.out.find("\"code\":1009"), std::string::npos) << result.out;
  EXPECT_EQ(result.exit_code, 1) << "the conversation failed";
  EXPECT_EQ(Count(ServiceLog(), "failed 1009: the service is draining"), 1);
}

TEST_F(DemoServiceTest, WrongKeyIsRefusedAtConnect) {
  // Both schemes run against the same service, so the log check after the loop expects two
  // refusals, one per pass.
  for (const char* scheme : {"wss", "ws"}) {
    const ProcessResult demo = RunDemo({"--url", Url(scheme)}, "wrong-key-0000000000");
    ASSERT_FALSE(demo.timed_out) << demo.out;
    EXPECT_NE(demo.out.find("connect failed: 12"), std::string::npos) << scheme << demo.out;
    EXPECT_EQ(demo.exit_code, 1) << scheme;
    EXPECT_NE(demo.err.find("1 of 1 instances failed"), std::string::npos) << demo.err;
    EXPECT_EQ(demo.out.find("connect success"), std::string::npos);
  }
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "401 API key refused"), 2);
  // "open (w" is the shared start of "open (ws)" and "open (wss)", so one search rules out an
  // opened session on either scheme.
  EXPECT_EQ(log.find("open (w"), std::string::npos);
  EXPECT_TRUE(ListDir(dir_ + "/record").empty());
}

}  // namespace
