// Text reading: every drawn sign read word for word, numbers included,
// nothing read where there is no text nor misread on a photograph, pages
// in reading order, and the line finder's view of polarity and tilt; bad
// input is an error, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "perception/image.h"
#include "perception/text_reader.h"
#include "perception/text_regions.h"
#include "sign_pictures.h"
#include "test_pictures.h"

namespace zorvik {
namespace perception {
namespace {

namespace zt = zorvik::testing;

// Through JPEG, as the service receives frames.
RgbImage AsCameraFrame(const RgbImage& image) {
  const std::vector<uint8_t> jpeg = zt::EncodeJpeg(image, 85);
  RgbImage decoded;
  EXPECT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &decoded).ok());
  return decoded;
}

std::vector<uint8_t> Gray(const RgbImage& image) {
  std::vector<uint8_t> gray(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < gray.size(); ++i) {
    const uint8_t* p = &image.pixels[3 * i];
    gray[i] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
  }
  return gray;
}

std::string Lower(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

class TextReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TextReader::Create("", 1, &reader_).ok()); }
  static void TearDownTestSuite() { reader_.reset(); }

  static std::vector<std::string> Read(const RgbImage& image) {
    std::vector<std::string> words;
    const Status status = reader_->Read(image, &words);
    EXPECT_TRUE(status.ok()) << status.message();
    return words;
  }

  static std::unique_ptr<TextReader> reader_;
};
std::unique_ptr<TextReader> TextReaderTest::reader_;

TEST_F(TextReaderTest, EverySignIsReadWordForWord) {
  // Light on dark and dark on light, panels of each shape, tilted, blurred,
  // noisy, small and large: see SignSet().
  for (const zt::SignCase& sign : zt::SignSet()) {
    EXPECT_EQ(Read(AsCameraFrame(zt::DrawSign(sign))), zt::SignWords(sign)) << sign.name;
  }
}

TEST_F(TextReaderTest, NothingIsReadWhereThereIsNoText) {
  // Plain, two-colour, textured, blank panels, a landscape photo.
  const std::vector<zt::NoTextPicture> set = zt::NoTextSet();
  ASSERT_GE(set.size(), 15u);
  for (const zt::NoTextPicture& picture : set) {
    EXPECT_EQ(Read(AsCameraFrame(picture.image)), std::vector<std::string>()) << picture.name;
  }
}

TEST_F(TextReaderTest, PagesAreReadInReadingOrder) {
  // Three large lines are read line by line; six of small print go to the
  // engine's page layout.
  const zt::SignCase notice = {
      "notice", {"PLEASE KEEP THIS DOOR", "CLOSED AT ALL TIMES", "FIRE DOOR", "DO NOT OBSTRUCT",
                 "NO SMOKING", "THANK YOU"},
      {20, 20, 24}, {245, 245, 240}, {140, 135, 125}, zt::PanelShape::kRectangle,
      zt::SignFont::kSimplex, 0.75, 2};
  const struct {
    const char* name;
    RgbImage image;
    std::vector<std::string> words;
  } kCases[] = {
      {"large lines",
       zt::TextPicture({"THE QUICK BROWN", "FOX JUMPS OVER", "THE LAZY DOG"}, 640, 480,
                       {235, 235, 225}),
       {"THE", "QUICK", "BROWN", "FOX", "JUMPS", "OVER", "THE", "LAZY", "DOG"}},
      {"small print", zt::DrawSign(notice), zt::SignWords(notice)},
  };
  for (const auto& c : kCases) EXPECT_EQ(Read(AsCameraFrame(c.image)), c.words) << c.name;
}

TEST_F(TextReaderTest, NumbersAreReadAndNothingIsStatedThatIsNotThere) {
  // A digit after a word, close or a wide gap away, and a number alone are
  // read; a photograph's print is stated right or not at all (its shirt
  // says "unicef", which the engine reads as "unicet").
  using S = zt::PanelShape;
  using F = zt::SignFont;
  const zt::Colour white{245, 245, 240}, navy{20, 35, 90}, grey{180, 180, 175},
      yellow{245, 200, 30}, black{20, 20, 24};
  const zt::SignCase kSigns[] = {
      {"digit after a word", {"PLATFORM 9"}, white, navy, grey, S::kRectangle, F::kSimplex, 1.5,
       3, 0, 0, 10},
      {"thin large digit", {"BAY 1"}, white, navy, grey, S::kRectangle, F::kSimplex, 2.8, 2},
      {"digit a wide gap away", {"PLATFORM    9"}, white, navy, grey, S::kRectangle,
       F::kSimplex, 1.2, 2},
      {"two digits, dark on light", {"GATE 12"}, black, yellow, grey, S::kRectangle,
       F::kDuplex, 2.0, 4},
      {"narrow number alone", {"12"}, white, navy, grey, S::kRectangle, F::kSimplex, 2.0, 3},
  };
  struct Case {
    std::string name;
    RgbImage image;
    std::vector<std::string> holds;  // the picture's words, in reading order
    bool all;                        // every one of them must be read
  };
  std::vector<Case> cases;
  for (const zt::SignCase& sign : kSigns) {
    cases.push_back({sign.name, zt::DrawSign(sign), zt::SignWords(sign), true});
  }
  const RgbImage footballer = zt::LoadFixture("footballer.jpg");
  ASSERT_TRUE(footballer.valid());
  cases.push_back({"photo with print", footballer, {"unicef"}, false});
  for (const Case& c : cases) {
    const std::vector<std::string> words = Read(AsCameraFrame(c.image));
    if (c.all) {
      EXPECT_EQ(words, c.holds) << c.name;
      continue;
    }
    for (const std::string& word : words) {
      EXPECT_TRUE(std::find(c.holds.begin(), c.holds.end(), Lower(word)) != c.holds.end())
          << c.name << ": \"" << word << "\" is not in the picture";
    }
  }
}

TEST_F(TextReaderTest, TinyAndBadFramesAreHandled) {
  EXPECT_TRUE(Read(zt::SolidPicture(1, 1, {0, 0, 0})).empty());
  EXPECT_TRUE(Read(zt::SplitPicture(7, 3, {0, 0, 0}, {255, 255, 255}, 0.5)).empty());
  RgbImage short_pixels;
  short_pixels.width = 8;
  short_pixels.height = 8;
  short_pixels.pixels.resize(8);
  std::vector<std::string> words = {"stale"};
  EXPECT_EQ(reader_->Read(short_pixels, &words).code(), Status::kInvalidArgument);
  EXPECT_TRUE(words.empty());
}

TEST(TextLinesTest, PolarityTiltAndOneLinePerPrintedLine) {
  using S = zt::PanelShape;
  using F = zt::SignFont;
  const struct {
    zt::SignCase sign;
    size_t lines;
    bool light_on_dark;
    double angle;  // the slope in the frame: a sign turned anticlockwise rises to the right
  } kCases[] = {
      {{"light", {"EXIT"}, {245, 245, 240}, {20, 130, 60}, {180, 180, 175}, S::kRectangle,
        F::kSimplex, 2.5, 6},
       1, true, 0},
      {{"dark", {"WET FLOOR"}, {20, 20, 24}, {245, 200, 30}, {180, 180, 175}, S::kRectangle,
        F::kDuplex, 1.5, 3},
       1, false, 0},
      {{"turned", {"PUSH"}, {20, 20, 24}, {180, 180, 175}, {110, 75, 45}, S::kRectangle,
        F::kSimplex, 2.0, 4, 8},
       1, false, -8},
      {{"two lines", {"FIRE", "EXIT"}, {245, 245, 240}, {200, 30, 35}, {180, 180, 175},
        S::kRectangle, F::kDuplex, 1.8, 4},
       2, true, 0},
  };
  for (const auto& c : kCases) {
    const RgbImage image = AsCameraFrame(zt::DrawSign(c.sign));
    const std::vector<uint8_t> gray = Gray(image);
    std::vector<TextLine> lines;
    ASSERT_TRUE(FindTextLines({gray.data(), image.width, image.height}, 12, &lines).ok());
    ASSERT_EQ(lines.size(), c.lines) << c.sign.name;
    for (const TextLine& line : lines) {
      EXPECT_EQ(line.light_on_dark, c.light_on_dark) << c.sign.name;
      EXPECT_NEAR(line.angle_degrees, c.angle, 2.0) << c.sign.name;
      EXPECT_GE(line.letters, 4) << c.sign.name;
    }
  }
}

TEST(TextLinesTest, CutLinesAreLevelDarkOnLightAndToSize) {
  const zt::SignCase sign = {"open", {"OPEN"}, {245, 200, 30}, {20, 35, 90}, {150, 80, 60},
                             zt::PanelShape::kRounded, zt::SignFont::kTriplex, 2.5, 5, -6};
  const RgbImage image = zt::DrawSign(sign);
  const std::vector<uint8_t> gray = Gray(image);
  const GrayView frame{gray.data(), image.width, image.height};
  std::vector<TextLine> lines;
  ASSERT_TRUE(FindTextLines(frame, 12, &lines).ok());
  ASSERT_EQ(lines.size(), 1u);
  LineImage cut;
  ASSERT_TRUE(CutTextLine(frame, lines[0], 40, &cut).ok());
  ASSERT_EQ(cut.pixels.size(), static_cast<size_t>(cut.width) * cut.height);
  // Two-level, mostly white ground; its rows of ink span about the letter
  // height asked for, as the line is level.
  int ink_rows = 0, ink = 0;
  for (int y = 0; y < cut.height; ++y) {
    bool any = false;
    for (int x = 0; x < cut.width; ++x) {
      const uint8_t p = cut.pixels[static_cast<size_t>(y) * cut.width + x];
      ASSERT_TRUE(p == 0 || p == 255);
      any = any || p == 0;
      ink += p == 0;
    }
    ink_rows += any;
  }
  EXPECT_LT(ink, static_cast<int>(cut.pixels.size()) / 3);
  EXPECT_NEAR(ink_rows, 40, 10);
}

TEST(TextLinesTest, BadInputIsAnError) {
  const std::vector<uint8_t> gray(64 * 48, 128);
  const GrayView frame{gray.data(), 64, 48};
  std::vector<TextLine> lines(3);
  EXPECT_EQ(FindTextLines({nullptr, 64, 48}, 12, &lines).code(), Status::kInvalidArgument);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(FindTextLines(frame, 12, &lines).ok());
  EXPECT_TRUE(lines.empty());  // a flat frame holds no letters
  EXPECT_TRUE(FindTextLines({gray.data(), 3, 2}, 12, &lines).ok());

  TextLine line;
  line.x = 10;
  line.y = 10;
  line.width = 20;
  line.height = 12;
  line.letter_height = 12;
  LineImage cut;
  EXPECT_TRUE(CutTextLine(frame, line, 40, &cut).ok());
  TextLine outside = line;
  outside.x = 500;
  EXPECT_EQ(CutTextLine(frame, outside, 40, &cut).code(), Status::kInvalidArgument);
  EXPECT_TRUE(cut.pixels.empty());
  TextLine flat = line;
  flat.letter_height = 0;
  EXPECT_EQ(CutTextLine(frame, flat, 40, &cut).code(), Status::kInvalidArgument);
  EXPECT_EQ(CutTextLine(frame, line, 0, &cut).code(), Status::kInvalidArgument);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
