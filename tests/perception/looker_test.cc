// Looking at frames: colour names, brightness, faces, text, only the stages
// asked for, and clear errors on bad frames.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "perception/colours.h"
#include "perception/image.h"
#include "perception/instance_pool.h"
#include "perception/looker.h"
#include "test_pictures.h"

namespace zorvik {
namespace perception {
namespace {

using zorvik::testing::Colour;

// Checks picture analysis on drawn pictures and fixture photos: the colour summary by itself, the
// looker through raw images and JPEG bytes, and the instance pool with ints in place of engines.
// The LookerTest cases share one looker, made before the first of them and dropped after the last.
// A look takes a mask of stages and fills a Seen, whose looked and failed masks tell which stages
// ran or gave up. Tests of creation, colours and the pool need no shared looker and use plain
// TEST.
class LookerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Looker::Create(LookerOptions(), &looker_).ok());
  }
  static void TearDownTestSuite() { looker_.reset(); }

  static Seen Look(const RgbImage& image, unsigned what) {
    Seen seen;
    const Status status = looker_->LookAtImage(image, what, &seen);
    // EXPECT, because a fatal ASSERT cannot stand in a function that returns a value. After an
    // error the caller still goes on with whatever the Seen holds.
    EXPECT_TRUE(status.ok()) << status.message();
    return seen;
  }

  static std::unique_ptr<Looker> looker_;
};
std::unique_ptr<Looker> LookerTest::looker_;

// Keeps the summary's order, so comparing the result checks which colour comes first as well as
// which are named.
std::vector<std::string> Names(const ColourSummary& s) {
  std::vector<std::string> names;
  for (const auto& c : s.colours) names.push_back(c.name);
  return names;
}

TEST(ColoursTest, NamesAndBrightnessOfPlainPictures) {
  // In a gray all channels are equal, so luma is that same value whatever the channel weights: 128
  // must come out medium and 250 bright.
  const struct {
    Colour colour;
    const char* name;
    Brightness brightness;
  } kCases[] = {
      {{220, 30, 30}, "red", Brightness::kDim},  // luma, not the brightest channel
      {{40, 160, 60}, "green", Brightness::kDim},
      {{30, 60, 200}, "blue", Brightness::kDim},
      {{240, 220, 40}, "yellow", Brightness::kBright},
      {{250, 140, 20}, "orange", Brightness::kMedium},
      {{120, 70, 30}, "brown", Brightness::kDim},
      {{250, 250, 250}, "white", Brightness::kBright},
      {{128, 128, 128}, "gray", Brightness::kMedium},
      {{10, 10, 12}, "black", Brightness::kDark},
      {{12, 6, 40}, "black", Brightness::kDark},  // too dark for its hue to show
  };
  for (const auto& c : kCases) {
    const ColourSummary s = SummarizeColours(zorvik::testing::SolidPicture(64, 48, c.colour));
    EXPECT_EQ(Names(s), std::vector<std::string>{c.name}) << c.name;
    EXPECT_EQ(s.brightness, c.brightness) << c.name << " luma " << s.luma;
  }
}

TEST(ColoursTest, SharesOfASplitPictureAndSmallPatchesLeftOut) {
  const ColourSummary s = SummarizeColours(
      zorvik::testing::SplitPicture(100, 50, {40, 160, 60}, {250, 250, 250}, 0.7));
  // Of 5000 pixels about 3500 are green and 1500 white, and the larger share must come first.
  // Fatal, because the next check reads colours[0].
  ASSERT_EQ(Names(s), (std::vector<std::string>{"green", "white"}));
  EXPECT_NEAR(s.colours[0].share, 0.7, 0.02);
  // 5 % red is below the share worth naming.
  const ColourSummary mostly_blue = SummarizeColours(
      zorvik::testing::SplitPicture(100, 50, {220, 30, 30}, {30, 60, 200}, 0.05));
  EXPECT_EQ(Names(mostly_blue), std::vector<std::string>{"blue"});
  // An image without pixels has no shares to work out and must give an empty list.
  EXPECT_TRUE(SummarizeColours(RgbImage()).colours.empty());
}

TEST_F(LookerTest, OnlyTheStagesTheQuestionNeedsRun) {
  // The picture has text on it, so whether words come back shows whether the text stage ran.
  const RgbImage sign = zorvik::testing::TextPicture({"EXIT"}, 320, 240, {240, 240, 240});
  const struct {
    Intent intent;
    unsigned looked;
  } kCases[] = {
      {Intent::kColours, kLookColours},
      {Intent::kBrightness, kLookBrightness},
      {Intent::kFaces, kLookFaces},
      {Intent::kText, kLookText},
      {Intent::kDescribe, kLookColours | kLookFaces | kLookText},
      {Intent::kWhatDidISay, 0},
      {Intent::kRejected, 0},
  };
  for (const auto& c : kCases) {
    // Covers the mapping from intent to mask as well as the looker. A mask of 0 must still
    // succeed, with nothing looked at.
    const Seen seen = Look(sign, LookForIntent(c.intent));
    EXPECT_EQ(seen.looked, c.looked) << IntentName(c.intent);
    EXPECT_EQ(seen.failed, 0u);
    EXPECT_EQ(seen.text_words.empty(), (c.looked & kLookText) == 0) << IntentName(c.intent);
  }
}

TEST_F(LookerTest, ReadsPrintedTextAndNothingOnAPlainFrame) {
  const RgbImage sign = zorvik::testing::TextPicture({"DOUBLE PARKING", "PROHIBITED"}, 640, 480,
                                                     {235, 235, 225});
  const std::vector<uint8_t> jpeg = zorvik::testing::EncodeJpeg(sign);
  Seen seen;
  ASSERT_TRUE(looker_->LookAtJpeg(jpeg.data(), jpeg.size(), kLookText, &seen).ok());
  // Words come back one by one in reading order, so two printed lines give three entries.
  EXPECT_EQ(seen.text_words, (std::vector<std::string>{"DOUBLE", "PARKING", "PROHIBITED"}));

  // An empty frame: the engine is confident about nothing, so no words.
  for (const Colour c : {Colour{235, 235, 225}, Colour{0, 0, 0}, Colour{40, 160, 60}}) {
    EXPECT_TRUE(Look(zorvik::testing::SolidPicture(640, 480, c), kLookText).text_words.empty());
  }
}

TEST_F(LookerTest, CountsFacesInPhotos) {
  const struct {
    const char* fixture;
    int faces;
  } kCases[] = {
      {"footballer.jpg", 1},
      {"robin.jpg", 0},  // a bird: no false face
  };
  for (const auto& c : kCases) {
    const std::vector<uint8_t> jpeg = zorvik::testing::ReadFixtureBytes(c.fixture);
    // Tells an unreadable fixture apart from a decoding error.
    ASSERT_FALSE(jpeg.empty()) << c.fixture;
    Seen seen;
    ASSERT_TRUE(looker_->LookAtJpeg(jpeg.data(), jpeg.size(), kLookFaces, &seen).ok());
    // A count of 0 would not by itself show that the face stage ran.
    EXPECT_EQ(seen.looked, kLookFaces);
    EXPECT_EQ(seen.faces, c.faces) << c.fixture;
  }
  EXPECT_EQ(Look(zorvik::testing::SolidPicture(320, 240, {128, 128, 128}), kLookFaces).faces, 0);
}

TEST_F(LookerTest, BadFramesAreErrors) {
  const std::vector<uint8_t> good =
      zorvik::testing::EncodeJpeg(zorvik::testing::SolidPicture(64, 64, {1, 2, 3}));
  // The first half still begins with the JPEG marker, so a check of the leading bytes alone would
  // accept it, unlike the GIF signature below.
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  const std::vector<uint8_t> not_jpeg = {'G', 'I', 'F', '8', '9', 'a'};
  Seen seen;
  for (const auto* bytes : {&truncated, &not_jpeg}) {
    const Status status = looker_->LookAtJpeg(bytes->data(), bytes->size(), kLookColours, &seen);
    EXPECT_EQ(status.code(), Status::kInvalidArgument) << status.message();
    EXPECT_EQ(seen.looked, 0u);
  }
  EXPECT_FALSE(looker_->LookAtJpeg(nullptr, 0, kLookColours, &seen).ok());
  RgbImage short_pixels;
  short_pixels.width = 10;
  short_pixels.height = 10;
  // A 10 by 10 image needs far more than 10 entries, so it must be refused before a stage reads
  // past the end.
  short_pixels.pixels.resize(10);
  EXPECT_EQ(looker_->LookAtImage(short_pixels, kLookFaces | kLookText, &seen).code(),
            Status::kInvalidArgument);
}

TEST_F(LookerTest, ManyCallersAtOnceGetAnswersOrAMarkedFailure) {
  // More callers than engines: each either ran a stage or says it could not.
  const RgbImage sign = zorvik::testing::TextPicture({"EXIT"}, 320, 240, {240, 240, 240});
  // Atomic because four threads add to them; they are judged once, after the joins.
  std::atomic<int> ran{0}, failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        Seen seen;
        // A stage that gets no engine is marked in failed, while the call itself still returns ok.
        if (!looker_->LookAtImage(sign, kLookFaces | kLookText, &seen).ok()) ++wrong;
        for (unsigned stage : {kLookFaces, kLookText}) {
          const bool looked = (seen.looked & stage) != 0, gave_up = (seen.failed & stage) != 0;
          // Equal flags mean the stage was reported as both run and failed, or as neither.
          if (looked == gave_up) ++wrong;
          (looked ? ran : failed)++;
        }
        if ((seen.looked & kLookText) && seen.text_words != std::vector<std::string>{"EXIT"}) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without this, a looker that gave up on every stage would pass.
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(ran.load() + failed.load(), 4 * 3 * 2);
}

TEST(LookerCreateTest, MissingDataFailsAtStart) {
  std::unique_ptr<Looker> looker;
  LookerOptions no_cascade;
  no_cascade.face_cascade = "/nonexistent/cascade.xml";
  // Only one path is changed in each set of options, so the error comes from that path.
  EXPECT_EQ(Looker::Create(no_cascade, &looker).code(), Status::kNotFound);
  LookerOptions no_tessdata;
  no_tessdata.tessdata_dir = "/nonexistent/tessdata";
  EXPECT_EQ(Looker::Create(no_tessdata, &looker).code(), Status::kNotFound);
  EXPECT_EQ(looker, nullptr);
}

TEST(InstancePoolTest, LendsUpToItsLimitAndRecoversFromFactoryFailure) {
  int made = 0;
  bool fail = true;
  InstancePool<int> pool(
      [&](std::unique_ptr<int>* out) {
        // Returns before made is raised, so failed attempts are not counted.
        if (fail) return Status::Internal("cannot make one");
        *out = std::make_unique<int>(++made);
        return Status::Ok();
      },
      1);
  // Declared after the pool, so the leases are destroyed before it.
  InstancePool<int>::Lease a, b;
  EXPECT_EQ(pool.Acquire(&a).code(), Status::kInternal);  // a failure frees its slot
  fail = false;
  // With a limit of 1, this would fail if the failed attempt still held the slot.
  ASSERT_TRUE(pool.Acquire(&a).ok());
  EXPECT_EQ(pool.Acquire(&b).code(), Status::kUnavailable);
  a.Reset();
  ASSERT_TRUE(pool.Acquire(&b).ok());
  // A second instance would hold 2.
  EXPECT_EQ(*b.get(), 1);  // the same instance, reused
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
