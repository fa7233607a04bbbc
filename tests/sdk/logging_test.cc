// The SDK's own log lines and debug files: filtered by level, written where
// asked, and never holding the API key.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversation_impl.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `dir`, with its path.
void ListFiles(const std::string& dir, std::vector<std::string>* files) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return;
  while (dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ListFiles(path, files);
    } else {
      files->push_back(path);
    }
  }
  closedir(handle);
}

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct TurnRun {
  Recorder recorder;
  convsdk::Conversation* conversation = nullptr;
};

// One connection with a full-duplex turn, or a refused key.
void PlayTurn(TurnRun* run, const std::string& url, const Json::Value& extra) {
  run->conversation = convsdk::Conversation::CreateConversation(&Recorder::OnEvent,
                                                                &Recorder::OnLog, &run->recorder);
  ASSERT_NE(run->conversation, nullptr);
  if (run->conversation->Connect(InitParams(url, extra).c_str()) == convsdk::kSuccess) {
    const uint8_t audio[3200] = {7};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(run->conversation->SendAudioData(audio, sizeof(audio), convsdk::kEncoderNone, 0),
                convsdk::kSuccess);
    }
    EXPECT_TRUE(run->recorder.WaitForType(ConvEvent::kDataOutputCompleted));
    EXPECT_EQ(run->conversation->Disconnect(), convsdk::kSuccess);
  }
  run->conversation->DestroyConversation();
}

class LogLevelTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(LogLevelTest, OnlyLinesAtOrAboveTheLevel) {
  TestPeer peer(PeerOptions(), StandardService({}));
  TurnRun run;
  PlayTurn(&run, peer.Url(), Fields({{"log_level", GetParam().first}}));
  const int threshold = GetParam().second;
  const auto logs = run.recorder.Logs();
  for (const auto& line : logs) EXPECT_GE(line.first, threshold) << line.second;
  if (threshold == convsdk::kConvLogLevelNone) {
    EXPECT_TRUE(logs.empty());
  } else if (threshold <= convsdk::kConvLogLevelInfo) {
    bool has_threshold_line = false;
    for (const auto& line : logs) has_threshold_line |= line.first == threshold;
    EXPECT_TRUE(has_threshold_line) << "a turn logs at " << GetParam().first;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(std::make_pair("verbose", 0),
                                           std::make_pair("debug", 1),
                                           std::make_pair("info", 2), std::make_pair("warn", 3),
                                           std::make_pair("none", 5)));

TEST(DebugFilesTest, LogAndRecordingsAreWrittenPerTaskWithoutTheKey) {
  char pattern[] = "/tmp/convsdk-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string debug_path = std::string(pattern) + "/debug";
  const Json::Value extra = Fields({{"log_level", "verbose"},
                                    {"debug_path", debug_path},
                                    {"save_log", true},
                                    {"save_wav", true},
                                    {"task_id", "task-7"}});
  TestPeer peer(PeerOptions(), StandardService({}));
  TurnRun turn;
  PlayTurn(&turn, peer.Url(), extra);
  PeerOptions refusing;
  refusing.required_key = "another";
  TestPeer refuser(refusing, StandardService({}));
  TurnRun refused;
  Json::Value refused_extra = extra;
  refused_extra["task_id"] = "task-8";
  PlayTurn(&refused, refuser.Url(), refused_extra);

  std::vector<std::string> files;
  ListFiles(debug_path, &files);
  ASSERT_FALSE(files.empty());
  std::string log_file, uplink, downlink;
  for (const std::string& file : files) {
    EXPECT_EQ(file.find(kApiKey), std::string::npos) << file;
    EXPECT_EQ(ReadFile(file).find(kApiKey), std::string::npos) << file;
    const bool in_task_folder = file.rfind(debug_path + "/task-7/", 0) == 0;
    EXPECT_TRUE(in_task_folder || file.rfind(debug_path + "/task-8/", 0) == 0) << file;
    if (!in_task_folder) continue;
    if (file.size() > 4 && file.substr(file.size() - 4) == ".log" && log_file.empty()) {
      log_file = file;
    }
    if (file.find("-uplink.wav") != std::string::npos) uplink = file;
    if (file.find("-downlink.wav") != std::string::npos) downlink = file;
  }
  for (const TurnRun* run : {&turn, &refused}) {
    for (const auto& line : run->recorder.Logs()) {
      EXPECT_EQ(line.second.find(kApiKey), std::string::npos) << line.second;
    }
  }

  ASSERT_FALSE(log_file.empty());
  EXPECT_NE(ReadFile(log_file).find("connecting to ws://localhost"), std::string::npos);
  const std::string up = ReadFile(uplink);
  ASSERT_GE(up.size(), 44u);
  EXPECT_EQ(Le32(up, 24), 16000u);
  EXPECT_EQ(Le32(up, 40), 3u * 3200u);
  EXPECT_EQ(up.size(), 44u + 3u * 3200u);
  const std::string down = ReadFile(downlink);
  ASSERT_GE(down.size(), 44u);
  EXPECT_EQ(Le32(down, 24), 24000u);
  std::string answer;
  for (int i = 0; i < ServiceBehaviour().answer_chunks; ++i) answer += AnswerChunk(i);
  EXPECT_EQ(down.substr(44), answer);
  RemoveTree(pattern);
}

}  // namespace
}  // namespace convsdk_test
