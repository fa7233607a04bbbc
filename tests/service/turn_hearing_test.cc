// A turn's hearing with real decoders: the decoders get exactly the audio
// from 60 ms before speech on, however the bytes are split; partials say how
// far they cover; a turn with no decoder, or none in time, is decided
// unrecognized with the reason; an old turn's results never decide a new
// one. The decoders' updates reach the turn when the test delivers them.
#include "dialog/turn_hearing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../perception/test_speech.h"
#include "perception/decoding_pool.h"
#include "perception/recognizer.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace {

using perception::HeardUpdate;
using Outcome = TurnHearing::Outcome;
using zorvik::testing::Spoken;

constexpr size_t kPrerollSamples = 960;  // 60 ms at 16 kHz
constexpr int kNoTimedPartials = 1000000;

std::string Bytes(const std::vector<int16_t>& pcm) {
  return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

// What the decoding threads send, kept until the test hands it to the turn.
// The sink keeps its box alive: a thread may still deliver after the test.
class Heard {
 public:
  perception::HeardSink Sink() {
    return [box = box_](HeardUpdate update) {
      MutexLock lock(&box->mu);
      box->updates.push_back(std::move(update));
    };
  }
  // Once the decoders have nothing left to do.
  std::vector<HeardUpdate> Take(const perception::DecodingPool& decoders) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!decoders.idle() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(decoders.idle()) << "the decoders never caught up";
    std::vector<HeardUpdate> out;
    MutexLock lock(&box_->mu);
    out.swap(box_->updates);
    return out;
  }

 private:
  struct Box {
    Mutex mu;
    std::vector<HeardUpdate> updates GUARDED_BY(mu);
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// `bytes` in pieces of `split`; the piece holding byte `speech_at` (and
// none after) says speech started; the last piece asks for a partial.
void Listen(TurnHearing* hearing, const std::string& bytes, size_t split, size_t speech_at,
            bool partial_at_end = false) {
  for (size_t at = 0; at < bytes.size(); at += split) {
    const size_t n = std::min(split, bytes.size() - at);
    const bool starts = at <= speech_at && speech_at < at + n;
    hearing->Listen(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, starts,
                    partial_at_end && at + n == bytes.size());
  }
}

class TurnHearingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    perception::RecognizerOptions options;
    options.pool_size = 1;
    std::unique_ptr<perception::RecognizerPool> pool;
    if (!perception::RecognizerPool::Create(options, &pool).ok()) return;
    recognizers_ = std::move(pool);
    perception::DecodingOptions decoding;
    decoding.threads = 1;
    // Audio goes in faster than real time; waiting too long has its own test.
    decoding.max_wait_ms = 60000;
    ASSERT_TRUE(perception::DecodingPool::Create(recognizers_, decoding, &decoders_).ok());
  }
  static void TearDownTestSuite() {
    decoders_.reset();
    recognizers_.reset();
  }
  void SetUp() override {
    if (!decoders_) GTEST_SKIP() << "this build has no speech recognition";
  }
  void TearDown() override {
    if (decoders_) decoders_->Resume();
  }

  // Hands every update so far to `hearing`; the outcomes in order.
  std::vector<Outcome> Deliver(TurnHearing* hearing) {
    std::vector<Outcome> outcomes;
    for (const HeardUpdate& update : heard_.Take(*decoders_)) {
      outcomes.push_back(hearing->OnHeard(update));
    }
    return outcomes;
  }

  static std::shared_ptr<perception::RecognizerPool> recognizers_;
  static std::unique_ptr<perception::DecodingPool> decoders_;
  Heard heard_;
};
std::shared_ptr<perception::RecognizerPool> TurnHearingTest::recognizers_;
std::unique_ptr<perception::DecodingPool> TurnHearingTest::decoders_;

// ---- turns that cannot be heard --------------------------------------------------

struct UnheardCase {
  const char* name;
  bool decoders;
  bool sink;
  int sample_rate;
  const char* unheard;
};

class TurnHearingUnheardTest : public TurnHearingTest,
                               public ::testing::WithParamInterface<UnheardCase> {};

TEST_P(TurnHearingUnheardTest, SpeechGoesUnrecognizedWithTheReasonAndNothingIsDecoded) {
  const UnheardCase& c = GetParam();
  TurnHearing hearing(c.decoders ? decoders_.get() : nullptr,
                      c.sink ? heard_.Sink() : perception::HeardSink(), 100);
  const std::string speech = Bytes(Spoken("what colour is it"));

  // A turn with no speech is nothing to recognize.
  hearing.StartTurn(c.sample_rate);
  Listen(&hearing, speech, 640, speech.size());
  EXPECT_FALSE(hearing.EndTurn());
  EXPECT_EQ(hearing.hearing(), Hearing::kNothing);

  hearing.StartTurn(c.sample_rate);
  Listen(&hearing, speech, 640, 3200, true);
  EXPECT_FALSE(hearing.EndTurn()) << "a result to wait for that never comes";
  EXPECT_FALSE(hearing.awaiting_result());
  EXPECT_EQ(hearing.hearing(), Hearing::kNotRecognized);
  EXPECT_EQ(hearing.unheard(), c.unheard);
  EXPECT_FALSE(hearing.unheard_detail().empty());
  EXPECT_FALSE(hearing.sent_to_decoders());
  EXPECT_TRUE(heard_.Take(*decoders_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnHearingUnheardTest,
    ::testing::Values(UnheardCase{"no_decoders", false, true, 16000, "off"},
                      UnheardCase{"no_sink", true, false, 16000, "off"},
                      UnheardCase{"rate_8k", true, true, 8000, "rate"},
                      UnheardCase{"rate_48k", true, true, 48000, "rate"}),
    [](const ::testing::TestParamInfo<UnheardCase>& p) { return std::string(p.param.name); });

// ---- what the decoders get ---------------------------------------------------------

struct SplitCase {
  const char* name;
  size_t split;      // bytes per Listen
  size_t speech_at;  // the byte whose piece starts speech
};

class TurnHearingSplitTest : public TurnHearingTest,
                             public ::testing::WithParamInterface<SplitCase> {};

// The turn is heard as the audio from 60 ms before the piece that started
// speech (or from the turn's start) is heard on its own: as long, and the
// same words.
TEST_P(TurnHearingSplitTest, TheDecodersGetThePrerollAndTheSpeechInOrder) {
  const SplitCase& c = GetParam();
  const std::vector<int16_t>& pcm = Spoken("what colour is it");
  const std::string bytes = Bytes(pcm);
  TurnHearing hearing(decoders_.get(), heard_.Sink(), kNoTimedPartials);
  hearing.StartTurn(16000);
  Listen(&hearing, bytes, c.split, c.speech_at);
  ASSERT_TRUE(hearing.EndTurn());
  EXPECT_TRUE(hearing.awaiting_result());
  const std::vector<Outcome> outcomes = Deliver(&hearing);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), Outcome::kDecided);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::kDecided), 1);
  EXPECT_FALSE(hearing.awaiting_result());
  EXPECT_TRUE(hearing.sent_to_decoders());
  EXPECT_EQ(hearing.unheard(), "");
  ASSERT_EQ(hearing.hearing(), Hearing::kRecognized) << hearing.result().best_path;
  EXPECT_EQ(hearing.result().intent, perception::Intent::kColours);

  // The same audio heard directly.
  const size_t piece_start = c.speech_at / c.split * c.split / 2;
  const size_t from = piece_start > kPrerollSamples ? piece_start - kPrerollSamples : 0;
  std::unique_ptr<perception::Recognizer> recognizer = recognizers_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  const perception::Recognition direct = zorvik::testing::HearPcm(
      recognizer.get(), std::vector<int16_t>(pcm.begin() + static_cast<ptrdiff_t>(from), pcm.end()));
  EXPECT_DOUBLE_EQ(hearing.result().seconds, direct.seconds);
  EXPECT_EQ(hearing.result().best_path, direct.best_path);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, TurnHearingSplitTest,
    ::testing::Values(
        // The spoken question starts 100 ms in (byte 3200).
        SplitCase{"frames", 640, 3200 + 1920},
        SplitCase{"odd_frames", 641, 3200 + 1920},
        SplitCase{"single_bytes", 1, 3200 + 1921},
        SplitCase{"large_odd_pieces", 4097, 4097},
        // Less than the pre-roll before speech: all of it.
        SplitCase{"early_speech", 640, 640}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

// ---- partials ------------------------------------------------------------------------

TEST_F(TurnHearingTest, APartialSaysHowMuchOfTheSpeechItCovers) {
  TurnHearing hearing(decoders_.get(), heard_.Sink(), kNoTimedPartials);
  hearing.StartTurn(16000);
  EXPECT_EQ(hearing.partial(), "");
  Listen(&hearing, Bytes(Spoken("what colour is it")), 640, 0, /*partial_at_end=*/true);
  std::vector<HeardUpdate> updates = heard_.Take(*decoders_);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].kind, HeardUpdate::Kind::kPartial);
  EXPECT_EQ(hearing.OnHeard(updates[0]), Outcome::kPartialChanged);
  EXPECT_EQ(hearing.partial(), updates[0].partial);
  EXPECT_NE(hearing.partial(), "");
  // The same words again are no news.
  EXPECT_EQ(hearing.OnHeard(updates[0]), Outcome::kPartial);
  EXPECT_TRUE(hearing.PartialCovers(0));

  // 100 ms more, not decoded yet: covered only when that is the pause.
  const std::string pause(3200, '\0');
  Listen(&hearing, pause, 640, pause.size());
  EXPECT_FALSE(hearing.PartialCovers(0));
  EXPECT_FALSE(hearing.PartialCovers(99));
  EXPECT_TRUE(hearing.PartialCovers(100));

  // Late partials still come while the final result is awaited.
  ASSERT_TRUE(hearing.EndTurn());
  const std::vector<Outcome> outcomes = Deliver(&hearing);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), Outcome::kDecided);
}

struct PartialCase {
  const char* name;
  int interval_ms;
  bool want_partial;
  bool partials;
};

class TurnHearingPartialTest : public TurnHearingTest,
                               public ::testing::WithParamInterface<PartialCase> {};

TEST_P(TurnHearingPartialTest, PartialsComeWhenAskedOrEveryInterval) {
  const PartialCase& c = GetParam();
  TurnHearing hearing(decoders_.get(), heard_.Sink(), c.interval_ms);
  hearing.StartTurn(16000);
  Listen(&hearing, Bytes(Spoken("is it bright or dark")), 640, 0, c.want_partial);
  const std::vector<HeardUpdate> updates = heard_.Take(*decoders_);
  EXPECT_EQ(!updates.empty(), c.partials);
  for (const HeardUpdate& update : updates) {
    EXPECT_EQ(update.kind, HeardUpdate::Kind::kPartial);
  }
  hearing.Cancel();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnHearingPartialTest,
    ::testing::Values(PartialCase{"none", kNoTimedPartials, false, false},
                      PartialCase{"asked", kNoTimedPartials, true, true},
                      PartialCase{"interval", 200, false, true}),
    [](const ::testing::TestParamInfo<PartialCase>& p) { return std::string(p.param.name); });

// ---- no decoder, or none in time -------------------------------------------------------

TEST_F(TurnHearingTest, NoDecoderFreeDecidesTheTurnWhetherItEndedOrNot) {
  for (const bool ended_first : {true, false}) {
    SCOPED_TRACE(ended_first ? "ended first" : "lost first");
    std::unique_ptr<perception::Recognizer> taken = recognizers_->Acquire();
    ASSERT_NE(taken, nullptr);
    TurnHearing hearing(decoders_.get(), heard_.Sink(), 100);
    hearing.StartTurn(16000);
    Listen(&hearing, Bytes(Spoken("what colour is it")), 640, 3200);
    if (ended_first) {
      ASSERT_TRUE(hearing.EndTurn());
      EXPECT_EQ(Deliver(&hearing), std::vector<Outcome>{Outcome::kDecided});
    } else {
      EXPECT_EQ(Deliver(&hearing), std::vector<Outcome>{Outcome::kLost});
      EXPECT_FALSE(hearing.EndTurn()) << "a result to wait for after the turn was lost";
    }
    EXPECT_FALSE(hearing.awaiting_result());
    EXPECT_EQ(hearing.hearing(), Hearing::kNotRecognized);
    EXPECT_EQ(hearing.unheard(), "busy");
    EXPECT_TRUE(hearing.sent_to_decoders());
  }
}

// Given up, or its session gone: a result that comes after changes nothing.
TEST_F(TurnHearingTest, AResultAfterGivingUpOrCancellingIsIgnored) {
  for (const bool give_up : {true, false}) {
    SCOPED_TRACE(give_up ? "given up" : "cancelled");
    TurnHearing hearing(decoders_.get(), heard_.Sink(), 100);
    hearing.StartTurn(16000);
    decoders_->Hold();
    Listen(&hearing, Bytes(Spoken("what colour is it")), 640, 3200);
    ASSERT_TRUE(hearing.EndTurn());
    if (give_up) {
      hearing.GiveUp();
    } else {
      hearing.Cancel();
    }
    EXPECT_FALSE(hearing.awaiting_result());
    decoders_->Resume();
    for (const Outcome outcome : Deliver(&hearing)) EXPECT_EQ(outcome, Outcome::kNone);
    if (give_up) {
      EXPECT_EQ(hearing.hearing(), Hearing::kNotRecognized);
      EXPECT_EQ(hearing.unheard(), "behind");
      EXPECT_EQ(hearing.result().transcript, "");
    }
  }
}

TEST_F(TurnHearingTest, AnOldTurnsResultsNeverDecideTheNextTurn) {
  TurnHearing hearing(decoders_.get(), heard_.Sink(), 100);
  hearing.StartTurn(16000);
  decoders_->Hold();
  Listen(&hearing, Bytes(Spoken("what colour is it")), 640, 3200, true);
  ASSERT_TRUE(hearing.EndTurn());
  hearing.GiveUp();

  hearing.StartTurn(16000);
  EXPECT_EQ(hearing.partial(), "");
  Listen(&hearing, Bytes(Spoken("is it bright or dark")), 640, 3200);
  ASSERT_TRUE(hearing.EndTurn());
  decoders_->Resume();
  const std::vector<Outcome> outcomes = Deliver(&hearing);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::kDecided), 1);
  ASSERT_EQ(hearing.hearing(), Hearing::kRecognized) << hearing.result().best_path;
  EXPECT_EQ(hearing.result().intent, perception::Intent::kBrightness);
  EXPECT_EQ(hearing.unheard(), "");
}

}  // namespace
}  // namespace zorvik
