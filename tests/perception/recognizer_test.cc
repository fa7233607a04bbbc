// Listening end to end: spoken questions (made with the service's own speech
// synthesis) through the recognizer, the looker and the answer text.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "answer/answer_text.h"
#include "perception/grammar.h"
#include "perception/looker.h"
#include "perception/recognizer.h"
#include "media/resampler.h"
#include "answer/speech_synth.h"
#include "test_pictures.h"

namespace zorvik {
namespace perception {
namespace {

constexpr size_t kChunk = 320;  // 20 ms

// 16 kHz speech with the margins an endpointer leaves around it.
const std::vector<int16_t>& Spoken(const std::string& text) {
  static std::map<std::string, std::vector<int16_t>> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  SpeechPcm speech;
  std::vector<int16_t> pcm;
  EXPECT_TRUE(SynthesizeSpeech(text, &speech).ok());
  EXPECT_TRUE(ResamplePcm(speech.samples, speech.sample_rate, kRecognizerSampleRate, &pcm).ok());
  pcm.insert(pcm.begin(), 1600, 0);
  pcm.insert(pcm.end(), 4800, 0);
  return cache[text] = pcm;
}

class RecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RecognizerOptions options;
    options.pool_size = 2;
    options.warm_up = Spoken("what do you see in this picture");
    ASSERT_TRUE(RecognizerPool::Create(options, &pool_).ok());
    ASSERT_TRUE(Looker::Create(LookerOptions(), &looker_).ok());
  }
  static void TearDownTestSuite() {
    pool_.reset();
    looker_.reset();
  }

  static Recognition Hear(Recognizer* r, const std::string& text) {
    const std::vector<int16_t>& pcm = Spoken(text);
    EXPECT_TRUE(r->Start().ok());
    for (size_t at = 0; at < pcm.size(); at += kChunk) {
      EXPECT_TRUE(r->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at)).ok());
    }
    Recognition result;
    EXPECT_TRUE(r->Finish(&result).ok());
    return result;
  }

  static std::unique_ptr<RecognizerPool> pool_;
  static std::unique_ptr<Looker> looker_;
};
std::unique_ptr<RecognizerPool> RecognizerTest::pool_;
std::unique_ptr<Looker> RecognizerTest::looker_;

TEST_F(RecognizerTest, QuestionAndPictureGiveTheIntentAndTheFact) {
  namespace zt = zorvik::testing;
  const RgbImage green = zt::SolidPicture(320, 240, {40, 160, 60});
  const RgbImage black = zt::SolidPicture(320, 240, {8, 8, 8});
  const RgbImage white = zt::SolidPicture(320, 240, {250, 250, 250});
  const RgbImage exit_sign = zt::TextPicture({"EMERGENCY EXIT"}, 640, 240, {240, 240, 240});
  const RgbImage footballer = zt::LoadFixture("footballer.jpg");
  ASSERT_TRUE(footballer.valid());
  const struct {
    const char* question;
    const RgbImage* picture;
    Intent intent;
    const char* fact;
  } kCases[] = {
      {"what colour is it", &green, Intent::kColours, "It is mostly green."},
      {"what colours do you see", &exit_sign, Intent::kColours, "white"},
      {"is it bright or dark", &black, Intent::kBrightness, "It is dark."},
      {"is it bright or dark", &white, Intent::kBrightness, "It is bright."},
      {"how many faces do you see", &footballer, Intent::kFaces, "I see one face."},
      {"how many people are there", &green, Intent::kFaces, "I see no faces."},
      {"is there anybody", &footballer, Intent::kFaces, "one face"},
      {"read the text for me", &exit_sign, Intent::kText, "The text says EMERGENCY EXIT."},
      {"what does the sign say", &green, Intent::kText, "I see no text."},
      {"describe the picture", &exit_sign, Intent::kDescribe, "the text EMERGENCY EXIT"},
      {"what do you see", &footballer, Intent::kDescribe, "I see one face"},
      {"what is in front of me", &green, Intent::kDescribe, "mostly green picture"},
      {"what did I just say", nullptr, Intent::kWhatDidISay, "You said: what is in front of me."},
  };
  auto recognizer = pool_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  std::string said_before;
  for (const auto& c : kCases) {
    const Recognition heard = Hear(recognizer.get(), c.question);
    EXPECT_EQ(heard.intent, c.intent) << c.question << " -> \"" << heard.transcript << "\"";
    EXPECT_FALSE(heard.rejected) << c.question;
    Seen seen;
    if (c.picture != nullptr) {
      ASSERT_TRUE(looker_->LookAtImage(*c.picture, LookForIntent(heard.intent), &seen).ok());
    }
    const std::string answer = AnswerText(heard.intent, said_before, true, seen);
    EXPECT_NE(answer.find(c.fact), std::string::npos) << c.question << " -> " << answer;
    said_before = heard.transcript;
  }
}

TEST_F(RecognizerTest, OffTopicSpeechIsRejectedAndNeverShowsAsAPartial) {
  auto recognizer = pool_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  // Several share words and form with the questions ("what ... is it",
  // "how many ... are", "is there any ...").
  for (const char* text :
       {"what is the weather like", "what day is it today", "how old are you",
        "tell me a joke", "who are you", "what is your name",
        "how many days are in a week", "set an alarm for seven", "is there any coffee left",
        "turn on the lights in the kitchen", "play some music please",
        "where is the nearest station", "open the door please"}) {
    const std::vector<int16_t>& pcm = Spoken(text);
    ASSERT_TRUE(recognizer->Start().ok());
    for (size_t at = 0; at < pcm.size(); at += kChunk) {
      ASSERT_TRUE(recognizer->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at)).ok());
      // Partials are question words or nothing, never the loop's.
      const std::string partial = recognizer->Partial();
      EXPECT_EQ(partial.find(kOtherMark), std::string::npos) << text << ": " << partial;
    }
    Recognition heard;
    ASSERT_TRUE(recognizer->Finish(&heard).ok());
    EXPECT_TRUE(heard.rejected) << text << " -> \"" << heard.best_path << "\" (fit "
                                << heard.worst_word_fit << " worst word, " << heard.path_fit
                                << " path)";
    EXPECT_EQ(heard.intent, Intent::kRejected) << text;
    EXPECT_TRUE(heard.transcript.empty()) << text;
  }
  // Silence alone is no question either.
  const std::vector<int16_t> silence(16000, 0);
  ASSERT_TRUE(recognizer->Start().ok());
  ASSERT_TRUE(recognizer->Feed(silence.data(), silence.size()).ok());
  Recognition heard;
  ASSERT_TRUE(recognizer->Finish(&heard).ok());
  EXPECT_TRUE(heard.rejected);
}

// Near misses the off-topic rule still takes for questions in this voice
// ("what time is it" heard as "what color is it", "is it raining" as "is it
// bright"); bench_perception counts
// them over voices, speeds and noise. Run with
// --gtest_also_run_disabled_tests.
TEST_F(RecognizerTest, DISABLED_NearMissesAreRejected) {
  auto recognizer = pool_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  for (const char* text : {"what time is it", "is it raining"}) {
    EXPECT_TRUE(Hear(recognizer.get(), text).rejected) << text;
  }
}

TEST_F(RecognizerTest, PartialHypothesesGrowWhileFeedingThenTheFinalOne) {
  auto recognizer = pool_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  const std::string question = "how many faces do you see";
  const std::vector<int16_t>& pcm = Spoken(question);
  ASSERT_TRUE(recognizer->Start().ok());
  EXPECT_EQ(recognizer->Partial(), "");
  std::vector<std::string> partials;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    ASSERT_TRUE(recognizer->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at)).ok());
    const std::string partial = recognizer->Partial();
    if (!partial.empty() && (partials.empty() || partials.back() != partial)) {
      partials.push_back(partial);
    }
  }
  Recognition final_result;
  ASSERT_TRUE(recognizer->Finish(&final_result).ok());
  EXPECT_EQ(final_result.transcript, question);
  EXPECT_NEAR(final_result.seconds, pcm.size() / 16000.0, 1e-9);
  // Words were known before the end: early partials may guess wrong, but
  // one of them already holds the beginning of the question.
  ASSERT_FALSE(partials.empty());
  EXPECT_TRUE(std::any_of(partials.begin(), partials.end(), [&](const std::string& p) {
    return p.rfind("how many", 0) == 0 && p.size() < question.size();
  })) << ::testing::PrintToString(partials);
  EXPECT_EQ(recognizer->Partial(), "");  // no utterance open any more
}

TEST_F(RecognizerTest, CallsOutOfOrderAndOverlongUtterancesAreErrors) {
  auto recognizer = pool_->Acquire();
  ASSERT_NE(recognizer, nullptr);
  const int16_t sample = 0;
  Recognition result;
  EXPECT_EQ(recognizer->Feed(&sample, 1).code(), Status::kInvalidArgument);
  EXPECT_EQ(recognizer->Finish(&result).code(), Status::kInvalidArgument);
  ASSERT_TRUE(recognizer->Start().ok());
  EXPECT_EQ(recognizer->Feed(nullptr, 10).code(), Status::kInvalidArgument);
  const std::vector<int16_t> second(kRecognizerSampleRate, 0);
  for (size_t fed = 0; fed < kMaxUtteranceSamples; fed += second.size()) {
    ASSERT_TRUE(recognizer->Feed(second.data(), second.size()).ok());
  }
  EXPECT_EQ(recognizer->Feed(&sample, 1).code(), Status::kInvalidArgument);
  ASSERT_TRUE(recognizer->Finish(&result).ok());
  EXPECT_EQ(recognizer->Finish(&result).code(), Status::kInvalidArgument);
  // The decoder takes a new utterance after an overlong one. (Its feature
  // normalization carries over from 30 s of silence, so what it makes of
  // the next one is not asserted here.)
  ASSERT_TRUE(recognizer->Start().ok());
  ASSERT_TRUE(recognizer->Feed(Spoken("what colour is it").data(), 1600).ok());
  EXPECT_TRUE(recognizer->Finish(&result).ok());
}

TEST_F(RecognizerTest, TwoSessionsDecodeAtOnce) {
  const struct {
    const char* question;
    Intent intent;
  } kSessions[] = {{"read the text for me", Intent::kText},
                   {"is it bright or dark", Intent::kBrightness}};
  std::vector<std::thread> threads;
  Intent got[2] = {Intent::kRejected, Intent::kRejected};
  for (const auto& s : kSessions) Spoken(s.question);  // the cache is not thread-safe
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto recognizer = pool_->Acquire();
      if (recognizer == nullptr) return;
      for (int round = 0; round < 2; ++round) {
        got[i] = Hear(recognizer.get(), kSessions[i].question).intent;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0], kSessions[0].intent);
  EXPECT_EQ(got[1], kSessions[1].intent);
}

// The network cuts audio anywhere, and joins chunks that queue behind a
// slow write: two decoders in the same state, fed the same speech in 20 ms
// chunks and in ragged pieces, hear exactly the same, utterance after
// utterance.
TEST(RecognizerChunkingTest, TheResultDependsOnTheAudioNotOnHowItArrived) {
  RecognizerOptions options;
  options.pool_size = 1;
  options.warm_up = Spoken("what do you see in this picture");
  std::unique_ptr<RecognizerPool> steady_pool, ragged_pool;
  ASSERT_TRUE(RecognizerPool::Create(options, &steady_pool).ok());
  ASSERT_TRUE(RecognizerPool::Create(options, &ragged_pool).ok());
  auto steady = steady_pool->Acquire();
  auto ragged = ragged_pool->Acquire();
  const size_t kPieces[] = {1, 4000, 77, 320, 1599, 3, 2048, 9600};
  for (const char* text : {"how many faces do you see", "turn on the lights in the kitchen",
                           "what colour is it"}) {
    SCOPED_TRACE(text);
    const std::vector<int16_t>& pcm = Spoken(text);
    ASSERT_TRUE(steady->Start().ok());
    ASSERT_TRUE(ragged->Start().ok());
    size_t piece = 0;
    for (size_t at = 0; at < pcm.size();) {
      const size_t n = std::min(kPieces[piece++ % std::size(kPieces)], pcm.size() - at);
      ASSERT_TRUE(ragged->Feed(pcm.data() + at, n).ok());
      at += n;
    }
    for (size_t at = 0; at < pcm.size(); at += kChunk) {
      ASSERT_TRUE(steady->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at)).ok());
    }
    Recognition a, b;
    ASSERT_TRUE(steady->Finish(&a).ok());
    ASSERT_TRUE(ragged->Finish(&b).ok());
    EXPECT_EQ(a.best_path, b.best_path);
    EXPECT_EQ(a.path_score, b.path_score);
    EXPECT_NE(a.path_score, 0);
  }
}

// The fit limits reject a question the grammar took, by its own figures:
// a limit just under them keeps it, one just over rejects it.
TEST(RecognizerFitTest, QuestionIsKeptOrRejectedByItsFit) {
  RecognizerOptions options;
  options.pool_size = 1;
  options.warm_up = Spoken("what do you see in this picture");
  const std::vector<int16_t>& pcm = Spoken("how many faces do you see");
  auto hear = [&](double min_word_fit, double min_path_fit) {
    options.min_word_fit = min_word_fit;
    options.min_path_fit = min_path_fit;
    std::unique_ptr<RecognizerPool> pool;
    EXPECT_TRUE(RecognizerPool::Create(options, &pool).ok());
    Recognition heard;
    if (pool == nullptr) return heard;
    auto r = pool->Acquire();
    EXPECT_TRUE(r->Start().ok());
    EXPECT_TRUE(r->Feed(pcm.data(), pcm.size()).ok());
    EXPECT_TRUE(r->Finish(&heard).ok());
    return heard;
  };
  const Recognition free = hear(-1e30, -1e30);
  ASSERT_EQ(free.intent, Intent::kFaces);
  // Scores against the best state of each frame: never above it, and the
  // worst word no better than all words together.
  EXPECT_LT(free.path_fit, 0);
  EXPECT_LE(free.worst_word_fit, free.path_fit);
  EXPECT_GT(free.longest_phone, 0);

  EXPECT_EQ(hear(free.worst_word_fit - 1, free.path_fit - 1).intent, Intent::kFaces);
  for (const auto& [word, path] : {std::pair<double, double>{free.worst_word_fit + 1, -1e30},
                                   std::pair<double, double>{-1e30, free.path_fit + 1}}) {
    const Recognition heard = hear(word, path);
    EXPECT_TRUE(heard.rejected);
    EXPECT_TRUE(heard.transcript.empty());
    EXPECT_EQ(heard.best_path, free.best_path);  // still there for the log
  }
}

TEST(RecognizerPoolTest, AcquireFailsWhenAllDecodersAreLentAndHandlesOutliveThePool) {
  RecognizerOptions options;
  options.pool_size = 1;
  std::unique_ptr<RecognizerPool> pool;
  ASSERT_TRUE(RecognizerPool::Create(options, &pool).ok());
  auto first = pool->Acquire();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool->Acquire(), nullptr);
  EXPECT_EQ(pool->in_use(), 1);
  first.reset();
  EXPECT_EQ(pool->in_use(), 0);
  auto again = pool->Acquire();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->Start().ok());
  pool.reset();  // the open utterance and its decoder stay valid
  const std::vector<int16_t> silence(1600, 0);
  EXPECT_TRUE(again->Feed(silence.data(), silence.size()).ok());
}

TEST(RecognizerPoolTest, DecoderFlagsReplaceTheDefaultsOrAddToThem) {
  // The library refuses a flag given twice: one of the defaults must be
  // replaced, not repeated.
  RecognizerOptions options;
  options.pool_size = 1;
  options.decoder_flags = {"-wbeam", "1e-40", "-pip", "0.9"};
  std::unique_ptr<RecognizerPool> pool;
  EXPECT_TRUE(RecognizerPool::Create(options, &pool).ok());
  EXPECT_NE(pool, nullptr);
}

TEST(RecognizerPoolTest, BadOptionsAreRefused) {
  std::unique_ptr<RecognizerPool> pool;
  RecognizerOptions options;
  options.pool_size = 0;
  EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kInvalidArgument);
  options = RecognizerOptions();
  options.acoustic_model = "/nonexistent/model";
  EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kNotFound);
  options = RecognizerOptions();
  options.dictionary = "/nonexistent/words.dict";
  EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kNotFound);
  options = RecognizerOptions();
  options.other_word_weight = 0;
  EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kInvalidArgument);
  for (int floor : {-1, 5000}) {
    options = RecognizerOptions();
    options.noise_floor = floor;
    EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kInvalidArgument);
  }
  // A flag the decoder does not know, or one without its value.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-no-such-flag", "1"}, std::vector<std::string>{"-beam"}}) {
    options = RecognizerOptions();
    options.decoder_flags = flags;
    EXPECT_FALSE(RecognizerPool::Create(options, &pool).ok());
  }
  options = RecognizerOptions();
  options.phone_loop = true;
  options.phone_model = "/nonexistent/phone.lm.bin";
  EXPECT_EQ(RecognizerPool::Create(options, &pool).code(), Status::kNotFound);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
