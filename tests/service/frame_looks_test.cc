// What was seen of a picture is kept per frame: every answer about a frame
// gets what that frame shows, however many frames come and go (a new frame
// may reuse a freed one's memory) and however small the cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "answer/frame_looks.h"
#include "perception/colours.h"
#include "perception/image.h"
#include "test_images.h"

namespace zorvik {
namespace {

namespace zp = perception;

double Luma(const std::string& jpeg) {
  zp::RgbImage image;
  EXPECT_TRUE(
      zp::DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &image).ok());
  return zp::SummarizeColours(image).luma;
}

TEST(FrameLooksTest, EachFrameGetsWhatItShows) {
  const std::vector<std::string> jpegs = {zorvik_test::MakeJpeg(64, 48, 0x202020),
                                          zorvik_test::MakeJpeg(64, 48, 0xf0f0f0),
                                          zorvik_test::MakeJpeg(64, 48, 0x2060c0)};
  std::vector<double> lumas;
  for (const std::string& jpeg : jpegs) lumas.push_back(Luma(jpeg));
  ASSERT_NE(lumas[0], lumas[1]);

  const struct {
    const char* name;
    size_t capacity;
    bool keep_frames;  // false: each frame is freed after its looks
  } cases[] = {{"frames held", 16, true}, {"frames freed", 16, false}, {"tiny cache", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLooks looks(c.capacity);
    std::vector<std::shared_ptr<const std::string>> held;
    for (int round = 0; round < 30; ++round) {
      const size_t which = static_cast<size_t>(round) % jpegs.size();
      auto frame = std::make_shared<const std::string>(jpegs[which]);
      if (c.keep_frames) held.push_back(frame);
      const unsigned colours = zp::kLookColours;
      for (unsigned what : {colours, colours | zp::kLookBrightness}) {
        zp::Seen seen;
        ASSERT_TRUE(looks.Look(frame, what, nullptr, &seen).ok());
        EXPECT_EQ(seen.colours.luma, lumas[which]) << "round " << round;
        EXPECT_EQ(seen.looked, what);
      }
      // Without a looker, faces and text are unavailable, and said so.
      zp::Seen all;
      ASSERT_TRUE(looks.Look(frame, zp::kLookColours | zp::kLookFaces, nullptr, &all).ok());
      EXPECT_EQ(all.unavailable, zp::kLookFaces);
      EXPECT_EQ(all.looked, zp::kLookColours);
    }
  }
}

TEST(FrameLooksTest, ABrokenPictureIsAnErrorEveryTime) {
  FrameLooks looks(4);
  auto broken = std::make_shared<const std::string>("not a jpeg");
  zp::Seen seen;
  EXPECT_FALSE(looks.Look(broken, zp::kLookColours, nullptr, &seen).ok());
  EXPECT_FALSE(looks.Look(broken, zp::kLookColours, nullptr, &seen).ok());
}

}  // namespace
}  // namespace zorvik
