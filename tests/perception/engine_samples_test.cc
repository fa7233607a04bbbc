// Listening to other synthesizers than the service's own: the committed
// flite and festival samples (samples/questions/engines/, made by
// scripts/make-samples.sh), some in a room, over a telephone line or with
// talkers behind, through the recognizer, the looker and the answer text.
// Their timing and spectrum differ from espeak-ng's, on which the
// recognizer's limits were first set.
//
// A case marked known_miss is one today's recognizer gets wrong: it is run
// and reported, not asserted; when it comes right the mark should go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "answer/answer_text.h"
#include "perception/grammar.h"
#include "perception/looker.h"
#include "perception/recognizer.h"
#include "test_pictures.h"
#include "test_speech.h"

namespace zorvik {
namespace perception {
namespace {

// Runs recorded questions and off-topic sentences through the real recognizer and checks what
// comes out. ReadSample turns a file into samples and Hear decodes them with a recognizer borrowed
// from a pool shared by the whole suite. The question test carries on from there: the intent that
// was heard decides what the shared looker searches for, and AnswerText makes the sentence that
// must hold the expected fact. The off-topic test stops at the recognition, which must be a
// rejection.
std::vector<int16_t> ReadSample(const std::string& name) {
  std::ifstream in(std::string(ZORVIK_ENGINE_SAMPLES) + "/" + name + ".pcm", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped. A file that cannot be opened gives no bytes and so no samples,
  // which the size check in Hear reports.
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Samples are stored low byte first: F4 01 becomes 0x01F4, or 500. The casts to uint8_t keep a
    // byte of 0x80 or more from being sign-extended where char is signed; F4 would then fill the
    // upper bits and turn the 500 into -12.
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                  (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return pcm;
}

class EngineSamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RecognizerOptions options;
    // One decoder is enough because Hear runs one sample at a time and lets go of its recognizer
    // before it returns.
    options.pool_size = 1;
    ASSERT_TRUE(RecognizerPool::Create(options, &pool_).ok());
    ASSERT_TRUE(Looker::Create(LookerOptions(), &looker_).ok());
  }
  static void TearDownTestSuite() {
    pool_.reset();
    looker_.reset();
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. Failures are
  // recorded and the caller's loop goes on to the next sample.
  static Recognition Hear(const std::string& sample) {
    const std::vector<int16_t> pcm = ReadSample(sample);
    // 8000 samples are half a second at 16,000 a second; a missing or cut-off file fails here by
    // name instead of looking like a recognition error.
    EXPECT_GT(pcm.size(), 16000u / 2) << sample << ": no such sample";
    auto recognizer = pool_->Acquire();
    if (recognizer == nullptr) {
      ADD_FAILURE() << "no decoder";
      return Recognition();
    }
    return zorvik::testing::HearPcm(recognizer.get(), pcm);
  }

  static std::unique_ptr<RecognizerPool> pool_;
  static std::unique_ptr<Looker> looker_;
};
std::unique_ptr<RecognizerPool> EngineSamplesTest::pool_;
std::unique_ptr<Looker> EngineSamplesTest::looker_;

TEST_F(EngineSamplesTest, QuestionsFromOtherEnginesGiveTheIntentAndTheFact) {
  namespace zt = zorvik::testing;
  const RgbImage green = zt::SolidPicture(320, 240, {40, 160, 60});
  const RgbImage black = zt::SolidPicture(320, 240, {8, 8, 8});
  const RgbImage white = zt::SolidPicture(320, 240, {250, 250, 250});
  // Also serves a colours case, where the expected fact is "white".
  const RgbImage exit_sign = zt::TextPicture({"EMERGENCY EXIT"}, 640, 240, {240, 240, 240});
  const RgbImage footballer = zt::LoadFixture("footballer.jpg");
  ASSERT_TRUE(footballer.valid());
  const std::string said_before = "what colour is it";
  // The sample's name says its engine, voice and (if not clean) condition.
  const struct {
    const char* sample;
    // Null when the question needs no picture; the looker is then skipped.
    const RgbImage* picture;
    Intent intent;
    // Matched as a part of the answer, so it may be a full sentence or a single word.
    const char* fact;
    bool known_miss;
  } kCases[] = {
      {"flite-slt-colour", &green, Intent::kColours, "It is mostly green.", false},
      {"flite-slt-faces", &footballer, Intent::kFaces, "I see one face.", false},
      {"flite-slt-sign", &exit_sign, Intent::kText, "The text says EMERGENCY EXIT.", false},
      {"flite-rms-bright", &black, Intent::kBrightness, "It is dark.", false},
      {"flite-rms-describe", &green, Intent::kDescribe, "mostly green picture", false},
      {"flite-awb-people", &footballer, Intent::kFaces, "I see one face.", true},
      {"flite-slt-read-telephone", &exit_sign, Intent::kText, "EMERGENCY EXIT", false},
      {"flite-rms-colours-room", &exit_sign, Intent::kColours, "white", false},
      {"flite-slt-anybody-babble", &green, Intent::kFaces, "I see no faces.", true},
      {"festival-kal-colours", &green, Intent::kColours, "green", false},
      {"festival-kal-people", &green, Intent::kFaces, "I see no faces.", false},
      {"festival-kal-read", &green, Intent::kText, "I see no text.", false},
      {"festival-slt-bright", &white, Intent::kBrightness, "It is bright.", false},
      {"festival-slt-see", &footballer, Intent::kDescribe, "I see one face", false},
      {"festival-slt-said", nullptr, Intent::kWhatDidISay, "You said: what colour is it.", false},
      {"festival-kal-faces-telephone", &footballer, Intent::kFaces, "I see one face.", false},
      {"festival-slt-sign-room", &exit_sign, Intent::kText, "The text says EMERGENCY EXIT.",
       false},
      {"festival-kal-colour-babble", &green, Intent::kColours, "It is mostly green.", true},
  };
  for (const auto& c : kCases) {
    const Recognition heard = Hear(c.sample);
    Seen seen;
    // Rejected speech gets no look either, and its Seen stays as constructed.
    if (c.picture != nullptr && !heard.rejected) {
      // The look follows the intent that was heard, not the expected one, so a misheard question
      // is answered as that other question and its answer shows up in the failure message.
      ASSERT_TRUE(looker_->LookAtImage(*c.picture, LookForIntent(heard.intent), &seen).ok());
    }
    const std::string answer = AnswerText(heard.intent, said_before, true, seen);
    // Used only to report known misses. The other cases check the same three conditions one by one
    // below, so that a failure shows which of them broke.
    const bool right = heard.intent == c.intent && !heard.rejected &&
                       answer.find(c.fact) != std::string::npos;
    const std::string what = std::string(c.sample) + " -> \"" + heard.best_path + "\"" +
                             (heard.rejected ? " (rejected)" : "") + ": " + answer;
    // Neither outcome fails the test, but the sample has already been through Hear, so a missing
    // file or a busy decoder still does.
    if (c.known_miss) {
      std::printf("known miss %s: %s\n", right ? "now right" : "still wrong", what.c_str());
      continue;
    }
    EXPECT_EQ(heard.intent, c.intent) << what;
    EXPECT_FALSE(heard.rejected) << what;
    EXPECT_NE(answer.find(c.fact), std::string::npos) << what;
  }
}

TEST_F(EngineSamplesTest, OffTopicSpeechFromEveryEngineIsRejected) {
  const struct {
    const char* sample;
    bool known_miss;
  } kCases[] = {
      {"flite-slt-off-lights", false},          {"flite-rms-off-weather", false},
      {"flite-awb-off-keys", false},            {"flite-slt-off-alarm-telephone", false},
      {"flite-rms-off-joke-room", false},       {"festival-kal-off-music", false},
      {"festival-slt-off-name", false},         {"festival-slt-off-station", false},
      {"festival-kal-off-door-room", false},    {"festival-slt-off-coffee-babble", false},
  };
  for (const auto& c : kCases) {
    const Recognition heard = Hear(c.sample);
    const bool right = heard.rejected && heard.intent == Intent::kRejected &&
                       heard.transcript.empty();
    // The fit values go into the message so that a sentence wrongly accepted shows how well its
    // worst word and its whole path matched.
    const std::string what = std::string(c.sample) + " -> \"" + heard.best_path + "\" (fit " +
                             std::to_string(heard.worst_word_fit) + " worst word, " +
                             std::to_string(heard.path_fit) + " path)";
    if (c.known_miss) {
      std::printf("known miss %s: %s\n", right ? "now right" : "still wrong", what.c_str());
      continue;
    }
    // The flag, the intent and the transcript are separate fields that must agree: the question
    // test above skips the look on the flag but picks the answer by the intent.
    EXPECT_TRUE(heard.rejected) << what;
    EXPECT_EQ(heard.intent, Intent::kRejected) << what;
    EXPECT_TRUE(heard.transcript.empty()) << what;
  }
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
