// The pieces under the SDK's log lines and debug files: how peer text is
// quoted, the bounded log file, and the disk thread that writes them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "event_dispatcher.h"
#include "file_writer.h"
#include "gate.h"
#include "logger.h"

namespace convsdk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string, so callers see a missing file as a failed
// comparison of its contents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mkstemp replaces the X's in place and creates the file, so the path is unique and already holds
// an empty file when the code under test opens it. Only the name is needed, hence the close.
std::string TempPath(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd >= 0) close(fd);
  return pattern;
}

// ---- quoting --------------------------------------------------------------------

struct QuoteCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // A std::string rather than a C string, so that a text can hold a zero byte: ControlCharacters
  // passes its length, 15, to keep the \0 and the z after it.
  std::string text;
  std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }

class QuoteForLogTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteForLogTest, QuotesEscapesAndCuts) {
  EXPECT_EQ(QuoteForLog(GetParam().text), GetParam().quoted);
}

const std::string kLong(300, 'a');

// In BrokenUtf8Escaped, \xff can start no character, \xc3 lacks its second byte because a plain (
// follows, and \xe6\x9d ends one byte short: just those bytes are escaped and the ( stays.
// \xc2\x9b is valid UTF-8 but encodes a control character, so it is escaped too; its literal is
// split so that the 2 is not read as a hex digit. In the last case 255 bytes are used, one is left
// of 256, and the character needs three, giving 258 bytes in total.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteForLogTest,
    ::testing::Values(
        QuoteCase{"Plain", "transcript", "\"transcript\""},
        QuoteCase{"Empty", "", "\"\""},
        QuoteCase{"QuotesAndBackslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"ControlCharacters", std::string("l1\nl2\r\t\x1b[31m\x7f\0z", 15),
                  "\"l1\\nl2\\r\\t\\x1b[31m\\x7f\\x00z\""},
        QuoteCase{"Utf8Kept", "杭州 ü", "\"杭州 ü\""},
        QuoteCase{"BrokenUtf8Escaped", "a\xff\xc3(\xe6\x9d", "\"a\\xff\\xc3(\\xe6\\x9d\""},
        QuoteCase{"C1ControlEscaped", "\xc2\x9b" "2J", "\"\\xc2\\x9b2J\""},
        QuoteCase{"CutAt256", kLong, "\"" + kLong.substr(0, 256) + "\"...(300 bytes)"},
        // A character that does not fit whole is left out, not cut.
        QuoteCase{"CutBeforeACharacter", std::string(255, 'a') + "键",
                  "\"" + std::string(255, 'a') + "\"...(258 bytes)"}),
    [](const ::testing::TestParamInfo<QuoteCase>& param_info) { return param_info.param.name; });

// ---- the log file -------------------------------------------------------------------

TEST(LogFileTest, StopsAtItsLimitWithOneLineSayingSo) {
  const std::string path = TempPath("convsdk-log");
  {
    // Three lines make 90 bytes; the fourth would make 120, over the limit of 100, so the note
    // takes its place and the remaining writes leave nothing.
    LogFile file(100);
    ASSERT_TRUE(file.Open(path));
    const std::string line = std::string(29, 'x') + "\n";  // 30 bytes
    for (int i = 0; i < 10; ++i) file.Write(line);
  }
  // Read after the scope above has destroyed the LogFile, so that its output is complete.
  const std::string written = ReadFile(path);
  const std::string lines = std::string(29, 'x') + "\n";
  // Comparing the whole file also proves that the note comes once, though seven writes were over
  // the limit.
  EXPECT_EQ(written, lines + lines + lines +
                         "convsdk: the log file reached its limit of 100 bytes; later lines are "
                         "not written\n");
  unlink(path.c_str());
}

// Lines through the logger reach the file in order, each cut and kept on
// one line, and the file stops at its limit.
TEST(LoggerFileTest, LinesAreWrittenOnTheDiskThreadUpToTheLimit) {
  const std::string path = TempPath("convsdk-logger");
  // The queue's bound of 1 MiB is far above what is logged here, so lines are lost to the file's
  // limit and not to a full queue. Declared before the logger, the writer also outlives it.
  FileWriter writer(1 << 20);
  Logger logger(nullptr, "convsdk[t]");
  ASSERT_TRUE(logger.OpenFile(path, &writer, 8192));
  logger.Info("first\nsecond");
  // The size in the cut note counts the prefix: "convsdk[t] " is 11 bytes, so 10000 becomes 10011.
  logger.Info(std::string(10000, 'y'));
  // Enough short lines to overrun what the long one leaves of the 8192 bytes.
  for (int i = 0; i < 150; ++i) logger.Info("line " + std::to_string(i));
  logger.CloseFile();
  // Stop returns true when the queued work is done in time; only then is the file ready to be
  // read.
  ASSERT_TRUE(writer.Stop(milliseconds(5000)));
  const std::string written = ReadFile(path);
  // The limit does not count the closing note, which is 83 bytes here; the extra 100 leave room
  // for it.
  EXPECT_LE(written.size(), 8192u + 100u);
  EXPECT_NE(written.find(" I convsdk[t] first\\nsecond\n"), std::string::npos) << written;
  EXPECT_NE(written.find("yyy...(10011 bytes)\n"), std::string::npos);
  EXPECT_NE(written.find("line 0\n"), std::string::npos);
  const std::string note =
      "\nconvsdk: the log file reached its limit of 8192 bytes; later lines are not written\n";
  // Without this, a shorter file would make the subtraction below wrap around and substr throw.
  ASSERT_GE(written.size(), note.size());
  EXPECT_EQ(written.substr(written.size() - note.size()), note) << "the note is the last line";
  unlink(path.c_str());
}

// ---- the disk thread -----------------------------------------------------------------

using convsdk_test::Gate;

TEST(FileWriterTest, RunsJobsInOrderAndDropsWhatIsBeyondItsBound) {
  // Shared pointers, because a job holds its own reference and may still run when the test body
  // has returned.
  auto gate = std::make_shared<Gate>();
  auto order = std::make_shared<std::vector<int>>();
  FileWriter writer(100);
  ASSERT_TRUE(writer.Post(10, [gate] { gate->Pass(); }));
  // Needed before the next posts: while the first job is still queued its 10 bytes count, and 10 +
  // 60 + 40 would pass the bound of 100.
  ASSERT_TRUE(gate->WaitEntered());
  // The running job left the queue: 100 bytes of room.
  EXPECT_TRUE(writer.Post(60, [order] { order->push_back(1); }));
  // 60 + 40 fills the bound exactly, which is still allowed; the next single byte is not.
  EXPECT_TRUE(writer.Post(40, [order] { order->push_back(2); }));
  EXPECT_FALSE(writer.Post(1, [order] { order->push_back(3); })) << "over the bound";
  EXPECT_TRUE(writer.Post(0, [order] { order->push_back(4); })) << "weightless: always taken";
  // Opened before Stop, which would otherwise run out of time behind the held job.
  gate->Open();
  EXPECT_TRUE(writer.Stop(milliseconds(5000)));
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 4}));
  EXPECT_FALSE(writer.Post(0, [] {})) << "nothing after Stop";
}

TEST(FileWriterTest, StopGivesUpOnAStuckDiskAndTheJobsFinishAlone) {
  // The gate and the counter are used by jobs that run after the writer object is gone, so the
  // jobs share their ownership.
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    FileWriter writer(1 << 20);
    ASSERT_TRUE(writer.Post(1, [gate] { gate->Pass(); }));
    ASSERT_TRUE(writer.Post(1, [ran] { ran->fetch_add(1); }));
    // Makes sure that the thread is held inside the first job, with the second still queued,
    // before Stop is timed.
    ASSERT_TRUE(gate->WaitEntered());
    const Clock::time_point before = Clock::now();
    EXPECT_FALSE(writer.Stop(milliseconds(200)));
    const auto waited = Clock::now() - before;
    // The lower bound shows that Stop used its whole 200 ms, the upper one that it did not wait
    // for the gate, which would hold for up to 20 s.
    EXPECT_GE(waited, milliseconds(200));
    EXPECT_LT(waited, milliseconds(2000));
  }  // the destructor does not wait a second time
  // Jobs run one after another, so the second cannot have run while the first is held.
  EXPECT_EQ(ran->load(), 0);
  gate->Open();
  // Polls for up to 2000 x 5 ms = 10 s and leaves as soon as the job has run.
  for (int i = 0; i < 2000 && ran->load() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ran->load(), 1);
  // The thread ends on its own once its queue is empty; give it the time.
  std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
}  // namespace convsdk
