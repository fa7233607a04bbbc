// ConversationUtils: base64 of a file and random version-4 UUIDs.
#include "conversation_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace convsdk {
namespace {

// Gives each test its own temporary folder and a helper that fills files in it, so that the
// encoder reads real files. TearDown removes what Write created. The UUID test at the end needs no
// files and stands outside the fixture.
class Base64FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/convsdk-b64-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first, since rmdir removes only an empty folder.
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& bytes) {
    const std::string path = dir_ + "/f" + std::to_string(files_.size());
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // encoder opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
  ConversationUtils utils_;
};

TEST_F(Base64FileTest, KnownVectors) {
  // RFC 4648 section 10, plus every byte value.
  const struct {
    // A std::string with an explicit length can hold a zero byte. Bytes 00 FF 10 split into the
    // 6-bit values 0, 15, 60 and 16, which are "AP8Q".
    std::string bytes;
    std::string encoded;
  } kCases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utils_.Base64EncodeFromFilePath(Write(c.bytes)), c.encoded);
  }
}

TEST_F(Base64FileTest, LargeFileHasNoLineBreaksAndTheRightLength) {
  std::string bytes(46000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string encoded = utils_.Base64EncodeFromFilePath(Write(bytes));
  // 46000 bytes are 15333 groups of three and one byte over, so 15334 groups of four: 61336
  // characters, ending in "==".
  EXPECT_EQ(encoded.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  const size_t last_data = encoded.find_last_not_of('=');
  EXPECT_EQ(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            last_data + 1);
}

TEST_F(Base64FileTest, EmptyMissingAndUnreadableGiveEmptyText) {
  EXPECT_EQ(utils_.Base64EncodeFromFilePath(Write("")), "");
  EXPECT_EQ(utils_.Base64EncodeFromFilePath(dir_ + "/missing"), "");
  EXPECT_EQ(utils_.Base64EncodeFromFilePath(""), "");
  EXPECT_EQ(utils_.Base64EncodeFromFilePath(dir_), "") << "a folder is no file";
}

TEST(RandomUuidTest, CanonicalVersion4AndUnique) {
  ConversationUtils utils;
  // The 4 is the version digit; [89ab] are the digits whose top two bits are 10, the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string uuid = utils.RandomUUID();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace convsdk
