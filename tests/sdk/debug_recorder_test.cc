// Debug recordings: WAV files whose header matches their data, raw files for
// other formats, and safe file names.
#include "debug_recorder.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace convsdk {
namespace {

// A file that can't be opened reads as an empty string, so a missing recording shows up as a size
// or content mismatch in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the value from the highest byte down, so 2A 00 00 00 gives 42. The cast keeps bytes of
// 0x80 and above from being sign-extended. The caller must make sure that four bytes exist at the
// offset.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A scratch folder, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array. On failure
    // path_ stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/convsdk-rec-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // FTW_DEPTH visits a folder's contents before the folder itself, because remove fails on a
    // folder that isn't empty. FTW_PHYS keeps the walk from following symbolic links.
    nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AudioFileTest, PcmBecomesAWavFileWithItsSizes) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  AudioFile file;
  ASSERT_TRUE(file.Open(dir + "/up", "pcm", 16000));
  const uint8_t chunk[3] = {1, 2, 3};
  file.Write(chunk, sizeof(chunk));
  file.Write(chunk, sizeof(chunk));
  file.Close();
  const std::string wav = ReadFile(dir + "/up.wav");
  // Asserted, since the reads below index into the header. Two chunks of 3 bytes follow 44 header
  // bytes, and the RIFF size leaves out its first 8: 50 - 8 = 42.
  ASSERT_EQ(wav.size(), 44u + 6u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(wav, 4), 36u + 6u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(wav, 24), 16000u);
  EXPECT_EQ(Le32(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(Le32(wav, 40), 6u);
  EXPECT_EQ(wav.substr(44), std::string("\1\2\3\1\2\3", 6));
}

TEST(AudioFileTest, OtherFormatsAreKeptRaw) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  AudioFile file;
  ASSERT_TRUE(file.Open(dir + "/down", "opus", 24000));
  const uint8_t packet[2] = {0xfc, 0x00};
  file.Write(packet, sizeof(packet));
  file.Close();
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  EXPECT_EQ(ReadFile(dir + "/down.opus.raw"), std::string("\xfc\0", 2));
  EXPECT_FALSE(file.Open(dir + "/missing/folder/x", "pcm", 16000));
}

TEST(DebugFolderTest, TaskIdsCannotLeaveTheFolder) {
  // Each unsafe byte becomes one underscore, so a character of three UTF-8 bytes gives three.
  const struct {
    const char* id;
    const char* safe;
  } kCases[] = {{"T-1_a.b", "T-1_a.b"}, {"../../etc", ".._.._etc"}, {"a/b", "a_b"},
                {"", "task"},           {"..", "task"},             {"键", "___"}};
  for (const auto& c : kCases) EXPECT_EQ(SafeFileNamePart(c.id), c.safe) << c.id;

  const ScratchDir scratch;
  const std::string base = scratch.path() + "/nested/debug";
  const std::string folder = MakeTaskDirectory(base, "../escape");
  EXPECT_EQ(folder, base + "/.._escape");
  struct stat info {};
  EXPECT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

}  // namespace
}  // namespace convsdk
