// zorvikDemo with the real SDK against a real zorvik-service on loopback:
// whole turns, the answer audio stored byte for byte, and a refused key.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <dirent.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ids.h"
#include "process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zorviktest::Process;
using zorviktest::ProcessResult;
using zorviktest::ReadFile;

const char kKey[] = "e2e-service-key-0123456789";

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::vector<Json::Value> ReadJsonLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    std::istringstream one(line);
    if (Json::parseFromStream(builder, one, &value, &errors)) lines.push_back(value);
  }
  return lines;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One service per test, on a port of its own, with a made certificate.
class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zorviktest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    for (const char* sub : {"/service", "/demo", "/out"}) {
      ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
    }
    service_ = std::make_unique<Process>(
        std::vector<std::string>{ZORVIK_SERVICE_BIN, "--port", "0", "--port-file",
                                 dir_ + "/port", "--cert-dir", dir_ + "/tls", "--record-dir",
                                 dir_ + "/record", "--player-stop-wait-ms", "1500", "--threads",
                                 "2"},
        std::vector<std::string>{std::string("ZORVIK_SERVICE_API_KEYS=") + kKey},
        dir_ + "/service");
    ASSERT_TRUE(service_->Start());
    const auto deadline = std::chrono::steady_clock::now() + seconds(15);
    while (!zorviktest::PathExists(dir_ + "/port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    port_ = std::atoi(ReadFile(dir_ + "/port").c_str());
    ASSERT_GT(port_, 0) << ServiceLog();
  }

  void TearDown() override {
    if (!service_) return;  // a test that stopped the service checked it
    // SIGTERM ends the service cleanly and in bounded time.
    service_->Signal(SIGTERM);
    const ProcessResult result = service_->Wait(seconds(15));
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("shutting down"), std::string::npos);
    // No key, accepted or refused, in any log line.
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find("wrong-key"), std::string::npos);
  }

  std::string ServiceLog() { return ReadFile(dir_ + "/service/.stderr"); }

  std::string Url(const char* scheme) {
    const char* host = std::string(scheme) == "wss" ? "localhost" : "127.0.0.1";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_) +
           "/api-ws/v1/inference";
  }

  std::unique_ptr<Process> StartDemo(std::vector<std::string> extra,
                                     const std::string& key = kKey) {
    std::vector<std::string> argv = {ZORVIK_DEMO_BIN,
                                     "--apikey", key,
                                     "--mic_file", ZORVIK_SAMPLES_DIR "/question.pcm",
                                     "--jpeg_file", ZORVIK_SAMPLES_DIR "/picture.jpg",
                                     "--output_path", dir_ + "/out"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto demo = std::make_unique<Process>(
        argv, std::vector<std::string>{"SSL_CERT_FILE=" + dir_ + "/tls/cert.pem"},
        dir_ + "/demo");
    EXPECT_TRUE(demo->Start());
    return demo;
  }

  ProcessResult RunDemo(std::vector<std::string> extra, const std::string& key = kKey) {
    return StartDemo(std::move(extra), key)->Wait(seconds(90));
  }

  // The session records of this test (one file per session).
  std::vector<std::vector<Json::Value>> Records() {
    std::vector<std::vector<Json::Value>> records;
    for (const std::string& file : ListDir(dir_ + "/record")) {
      records.push_back(ReadJsonLines(dir_ + "/record/" + file));
    }
    return records;
  }

  // The one session record of this test.
  std::vector<Json::Value> Record() {
    std::vector<std::vector<Json::Value>> records = Records();
    EXPECT_EQ(records.size(), 1u);
    if (records.size() != 1) return {};
    return records[0];
  }

  static std::vector<std::string> Events(const std::vector<Json::Value>& record) {
    std::vector<std::string> events;
    for (const Json::Value& line : record) {
      std::string e = line["event"].asString();
      if (e == "answer") continue;
      if (line.isMember("state")) e += ":" + std::to_string(line["state"].asInt());
      if (line.isMember("result")) e += ":" + line["result"].asString();
      events.push_back(e);
    }
    return events;
  }

  // The demo stored every byte the service sent, under the round's id.
  void ExpectStoredAnswer(const Json::Value& answer) {
    const std::string path = dir_ + "/out/" + answer["task_id"].asString() + "/" +
                             answer["round_id"].asString() + ".pcm";
    ASSERT_TRUE(zorviktest::PathExists(path)) << path;
    const std::string stored = ReadFile(path);
    EXPECT_GT(stored.size(), 1000u);
    EXPECT_EQ(stored.size(), answer["bytes"].asUInt64());
    EXPECT_EQ(zorvik::Sha256Hex(stored), answer["sha256"].asString());
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

std::vector<Json::Value> Answers(const std::vector<Json::Value>& record) {
  std::vector<Json::Value> answers;
  for (const Json::Value& line : record) {
    if (line["event"] == "answer") answers.push_back(line);
  }
  return answers;
}

TEST_F(DemoServiceTest, FullDuplexTurnWithTheDemosDefaults) {
  // Demo defaults: raw-opus declared upstream (PCM really), opus 24 kHz down,
  // real-time pace, wss:// with the service's own certificate.
  const ProcessResult demo = RunDemo({"--url", Url("wss")});
  ASSERT_FALSE(demo.timed_out) << demo.out;
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("connect success"), std::string::npos);
  EXPECT_NE(demo.out.find("disconnect success"), std::string::npos);
  EXPECT_EQ(Count(demo.out, "conversation set kDataOutputStarted ->"), 1);
  EXPECT_EQ(Count(demo.out, "conversation set kPlayerStopped ->"), 1);

  const std::vector<Json::Value> record = Record();
  EXPECT_EQ(Events(record),
            (std::vector<std::string>{"started", "dialog_state:1", "speech_started",
                                      "speech_ended", "dialog_state:3", "transcript",
                                      "dialog_state:2", "output_started", "responding_text",
                                      "output_completed", "dialog_state:1", "stopped"}));
  const std::vector<Json::Value> answers = Answers(record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["audio_format"], "opus");
  EXPECT_EQ(answers[0]["sample_rate"], 24000);
  EXPECT_EQ(answers[0]["text"], "I see a picture of 480 by 720 pixels, mostly blue.");
  ExpectStoredAnswer(answers[0]);

  const std::string log = ServiceLog();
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
  EXPECT_EQ(Events(record),
            (std::vector<std::string>{"started", "dialog_state:0", "dialog_state:1",
                                      "action_result:accept", "speech_started", "speech_ended",
                                      "dialog_state:3", "action_result:accept", "transcript",
                                      "dialog_state:2", "output_started", "responding_text",
                                      "output_completed", "dialog_state:0", "stopped"}));
  const std::vector<Json::Value> answers = Answers(record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["audio_format"], "pcm");
  EXPECT_EQ(answers[0]["bytes"].asUInt64() % 2, 0u);
  ExpectStoredAnswer(answers[0]);
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "open (ws)"), 1);
  EXPECT_EQ(log.find("does not decode"), std::string::npos);
}

TEST_F(DemoServiceTest, RawOpusAnswerWithFrameSizeAndBitRate) {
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
  // One 40 ms packet per frame: about 25 frames a second of speech.
  const double seconds_of_audio = answers[0]["chunks"].asDouble() * 0.04;
  EXPECT_GT(seconds_of_audio, 2.0);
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
    if (task.empty()) task = answers[0]["task_id"].asString();
    EXPECT_EQ(answers[0]["task_id"], task);
  }
  // One task for all instances, one round (and one stored file) each.
  std::sort(rounds.begin(), rounds.end());
  EXPECT_EQ(std::unique(rounds.begin(), rounds.end()), rounds.end());
  EXPECT_EQ(Count(ServiceLog(), "output completed"), 4);
}

TEST_F(DemoServiceTest, ServiceShutdownEndsALiveDemoSession) {
  std::unique_ptr<Process> demo = StartDemo({"--url", Url("wss")});
  // Once the session is open and listening, stop the service under it.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  const std::string open = "session 1: round 1 ";
  while (ServiceLog().find(open) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(ServiceLog().find(open), std::string::npos);
  service_->Signal(SIGTERM);
  const ProcessResult stopped = service_->Wait(seconds(15));
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_code, 0);
  service_.reset();
  // The demo hears `failed` 1009 and ends by itself.
  const ProcessResult result = demo->Wait(seconds(60));
  EXPECT_FALSE(result.timed_out) << result.out;
  EXPECT_NE(result.out.find("\"code\":1009"), std::string::npos) << result.out;
  EXPECT_EQ(Count(ServiceLog(), "failed 1009: the service is shutting down"), 1);
}

TEST_F(DemoServiceTest, WrongKeyIsRefusedAtConnect) {
  for (const char* scheme : {"wss", "ws"}) {
    const ProcessResult demo = RunDemo({"--url", Url(scheme)}, "wrong-key-0000000000");
    ASSERT_FALSE(demo.timed_out) << demo.out;
    EXPECT_NE(demo.out.find("connect failed: 12"), std::string::npos) << scheme << demo.out;
    EXPECT_EQ(demo.out.find("connect success"), std::string::npos);
  }
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "401 API key refused"), 2);
  EXPECT_EQ(log.find("open (w"), std::string::npos);
  EXPECT_TRUE(ListDir(dir_ + "/record").empty());
}

}  // namespace
