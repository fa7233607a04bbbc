// The SDK's own log lines and debug files: filtered by level, written where
// asked, and never holding the API key.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "conversation_impl.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A path that cannot be opened, the empty one included, reads as an empty string; the size checks
// below rely on that to fail cleanly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `dir`, with its path.
void ListFiles(const std::string& dir, std::vector<std::string>* files) {
  DIR* handle = opendir(dir.c_str());
  // A missing folder adds nothing, so the caller has to check that the list is not empty.
  if (handle == nullptr) return;
  while (dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    // Following these two entries would make the recursion go round in the same folder or climb
    // out of it.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat info {};
    // An entry that cannot be examined, for example one removed meanwhile, is skipped.
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ListFiles(path, files);
    } else {
      files->push_back(path);
    }
  }
  closedir(handle);
}

// Reads four bytes, lowest first, by starting from the highest: 80 3E 00 00 gives 0, 0, 0x3E and
// then 0x3E80, which is 16000. The caller makes sure that at + 3 lies inside the string. The cast
// keeps a byte such as 0x80 from being widened as a negative number.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// What one PlayTurn leaves behind. The callbacks get the recorder's address, so the run must stay
// in place until the conversation is destroyed; after PlayTurn the recorder is the part to look
// at.
struct TurnRun {
  Recorder recorder;
  convsdk::Conversation* conversation = nullptr;
};

// One connection with a full-duplex turn, or a refused key.
void PlayTurn(TurnRun* run, const std::string& url, const Json::Value& extra) {
  run->conversation = convsdk::Conversation::CreateConversation(&Recorder::OnEvent,
                                                                &Recorder::OnLog, &run->recorder);
  // An ASSERT in a helper returns from the helper only; the test that called it goes on.
  ASSERT_NE(run->conversation, nullptr);
  // A failed Connect is no test failure here: the run with the refused key skips the turn and goes
  // straight to the teardown.
  if (run->conversation->Connect(InitParams(url, extra).c_str()) == convsdk::kSuccess) {
    const uint8_t audio[3200] = {7};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(run->conversation->SendAudioData(audio, sizeof(audio), convsdk::kEncoderNone, 0),
                convsdk::kSuccess);
    }
    // Disconnecting before the answer is complete could cut the downlink recording that
    // DebugFilesTest compares byte by byte.
    EXPECT_TRUE(run->recorder.WaitForType(ConvEvent::kDataOutputCompleted));
    EXPECT_EQ(run->conversation->Disconnect(), convsdk::kSuccess);
  }
  // Done on both paths, so that callers look at log lines and files after the conversation has
  // ended.
  run->conversation->DestroyConversation();
}

// The pair holds the name given as log_level and the number that callback lines carry for that
// level.
class LogLevelTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(LogLevelTest, OnlyLinesAtOrAboveTheLevel) {
  TestPeer peer(PeerOptions(), StandardService({}));
  TurnRun run;
  PlayTurn(&run, peer.Url(), Fields({{"log_level", GetParam().first}}));
  const int threshold = GetParam().second;
  const auto logs = run.recorder.Logs();
  for (const auto& line : logs) EXPECT_GE(line.first, threshold) << line.second;
  // With logging off, the loop above passes only because it has nothing to check, so the emptiness
  // is checked by itself.
  if (threshold == convsdk::kConvLogLevelNone) {
    EXPECT_TRUE(logs.empty());
  } else if (threshold <= convsdk::kConvLogLevelInfo) {
    // The loop above would also pass for a logger that drops too much, so a line exactly at the
    // threshold must exist. This is asked up to info only, since a turn without trouble need not
    // log a warning.
    bool has_threshold_line = false;
    for (const auto& line : logs) has_threshold_line |= line.first == threshold;
    EXPECT_TRUE(has_threshold_line) << "a turn logs at " << GetParam().first;
  }
}

// The numbers grow with severity, which is why the test compares with >=. No name generator is
// given, so the tests are numbered: /4 is "none".
INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(std::make_pair("verbose", 0),
                                           std::make_pair("debug", 1),
                                           std::make_pair("info", 2), std::make_pair("warn", 3),
                                           std::make_pair("none", 5)));

// Plays a normal turn as task-7 and a refused one as task-8 into one debug folder, then searches
// the files and the callback lines of both for the key. The log and recordings of task-7 are
// checked for content as well.
TEST(DebugFilesTest, LogAndRecordingsAreWrittenPerTaskWithoutTheKey) {
  char pattern[] = "/tmp/convsdk-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // This subfolder does not exist yet, so finding files in it shows that the SDK creates the
  // folders it needs.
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
  // Makes the second run the refused one, so that log lines about a rejected key are searched too.
  refusing.required_key = "another";
  TestPeer refuser(refusing, StandardService({}));
  TurnRun refused;
  Json::Value refused_extra = extra;
  // Its own task id gives the refused run its own folder and keeps its files apart from the
  // recordings checked below.
  refused_extra["task_id"] = "task-8";
  PlayTurn(&refused, refuser.Url(), refused_extra);

  std::vector<std::string> files;
  ListFiles(debug_path, &files);
  ASSERT_FALSE(files.empty());
  std::string log_file, uplink, downlink;
  for (const std::string& file : files) {
    EXPECT_EQ(file.find(kApiKey), std::string::npos) << file;
    EXPECT_EQ(ReadFile(file).find(kApiKey), std::string::npos) << file;
    // rfind from position 0 tests for a prefix; the closing slash keeps a folder such as task-70
    // from matching.
    const bool in_task_folder = file.rfind(debug_path + "/task-7/", 0) == 0;
    EXPECT_TRUE(in_task_folder || file.rfind(debug_path + "/task-8/", 0) == 0) << file;
    // Files of the refused run are searched for the key but never taken as the log or the
    // recordings.
    if (!in_task_folder) continue;
    if (file.size() > 4 && file.substr(file.size() - 4) == ".log" && log_file.empty()) {
      log_file = file;
    }
    if (file.find("-uplink.wav") != std::string::npos) uplink = file;
    if (file.find("-downlink.wav") != std::string::npos) downlink = file;
  }
  // The key must not reach the log callback either, which gets its lines apart from the files.
  for (const TurnRun* run : {&turn, &refused}) {
    for (const auto& line : run->recorder.Logs()) {
      EXPECT_EQ(line.second.find(kApiKey), std::string::npos) << line.second;
    }
  }

  ASSERT_FALSE(log_file.empty());
  EXPECT_NE(ReadFile(log_file).find("connecting to ws://localhost"), std::string::npos);
  const std::string up = ReadFile(uplink);
  // A plain WAV header is 44 bytes, with the sample rate at offset 24 and the size of the audio
  // data at offset 40. The check comes first because Le32 reads without looking at the length.
  ASSERT_GE(up.size(), 44u);
  EXPECT_EQ(Le32(up, 24), 16000u);
  // Three sends of 3200 bytes make 9600, so the whole file has 9644 bytes.
  EXPECT_EQ(Le32(up, 40), 3u * 3200u);
  EXPECT_EQ(up.size(), 44u + 3u * 3200u);
  const std::string down = ReadFile(downlink);
  ASSERT_GE(down.size(), 44u);
  EXPECT_EQ(Le32(down, 24), 24000u);
  // Rebuilds the answer from the default behaviour, which the peer was also given, so the
  // recording must match it byte for byte with nothing lost, doubled or out of order.
  std::string answer;
  for (int i = 0; i < ServiceBehaviour().answer_chunks; ++i) answer += AnswerChunk(i);
  EXPECT_EQ(down.substr(44), answer);
  RemoveTree(pattern);
}

// ---- text from the peer in log lines -------------------------------------------------

// Peer text meant to wreck a log: a terminal escape, a line break, 100 kB.
const std::string kHostile = "\x1b[2Jline\nbreak" + std::string(100000, 'z') + "\a";
// How a log line quotes it: 256 bytes of it, escaped, and its size.
const std::string kHostileQuoted =
    "\"\\x1b[2Jline\\nbreak" + std::string(242, 'z') + "\"...(100015 bytes)";

// One place where text from the peer ends up in a log line: what the peer sends, and the line that
// must come of it.
struct PeerTextCase {
  const char* name;
  // The log_level to connect with; it must be low enough for the expected line to be logged.
  const char* level;
  bool started;                                 // answer the start first
  std::function<void(PeerConnection&)> send;    // then this
  std::string line;                             // a log line holds this
};

// Shows the case's name in failures instead of a dump of its fields.
void PrintTo(const PeerTextCase& c, std::ostream* out) { *out << c.name; }

class PeerTextInLogTest : public ::testing::TestWithParam<PeerTextCase> {};

// The peer answers the start with hostile text, and the test looks for the quoted form in the log.
// The text has 14 bytes before its run of z, so a cut at 256 keeps 242 of them; with the final
// bell it is 14 + 100000 + 1 = 100015 bytes long.
TEST_P(PeerTextInLogTest, IsQuotedCutAndEscaped) {
  const PeerTextCase c = GetParam();
  TestPeer peer(PeerOptions(), [c](PeerConnection& connection, const PeerMessage& message) {
    // Other messages get no answer, so the text is sent in reply to the start only.
    if (message.Type() != "start") return;
    // Without this the hostile message arrives while Connect is still waiting for the start to be
    // answered.
    if (c.started) connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    c.send(connection);
  });
  Recorder recorder;
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&Recorder::OnEvent, &Recorder::OnLog, &recorder);
  ASSERT_NE(conversation, nullptr);
  // The result is left unchecked because it differs by case: where the start is never confirmed,
  // Connect has nothing to succeed with.
  conversation->Connect(InitParams(peer.Url(), Fields({{"log_level", c.level}})).c_str());
  const Clock::time_point limit = Clock::now() + kWait;
  bool found = false;
  // The message can arrive after Connect has returned, so the log is polled until the line shows
  // up or the time is over.
  while (!found && Clock::now() < limit) {
    for (const auto& line : recorder.Logs()) found |= line.second.find(c.line) != std::string::npos;
    if (!found) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(found) << c.line;
  // Holds for all lines logged so far, not just the expected one.
  for (const auto& line : recorder.Logs()) {
    // A line may have 4096 bytes, and 32 more leave room for the note about a cut: "...(100015
    // bytes)" takes 17.
    EXPECT_LE(line.second.size(), 4096u + 32u);
    for (char ch : line.second) {
      // Where char is signed, a UTF-8 byte of 0x80 or more is negative and would wrongly fail the
      // comparison with 0x20.
      const auto byte = static_cast<unsigned char>(ch);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << "a control character in a log line";
    }
  }
  conversation->DestroyConversation();
}

// UnknownType and TypeBeforeStarted send the same message: after the start it is ignored with a
// debug line, before it the message counts as a breach of the protocol. UnknownType therefore
// connects with "debug", the others with "info".
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTextInLogTest,
    ::testing::Values(
        PeerTextCase{"StartRefused", "info", false,
                     [](PeerConnection& connection) {
                       connection.SendText(Event(
                           "failed", Fields({{"code", 1002}, {"message", kHostile}}), ""));
                     },
                     "the service refused the start: 1002 " + kHostileQuoted},
        PeerTextCase{"Failed", "info", true,
                     [](PeerConnection& connection) {
                       connection.SendText(
                           Event("failed", Fields({{"code", 1006}, {"message", kHostile}})));
                     },
                     "the service ended the conversation: 1006 " + kHostileQuoted},
        PeerTextCase{"UnknownType", "debug", true,
                     [](PeerConnection& connection) { connection.SendText(Event(kHostile)); },
                     "ignored a message of unknown type " + kHostileQuoted},
        PeerTextCase{"StrayAnswer", "info", true,
                     [](PeerConnection& connection) {
                       // The conversation made no such request, so the answer matches nothing and
                       // its hostile request_id is quoted in the line.
                       connection.SendText(Event(
                           "action_result", Fields({{"request_id", kHostile}, {"result", "accept"}})));
                     },
                     "(request " + kHostileQuoted + ")"},
        PeerTextCase{"TypeBeforeStarted", "info", false,
                     [](PeerConnection& connection) { connection.SendText(Event(kHostile)); },
                     "the service broke the protocol: " + kHostileQuoted + " before started"}),
    [](const ::testing::TestParamInfo<PeerTextCase>& param_info) {
      return param_info.param.name;
    });

// ---- a slow disk ------------------------------------------------------------------------

// One debug file of a conversation is a pipe that nobody reads: its disk is
// stuck. The conversation still gets every event, another conversation
// connects meanwhile (the network thread is shared), and DestroyConversation
// stays bounded; once the pipe is read, the file is written and closed.
struct SlowDiskCase {
  const char* name;
  const char* stuck_suffix;  // which file of conv-<pid>-<serial>
  // With "verbose" the log grows past what a pipe holds; "info" will do where the recording is the
  // stuck file, since the audio fills it.
  const char* level;
};

// Shows the case's name in failures instead of a dump of its fields.
void PrintTo(const SlowDiskCase& c, std::ostream* out) { *out << c.name; }

class SlowDiskTest : public ::testing::TestWithParam<SlowDiskCase> {};

// Puts a pipe where the SDK will open a debug file, lets a peer send more than the pipe can hold,
// and leaves it unread while events, a second conversation and the teardown are checked. Only then
// is the pipe drained, to see that the held-back work finishes.
TEST_P(SlowDiskTest, HoldsNeitherTheNetworkThreadNorTheTeardown) {
  const SlowDiskCase c = GetParam();
  signal(SIGPIPE, SIG_IGN);  // a failed check must not end the program by a write to the pipe
  char pattern[] = "/tmp/convsdk-slowdisk-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string debug_path = std::string(pattern) + "/debug";
  const std::string task_dir = debug_path + "/slow-disk";
  // The folders are made beforehand because the pipe must be in place before the SDK opens a file
  // of that name.
  ASSERT_EQ(mkdir(debug_path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(task_dir.c_str(), 0755), 0);

  // The conversation's serial names its files; its log lines carry it.
  TurnRun slow;
  slow.conversation = convsdk::Conversation::CreateConversation(
      &Recorder::OnEvent, &Recorder::OnLog, &slow.recorder);
  ASSERT_NE(slow.conversation, nullptr);
  // A null parameter is refused but still logs a line, which carries the serial. The same
  // conversation can connect properly afterwards.
  EXPECT_EQ(slow.conversation->Connect(nullptr), convsdk::kInvalidParameter);
  std::string serial;
  // Waits up to 2000 x 10 ms = 20 s, as log lines need not have arrived when Connect returns.
  for (int i = 0; i < 2000 && serial.empty(); ++i) {
    for (const auto& line : slow.recorder.Logs()) {
      const size_t open = line.second.find("convsdk[");
      const size_t close = line.second.find(']');
      // The prefix "convsdk[" is 8 characters long: in "convsdk[12] ..." the bracket closes at 10,
      // and substr(8, 2) gives "12".
      if (open == 0 && close != std::string::npos) serial = line.second.substr(8, close - 8);
    }
    if (serial.empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(serial.empty());
  // For process 4321 and serial 12 the first case gives conv-4321-12.log; the name must match the
  // SDK's exactly, or it would write an ordinary file beside the pipe.
  const std::string pipe_path =
      task_dir + "/conv-" + std::to_string(getpid()) + "-" + serial + c.stuck_suffix;
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
  // The reading end has to be open before the SDK opens the pipe, since opening one for writing
  // without a reader blocks or fails. O_NONBLOCK lets this open return though there is no writer
  // yet.
  const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  // Reads the pipe when told, or after a while in any case (so that a stuck
  // network thread cannot hang the test), until every writer closed it.
  std::atomic<bool> drain{false};
  std::atomic<bool> closed_by_writer{false};
  const Clock::time_point valve = Clock::now() + std::chrono::seconds(60);
  // Started before Connect, so that the time limit also frees a Connect that hangs on the pipe.
  // The captured variables are shared with the test until the join.
  std::thread drainer([&] {
    while (!drain.load() && Clock::now() < valve) std::this_thread::sleep_for(milliseconds(10));
    // A second limit, counted from the start of the draining, so that a writer that never closes
    // the pipe cannot hold the join for ever.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    char buffer[65536];
    while (Clock::now() < end) {
      const ssize_t n = read(reader, buffer, sizeof(buffer));
      // A read of 0 means that no writer has the pipe open. That is also so before the SDK opens
      // it, which is why draining waits for the flag, set long after Connect.
      if (n == 0) {
        closed_by_writer = true;
        return;
      }
      // EAGAIN means that the pipe is empty but still open for writing, so the loop tries again;
      // other errors end it with closed_by_writer still false.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n < 0) std::this_thread::sleep_for(milliseconds(5));
    }
  });

  TestPeer slow_peer(PeerOptions(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() != "start") return;
    connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    connection.SendText(Event("output_started"));
    // Sends far more than a pipe holds, cycling through chunks 0 to 49.
    for (int i = 0; i < 2000; ++i) connection.SendBinary(AnswerChunk(i % 50));
    connection.SendText(Event("output_completed"));
  });
  const Clock::time_point connecting = Clock::now();
  EXPECT_EQ(slow.conversation->Connect(
                InitParams(slow_peer.Url(), Fields({{"log_level", c.level},
                                                    {"debug_path", debug_path},
                                                    {"save_log", true},
                                                    {"save_wav", true},
                                                    {"task_id", "slow-disk"}}))
                    .c_str()),
            convsdk::kSuccess);
  // The disk moves only at the valve: bounds well below it tell the two apart.
  EXPECT_LT(Clock::now() - connecting, kWait) << "Connect waited for the disk";
  EXPECT_TRUE(slow.recorder.WaitForType(ConvEvent::kDataOutputCompleted, kWait))
      << "the events waited for the disk";
  // The file took what a pipe holds, far less than the 2 MB of audio (or
  // the verbose log lines about it): its writer is stuck.
  int in_pipe = 0;
  // FIONREAD tells how many bytes wait in the pipe without taking them, so the check itself gives
  // the writer no room.
  EXPECT_EQ(ioctl(reader, FIONREAD, &in_pipe), 0);
  // Data in the pipe also proves that the SDK opened this very file; otherwise the test would pass
  // without a stuck disk.
  EXPECT_GT(in_pipe, 0);

  {
    TestPeer peer(PeerOptions(), StandardService({}));
    Recorder recorder;
    convsdk::Conversation* other =
        convsdk::Conversation::CreateConversation(&Recorder::OnEvent, nullptr, &recorder);
    ASSERT_NE(other, nullptr);
    // The 10 s timeout ends well before the 60 s valve, so a blocked network thread shows up as a
    // failed connect and not as a slow success.
    EXPECT_EQ(other->Connect(InitParams(peer.Url(), Fields({{"connect_timeout_ms", 10000}})).c_str()),
              convsdk::kSuccess)
        << "another conversation's connect waited for this one's disk";
    other->DestroyConversation();
  }

  const Clock::time_point before = Clock::now();
  EXPECT_EQ(slow.conversation->DestroyConversation(), convsdk::kSuccess);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10))
      << "DestroyConversation waits at most 2 s for the disk";
  // Set only after the teardown has been timed, since draining earlier would set the disk moving
  // again and hide a wait.
  drain = true;
  // The join comes before the result is read, and before the descriptor that the thread reads from
  // is closed.
  drainer.join();
  EXPECT_TRUE(closed_by_writer.load()) << "the file was closed once the disk moved again";
  close(reader);
  RemoveTree(pattern);
}

// The log file and the recording are separate files, so each gets its turn as the stuck one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlowDiskTest,
    ::testing::Values(SlowDiskCase{"LogFile", ".log", "verbose"},
                      SlowDiskCase{"Recording", "-downlink.wav", "info"}),
    [](const ::testing::TestParamInfo<SlowDiskCase>& param_info) {
      return param_info.param.name;
    });

}  // namespace
}  // namespace convsdk_test
