// Where received answer audio is stored, and when it is not.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>

#include "demo_harness.h"

namespace zorviktest {
namespace {

// Every .pcm file below `dir` but the microphone input, with its content.
void FindPcm(const std::string& dir, const std::string& prefix,
             std::map<std::string, std::string>* found) {
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened adds nothing and is not reported; a test notices it by the
  // files it misses.
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Without this the recursion would enter the same folder or its parent again and never end.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    // Keys are paths relative to the first folder, built up through `prefix`. Only a top-level
    // mic.pcm is passed over; one in a subfolder would be reported. The length check comes before
    // substr because size() - 4 would wrap for shorter names, and it lets the name ".pcm" through,
    // which one case expects.
    if (S_ISDIR(st.st_mode)) {
      FindPcm(path, prefix + name + "/", found);
    } else if (name.size() >= 4 && name.substr(name.size() - 4) == ".pcm" &&
               prefix + name != "mic.pcm") {
      (*found)[prefix + name] = ReadFile(path);
    }
  }
  closedir(d);
}

struct StoreCase {
  const char* name;
  std::string events;  // played before the dialog goes idle and the turn ends
  std::map<std::string, std::string> files;  // relative to the working folder
  uint64_t counted;  // bytes in the throughput line
};

std::vector<StoreCase> StoreCases() {
  // Audio without a round id goes to the last round named: in the first case the 200 bytes are
  // appended to the 300 of r1, and r2 gets 70, which makes 570. In the last case the task ids
  // "..", "." and "../esc" and the round ids "x/y" and ".." lead to no file. Their bytes still
  // count, so the total is 304 while only 20 + 110 are stored.
  return {
      {"AppendedPerTaskAndRound",
       "event 11 state=0 task=t1\nevent 9 bytes=300 fill=1 round=r1\nevent 9 bytes=200 fill=2\n"
       "event 9 bytes=70 fill=3 round=r2\n",
       {{"out/t1/r1.pcm", DoubleAudio(300, 1) + DoubleAudio(200, 2)},
        {"out/t1/r2.pcm", DoubleAudio(70, 3)}},
       570},
      {"BeforeAnyTaskIdGoesToTheOutputFolder",
       "event 9 bytes=10 fill=1 round=r1\nevent 11 state=0\n",
       {{"out/r1.pcm", DoubleAudio(10, 1)}},
       10},
      {"BeforeAnyRoundIdGoesToDotPcm",
       "event 11 state=0 task=t0\nevent 9 bytes=5 fill=9\n",
       {{"out/t0/.pcm", DoubleAudio(5, 9)}},
       5},
      {"UnfitIdsAreNeverPaths",
       "event 11 state=0 task=t1 round=r1\nevent 9 bytes=20 fill=2\n"
       "event 11 state=0 task=..\nevent 9 bytes=30 fill=3\n"
       "event 11 state=0 task=.\nevent 9 bytes=31 fill=3\n"
       "event 11 state=0 task=../esc\nevent 9 bytes=32 fill=3\n"
       "event 11 state=0 task=t2\nevent 9 bytes=40 fill=4 round=x/y\n"
       "event 9 bytes=41 fill=4 round=..\n"
       "event 9 bytes=50 fill=5 round=r3\nevent 9 bytes=60 fill=6\n",
       {{"out/t1/r1.pcm", DoubleAudio(20, 2)},
        {"out/t2/r3.pcm", DoubleAudio(50, 5) + DoubleAudio(60, 6)}},
       20 + 30 + 31 + 32 + 40 + 41 + 50 + 60},
  };
}

class ReceivedAudioTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ReceivedAudioTest, StoresExactlyTheseFiles) {
  const StoreCase& c = GetParam();
  DemoFixture fixture;
  // Event 7 comes before the audio and event 8 after it, since the demo's throughput line covers
  // the output between them. The case's events must end with a newline, or event 8 would join
  // their last line.
  const DemoRun run =
      fixture.Run(DemoFixture::Required({"--output_path", "out"}),
                  "event 7\n" + c.events + "event 8\nevent 11 state=0\n");
  ASSERT_TRUE(run.result.exited);
  std::map<std::string, std::string> found;
  FindPcm(fixture.dir(), "", &found);
  // Equal counts plus the presence of each expected file mean that no other .pcm file exists.
  EXPECT_EQ(found.size(), c.files.size());
  for (const auto& file : c.files) {
    // Has to stop the test: found[...] below would otherwise insert an empty entry for a missing
    // file.
    ASSERT_TRUE(found.count(file.first)) << file.first;
    // Compared inside EXPECT_TRUE so that a failure prints the file name and not the binary
    // content.
    EXPECT_TRUE(found[file.first] == file.second) << file.first << " differs";
  }
  EXPECT_NE(run.result.out.find(" --- Recv " + std::to_string(c.counted) + "bytes during "),
            std::string::npos);
  // From the output folder, "../esc" leads to this path. FindPcm would not report an empty folder
  // there, so it is looked for directly.
  EXPECT_FALSE(PathExists(fixture.Path("esc")));
}

INSTANTIATE_TEST_SUITE_P(Files, ReceivedAudioTest, ::testing::ValuesIn(StoreCases()),
                         [](const ::testing::TestParamInfo<StoreCase>& p) {
                           return p.param.name;
                         });

TEST(ReceivedAudio, NothingStoredWithoutOutputPath) {
  DemoFixture fixture;
  const DemoRun run = fixture.Run(
      DemoFixture::Required(),
      "event 11 state=0 task=t1 round=r1\nevent 7\nevent 9 bytes=30 fill=1\nevent 8\n");
  std::map<std::string, std::string> found;
  FindPcm(fixture.dir(), "", &found);
  // Storage depends on --output_path alone, even when both ids are fit for use; the line checked
  // next shows that the bytes were still received and counted.
  EXPECT_TRUE(found.empty());
  EXPECT_NE(run.result.out.find(" --- Recv 30bytes during "), std::string::npos);
}

}  // namespace
}  // namespace zorviktest
