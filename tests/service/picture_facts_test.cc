// Which picture's facts an answer takes at the end of a turn: the newest
// picture's when they are there, else the look running now, else an older
// picture's, else none (the answer looks itself), and what the record says
// of it. Real looks ahead (colours and brightness), run when the test says.
#include "dialog/picture_facts.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "answer/look_ahead.h"
#include "dialog/steady_micros.h"
#include "hand_run.h"
#include "test_images.h"

namespace zorvik {
namespace {

namespace zp = perception;
using AtTurnEnd = PictureFacts::AtTurnEnd;

// Picture n's colour, so that the facts given show whose they are.
struct Colour {
  uint32_t rgb;
  const char* name;
};
const Colour kColours[] = {{0xC00000, "red"}, {0x00C000, "green"}, {0x0000C0, "blue"}};

// Public: the cases below set it up.
class PictureFactsTest : public ::testing::Test {
 public:
  // One look at a time over all sessions: another session can hold the place.
  PictureFactsTest() : ahead_(1, run_.executor(), nullptr) {
    facts_ = std::make_unique<PictureFacts>(ahead_.OpenLane(
        [this](LookedPicture looked) { looked_.push_back(std::move(looked)); }));
    other_ = ahead_.OpenLane([](LookedPicture) {});
  }
  ~PictureFactsTest() override {
    facts_.reset();
    other_->Close();
  }

  void New(uint64_t picture) {
    const Colour& colour = kColours[(picture - 1) % std::size(kColours)];
    jpegs_[picture] =
        std::make_shared<const std::string>(zorvik_test::MakeJpeg(64, 48, colour.rgb));
    facts_->OnNewPicture(picture, jpegs_[picture]);
  }
  // A new picture whose look ahead runs and reaches the session.
  void NewLooked(uint64_t picture) {
    New(picture);
    run_.RunAll();
    Deliver();
  }
  // A picture whose look fails: its bytes are no JPEG.
  void NewBroken(uint64_t picture) {
    jpegs_[picture] = std::make_shared<const std::string>("not a picture");
    facts_->OnNewPicture(picture, jpegs_[picture]);
  }
  // Another session's picture, looked at before this session's next one.
  void OtherSessionLooks() {
    other_->Offer(1, std::make_shared<const std::string>(zorvik_test::MakeJpeg(64, 48, 0x808080)));
  }
  // The looks' results reach the session: whether a turn waited for each.
  std::vector<bool> Deliver() {
    std::vector<bool> awaited;
    std::vector<LookedPicture> looked;
    looked.swap(looked_);
    for (LookedPicture& l : looked) {
      done_[l.picture] = l.done;
      awaited.push_back(facts_->OnLooked(std::move(l)));
    }
    return awaited;
  }

  // The picture whose facts the answer got; 0: none.
  uint64_t Given() const {
    TurnFacts turn;
    facts_->Fill(&turn);
    if (!turn.frame_jpeg) {
      EXPECT_FALSE(turn.seen_ahead.has_value());
      return 0;
    }
    EXPECT_TRUE(turn.seen_ahead.has_value());
    for (const auto& [picture, jpeg] : jpegs_) {
      if (jpeg != turn.frame_jpeg) continue;
      // The facts are of that picture.
      const Colour& colour = kColours[(picture - 1) % std::size(kColours)];
      if (turn.seen_ahead && !turn.seen_ahead->colours.colours.empty()) {
        EXPECT_EQ(turn.seen_ahead->colours.colours[0].name, colour.name) << picture;
      } else {
        ADD_FAILURE() << "no colours for picture " << picture;
      }
      return picture;
    }
    ADD_FAILURE() << "facts of a picture never sent";
    return 0;
  }

  HandRun run_;
  LookAhead ahead_;
  std::vector<LookedPicture> looked_;
  std::unique_ptr<PictureFacts> facts_;
  std::shared_ptr<LookAhead::Lane> other_;
  std::map<uint64_t, std::shared_ptr<const std::string>> jpegs_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> done_;
};

struct TurnEndCase {
  const char* name;
  std::function<void(PictureFactsTest*)> before;
  AtTurnEnd at_turn_end;
  uint64_t picture;  // the record's
  uint64_t given;    // whose facts the answer gets (after the wait)
  bool ready;
  bool waited;
};

class PictureFactsTurnEndTest : public PictureFactsTest,
                                public ::testing::WithParamInterface<TurnEndCase> {
 protected:
  void Before() { GetParam().before(this); }
};

TEST_P(PictureFactsTurnEndTest, TheAnswerTakesTheFactsOfTheLastPictureLookedAt) {
  const TurnEndCase& c = GetParam();
  Before();
  const size_t jobs_before = run_.pending();
  ASSERT_EQ(facts_->TurnEnded(), c.at_turn_end);
  EXPECT_EQ(run_.pending(), jobs_before) << "a look was started for the answer";
  if (c.at_turn_end == AtTurnEnd::kWait) {
    EXPECT_EQ(Given(), 0u) << "facts given before the look ended";
    if (run_.pending() > 0) run_.RunOne();
    EXPECT_EQ(Deliver(), std::vector<bool>{true});
  }
  EXPECT_EQ(Given(), c.given);

  const Json::Value record = facts_->ToJson(0);
  EXPECT_EQ(record["picture"], static_cast<Json::Int64>(c.picture));
  EXPECT_EQ(record["ready"], c.ready);
  EXPECT_EQ(record["waited"], c.waited);
  if (c.given != 0) {
    EXPECT_EQ(record["looked_us"], SteadyMicros(done_[c.given]));
  } else {
    EXPECT_FALSE(record.isMember("looked_us"));
  }
  EXPECT_FALSE(record.isMember("looked_by_answer"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureFactsTurnEndTest,
    ::testing::Values(
        TurnEndCase{"newest_looked",
                    [](PictureFactsTest* f) {
                      f->NewLooked(1);
                      f->NewLooked(2);
                    },
                    AtTurnEnd::kReady, 2, 2, true, false},
        // Its result is taken even though a newer picture waits behind it.
        TurnEndCase{"look_running",
                    [](PictureFactsTest* f) {
                      f->New(1);
                      f->New(2);
                    },
                    AtTurnEnd::kWait, 1, 1, false, true},
        // The look ended; its result has not reached the session yet.
        TurnEndCase{"result_on_its_way",
                    [](PictureFactsTest* f) {
                      f->New(1);
                      f->run_.RunOne();
                    },
                    AtTurnEnd::kWait, 1, 1, false, true},
        TurnEndCase{"newest_waits_behind_other_sessions",
                    [](PictureFactsTest* f) {
                      f->NewLooked(1);
                      f->OtherSessionLooks();
                      f->New(2);
                    },
                    AtTurnEnd::kReady, 1, 1, true, false},
        TurnEndCase{"newest_look_failed",
                    [](PictureFactsTest* f) {
                      f->NewLooked(1);
                      f->NewBroken(2);
                      f->run_.RunAll();
                      f->Deliver();
                    },
                    AtTurnEnd::kReady, 1, 1, true, false},
        TurnEndCase{"nothing_looked_yet",
                    [](PictureFactsTest* f) {
                      f->OtherSessionLooks();
                      f->New(1);
                    },
                    AtTurnEnd::kLookNow, 1, 0, false, false},
        // A look's facts are not kept once a newer picture came.
        TurnEndCase{"looked_picture_no_longer_newest",
                    [](PictureFactsTest* f) {
                      f->New(1);
                      f->OtherSessionLooks();
                      f->New(2);
                      f->run_.RunOne();  // picture 1's; the other session's next
                      f->Deliver();
                    },
                    AtTurnEnd::kLookNow, 2, 0, false, false}),
    [](const ::testing::TestParamInfo<TurnEndCase>& p) { return std::string(p.param.name); });

// The newest picture that waited behind other sessions keeps its place and
// is ready for the next question.
TEST_F(PictureFactsTest, TheNewestStillGetsItsLookForTheNextQuestion) {
  NewLooked(1);
  OtherSessionLooks();
  New(2);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kReady);
  EXPECT_EQ(Given(), 1u);
  run_.RunAll();
  EXPECT_EQ(Deliver(), std::vector<bool>{false});
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kReady);
  EXPECT_EQ(Given(), 2u);
  EXPECT_EQ(facts_->ToJson(0)["picture"], 2);
}

// An answer that looks itself takes the newest picture out of the line, so
// that no look ahead runs on it beside the answer's own.
TEST_F(PictureFactsTest, LookingNowWithdrawsTheNewestFromTheLookAhead) {
  OtherSessionLooks();
  New(1);
  ASSERT_EQ(ahead_.waiting(), 1u);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kLookNow);
  EXPECT_EQ(ahead_.waiting(), 0u);
  run_.RunAll();
  EXPECT_TRUE(looked_.empty());
}

// After the awaited look the next results are for later questions only.
TEST_F(PictureFactsTest, OnlyTheAwaitedLookLetsTheAnswerGoOn) {
  New(1);
  New(2);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kWait);
  run_.RunOne();
  run_.RunOne();
  EXPECT_EQ(Deliver(), (std::vector<bool>{true, false}));
  // The answer keeps the facts it waited for.
  EXPECT_EQ(Given(), 1u);
  EXPECT_EQ(facts_->ToJson(0)["picture"], 1);
}

TEST_F(PictureFactsTest, WithoutALookAheadEveryAnswerLooksItself) {
  facts_ = std::make_unique<PictureFacts>(nullptr);
  New(1);
  EXPECT_EQ(run_.pending(), 0u);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kLookNow);
  EXPECT_EQ(Given(), 0u);
  const Json::Value record = facts_->ToJson(zp::kLookColours);
  EXPECT_EQ(record["picture"], 1);
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["waited"], false);
}

TEST_F(PictureFactsTest, TheRecordSaysWhichLooksTheAnswerRanItself) {
  OtherSessionLooks();
  New(1);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kLookNow);
  struct Case {
    unsigned looked_now;
    std::vector<std::string> looks;  // empty: absent
  };
  const Case cases[] = {
      {0, {}},
      {zp::kLookColours, {"colours"}},
      {zp::kLookBrightness, {"colours"}},
      {zp::kLookColours | zp::kLookBrightness, {"colours"}},
      {zp::kLookFaces | zp::kLookText, {"faces", "text"}},
      {kLookEverything, {"colours", "faces", "text"}},
  };
  for (const Case& c : cases) {
    const Json::Value record = facts_->ToJson(c.looked_now);
    if (c.looks.empty()) {
      EXPECT_FALSE(record.isMember("looked_by_answer")) << c.looked_now;
      continue;
    }
    std::vector<std::string> looks;
    for (const Json::Value& look : record["looked_by_answer"]) looks.push_back(look.asString());
    EXPECT_EQ(looks, c.looks) << c.looked_now;
  }
}

TEST_F(PictureFactsTest, NoRecordForAnAnswerThatNeededNoPicture) {
  EXPECT_TRUE(facts_->ToJson(0).isNull()) << "before any answer";
  NewLooked(1);
  ASSERT_EQ(facts_->TurnEnded(), AtTurnEnd::kReady);
  EXPECT_FALSE(facts_->ToJson(0).isNull());
  facts_->NoPictureNeeded();
  EXPECT_TRUE(facts_->ToJson(zp::kLookFaces).isNull());
}

// The session ends: no more looks for it, nor results from the one running,
// and the picture waiting for its place gives that place up.
TEST_F(PictureFactsTest, ClosedOrGoneItTakesNoMoreLooks) {
  New(1);
  facts_->Close();
  New(2);
  run_.RunAll();
  EXPECT_TRUE(looked_.empty());
  EXPECT_EQ(ahead_.running(), 0u);

  facts_ = std::make_unique<PictureFacts>(ahead_.OpenLane(
      [this](LookedPicture looked) { looked_.push_back(std::move(looked)); }));
  OtherSessionLooks();
  New(3);
  ASSERT_EQ(ahead_.waiting(), 1u);
  facts_.reset();
  EXPECT_EQ(ahead_.waiting(), 0u);
  run_.RunAll();
  EXPECT_TRUE(looked_.empty());
}

}  // namespace
}  // namespace zorvik
