// Camera frame checks: JPEG decoding, size, dominant colour, bad frames.
#include "media/frame_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "test_images.h"

namespace zorvik {
namespace {

using zorvik_test::Base64;
using zorvik_test::MakeJpeg;

TEST(FrameCheckTest, SizeAndDominantColourOfGoodFrames) {
  // A picture of w by h pixels in which colour `a` takes `share` of the area and `b` the rest.
  // With yellow over blue, 0.7 must give yellow and 0.3 must give blue; at 1.0 the value of `b`
  // plays no part.
  struct Case {
    int w, h;
    uint32_t a, b;
    double share;
    const char* colour;
  };
  const Case cases[] = {
      {480, 720, 0xFF0000, 0, 1.0, "red"},
      {640, 480, 0x00C000, 0, 1.0, "green"},
      {17, 33, 0x1030E0, 0, 1.0, "blue"},  // sizes that are not whole blocks
      {480, 720, 0xFFFFFF, 0, 1.0, "white"},
      {480, 720, 0x000000, 0, 1.0, "black"},
      {320, 240, 0x808080, 0, 1.0, "gray"},
      {480, 720, 0xFFD000, 0x0000FF, 0.7, "yellow"},  // the larger share wins
      {480, 720, 0xFFD000, 0x0000FF, 0.3, "blue"},
      {480, 720, 0x8B4513, 0, 1.0, "brown"},
  };
  for (const Case& c : cases) {
    const std::string jpeg = MakeJpeg(c.w, c.h, c.a, c.b, c.share);
    ASSERT_FALSE(jpeg.empty());
    // A new checker for each case, so that last() can only describe the frame just added.
    FrameCheck check;
    Status status = check.AddBase64Jpeg(Base64(jpeg));
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(check.last().width, c.w);
    EXPECT_EQ(check.last().height, c.h);
    EXPECT_EQ(check.last().colour_name, c.colour) << std::hex << c.a << "/" << c.b;
  }
}

// One good frame goes in first, then each bad one must fail, raise the bad count by one and leave
// the good frame's size and colour in place.
TEST(FrameCheckTest, BadFramesAreCountedAndKeepTheLastGoodOne) {
  const std::string good = MakeJpeg(480, 720, 0xFF0000);
  std::string flipped = good;
  // Damage inside the entropy-coded data, past the headers.
  for (size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i) flipped[i] ^= 0x5A;
  const std::string bad_b64[] = {
      "",                                   // nothing
      "not base64 at all!",                 // bad characters
      Base64("GIF89a this is not a JPEG"),  // wrong magic
      Base64(good.substr(0, good.size() / 2)),  // truncated
      Base64(good.substr(0, 200)),          // headers only
      Base64(flipped),                      // corrupted data
      Base64(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, '\0')),
  };
  FrameCheck check;
  ASSERT_TRUE(check.AddBase64Jpeg(Base64(good)).ok());
  int64_t bad = 0;
  for (const std::string& b64 : bad_b64) {
    EXPECT_FALSE(check.AddBase64Jpeg(b64).ok()) << "frame " << bad;
    // `bad` serves as the frame's index in the message above and, once raised here, as the
    // expected count. After the seven frames it is 7.
    EXPECT_EQ(check.bad_frames(), ++bad);
  }
  // Counts a bad frame without handing over any bytes, which takes the total from 7 to 8.
  check.CountBad();
  EXPECT_EQ(check.bad_frames(), bad + 1);
  EXPECT_EQ(check.good_frames(), 1);
  EXPECT_TRUE(check.has_frame());
  EXPECT_EQ(check.last().width, 480);
  EXPECT_EQ(check.last().colour_name, "red");

  // A later good frame replaces the last one.
  ASSERT_TRUE(check.AddBase64Jpeg(Base64(MakeJpeg(64, 48, 0x00C000))).ok());
  EXPECT_EQ(check.last().width, 64);
  EXPECT_EQ(check.last().colour_name, "green");
}

// A camera that sends one picture again and again shows one picture: what
// was seen of it stays valid, and only a frame that differs is a new one.
TEST(FrameCheckTest, TheSameBytesAgainAreTheSamePicture) {
  const std::string red = MakeJpeg(64, 48, 0xC00000);
  const std::string green = MakeJpeg(64, 48, 0x00C000);
  FrameCheck check;
  EXPECT_EQ(check.picture_number(), 0u);
  ASSERT_TRUE(check.AddJpeg(reinterpret_cast<const uint8_t*>(red.data()), red.size()).ok());
  // Holding this pointer keeps the first buffer alive, so its address cannot be given to a later
  // frame. The comparison at the end of the test depends on that.
  const std::shared_ptr<const std::string> first = check.last_jpeg();
  // The expected state after each frame, in order. The number rises only when the bytes differ
  // from the last good frame: a bad frame between two reds leaves it at 1, green makes it 2, and
  // red after green makes it 3.
  const struct {
    const std::string* frame;  // null: a bad frame
    uint64_t picture;
    const char* colour;
  } steps[] = {{&red, 1, "red"}, {nullptr, 1, "red"},    {&red, 1, "red"},
               {&green, 2, "green"}, {&green, 2, "green"}, {&red, 3, "red"}};
  for (const auto& step : steps) {
    const std::string bytes = step.frame != nullptr ? *step.frame : std::string("no jpeg");
    EXPECT_EQ(check.AddJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok(),
              step.frame != nullptr);
    EXPECT_EQ(check.picture_number(), step.picture);
    EXPECT_EQ(check.last().colour_name, step.colour);
  }
  // Repeats count as good frames even though they are not new pictures: the first red plus five
  // good steps make 6.
  EXPECT_EQ(check.good_frames(), 6);
  EXPECT_EQ(check.bad_frames(), 1);
  // The first picture again after another is a new picture, not the old bytes.
  EXPECT_NE(check.last_jpeg(), first);
}

// Padding may be left out, but spaces, line breaks, a misplaced = and the URL-safe - are refused.
// A lone T carries 6 bits, too few for a byte, while TWE carries 18, enough for the two bytes of
// Ma.
TEST(FrameCheckTest, Base64DecodingTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"", true, ""},          {"TQ==", true, "M"},        {"TQ", true, "M"},
      {"TWE=", true, "Ma"},    {"TWE", true, "Ma"},        {"TWFu", true, "Man"},
      {"T", false, ""},        {"TW E=", false, ""},       {"TWE=\n", false, ""},
      {"T=E=", false, ""},     {"TW-u", false, ""},        {"////", true, "\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, &out), c.ok) << c.in;
    // What a failed decode leaves in `out` is not checked.
    if (c.ok) {
      // The expected text is a C string and ends at its first zero byte, so a new row cannot
      // expect decoded data that contains one.
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Brightness takes part in the name as well as hue: (220, 20, 20) is red, (90, 10, 10) dark red
// and (250, 180, 180) light red. Equal channels run from black through the grays to white.
TEST(FrameCheckTest, ColourNamesTable) {
  struct Case {
    Rgb c;
    const char* name;
  };
  const Case cases[] = {
      {{0, 0, 0}, "black"},           {{250, 250, 250}, "white"},   {{128, 128, 128}, "gray"},
      {{60, 60, 60}, "dark gray"},    {{200, 200, 200}, "light gray"},
      {{220, 20, 20}, "red"},         {{90, 10, 10}, "dark red"},   {{240, 140, 20}, "orange"},
      {{120, 70, 20}, "brown"},       {{230, 220, 30}, "yellow"},   {{30, 180, 40}, "green"},
      {{20, 200, 210}, "cyan"},       {{20, 40, 220}, "blue"},      {{130, 30, 200}, "purple"},
      {{230, 40, 160}, "pink"},       {{250, 180, 180}, "light red"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColourName(c.c), c.name) << int{c.c.r} << "," << int{c.c.g} << "," << int{c.c.b};
  }
}

TEST(FrameCheckTest, SamplePictureIsReadable) {
  // Binary mode keeps the bytes from being translated on platforms that treat text files
  // differently.
  std::ifstream in(ZORVIK_SOURCE_DIR "/samples/picture.jpg", std::ios::binary);
  if (!in) GTEST_SKIP() << "samples/picture.jpg not made yet";
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FrameInfo info;
  // Calls the inspection directly, without a FrameCheck and its counters.
  ASSERT_TRUE(InspectJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &info).ok());
  EXPECT_EQ(info.width, 480);
  EXPECT_EQ(info.height, 720);
  EXPECT_FALSE(info.colour_name.empty());
}

}  // namespace
}  // namespace zorvik
