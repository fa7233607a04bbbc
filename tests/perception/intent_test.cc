// The question grammar's words and the transcript-to-intent mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "perception/grammar.h"
#include "perception/intent.h"
#include "perception/question_shape.h"

namespace zorvik {
namespace perception {
namespace {

constexpr char kFullDictionary[] = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

TEST(IntentTest, TranscriptsOfEveryQuestionKind) {
  const struct {
    const char* transcript;
    Intent intent;
  } kCases[] = {
      {"what do you see", Intent::kDescribe},
      {"what do you see in this picture", Intent::kDescribe},
      {"describe the picture", Intent::kDescribe},
      {"what is in front of me", Intent::kDescribe},
      {"what colour is it", Intent::kColours},
      {"what color is it", Intent::kColours},
      {"what colours do you see", Intent::kColours},  // "see" must not make it describe
      {"is it bright or dark", Intent::kBrightness},
      {"how many faces do you see", Intent::kFaces},
      {"how many people are there", Intent::kFaces},
      {"is there anybody", Intent::kFaces},
      {"read the text for me", Intent::kText},
      {"what does it say", Intent::kText},
      {"what did i say", Intent::kWhatDidISay},  // not "what does it say"
      {"What Did I  Just Say", Intent::kWhatDidISay},
      {"", Intent::kRejected},
      {"what time is it", Intent::kRejected},          // a word outside the questions
      {"what is", Intent::kRejected},                  // question words, no question
      {"what colour is it today", Intent::kRejected},  // a question and more
      {"_what _colour _is _it", Intent::kRejected},    // the off-topic loop's words
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IntentOfTranscript(c.transcript), c.intent) << "\"" << c.transcript << "\"";
  }
}

TEST(GrammarTest, GrammarHoldsEveryQuestionRule) {
  const std::string grammar = QuestionGrammar(false);
  EXPECT_EQ(grammar.rfind("#JSGF V1.0;", 0), 0u);
  EXPECT_NE(grammar.find("public <utterance> = <question>;"), std::string::npos);
  EXPECT_EQ(grammar.find("<other>"), std::string::npos);
  for (const char* rule : {"<describe>", "<colours>", "<brightness>", "<faces>", "<text>",
                           "<said>"}) {
    EXPECT_NE(grammar.find(std::string(rule) + " ="), std::string::npos) << rule;
  }
  const auto words = QuestionWords();
  for (const char* w : {"colour", "color", "anybody", "front", "say", "i"}) {
    EXPECT_TRUE(std::binary_search(words.begin(), words.end(), w)) << w;
  }
}

TEST(GrammarTest, OffTopicLoopSitsBesideTheQuestions) {
  const std::string grammar = QuestionGrammar(true);
  EXPECT_NE(grammar.find("public <utterance> = <question> | <other>;"), std::string::npos);
  EXPECT_NE(grammar.find(" _time |"), std::string::npos);
  // The cost per loop word sits on every word.
  const std::string weighted = QuestionGrammar(true, 0.001);
  EXPECT_NE(weighted.find("<other_word> = /0.001/ _a | /0.001/ _about |"), std::string::npos);
  EXPECT_EQ(weighted.find("| _"), std::string::npos);  // none left unweighted

  // The loop lacks every word that decides an intent: a question must not
  // fit it as well as its own path. Function words it shares are fine.
  const auto other = OtherWords();
  EXPECT_GT(other.size(), 300u);
  for (const char* topic : {"see", "describe", "picture", "image", "photo", "scene", "front",
                            "colour", "color", "colours", "colors", "bright", "dark", "light",
                            "faces", "face", "people", "anybody", "anyone", "somebody",
                            "someone", "read", "text", "sign", "say"}) {
    EXPECT_FALSE(std::binary_search(other.begin(), other.end(), topic)) << topic;
  }
  for (const char* shared : {"what", "is", "it", "how", "many", "you"}) {
    EXPECT_TRUE(std::binary_search(other.begin(), other.end(), shared)) << shared;
  }
  EXPECT_TRUE(IsOtherWord("_time"));
  EXPECT_FALSE(IsOtherWord("time"));
  EXPECT_FALSE(IsOtherWord(""));
}

TEST(GrammarTest, LoopOfGivenEntries) {
  // An empty list is the questions alone; the phones make a loop like the
  // words', each phone a pseudo-word under the mark.
  EXPECT_EQ(QuestionGrammar(std::vector<std::string>(), 1.0), QuestionGrammar(false));
  EXPECT_EQ(QuestionGrammar(OtherWords(), 1e-17), QuestionGrammar(true, 1e-17));
  const std::string phones = QuestionGrammar(OtherPhones(), 1e-6);
  EXPECT_NE(phones.find("<other_word> = /1e-06/ _aa | /1e-06/ _ae |"), std::string::npos);
  EXPECT_NE(phones.find("| /1e-06/ _zh;"), std::string::npos);
  // Voiceless phones, which noise fits, are left out.
  const auto phone_list = OtherPhones();
  EXPECT_EQ(phone_list.size(), 31u);
  for (const char* voiceless : {"f", "hh", "k", "p", "s", "sh", "t", "th"}) {
    EXPECT_FALSE(std::binary_search(phone_list.begin(), phone_list.end(), voiceless)) << voiceless;
  }

  const std::string dict = PhoneLoopDictionary();
  EXPECT_EQ(dict.rfind("_aa AA\n", 0), 0u);
  EXPECT_NE(dict.find("\n_zh ZH\n"), std::string::npos);
  EXPECT_EQ(std::count(dict.begin(), dict.end(), '\n'), 31);
}

TEST(GrammarTest, DictionaryKeepsOnlyQuestionWordsAndTheirVariants) {
  std::string dict;
  ASSERT_TRUE(MakeQuestionDictionary(kFullDictionary, false, &dict).ok());
  EXPECT_NE(dict.find("\ncolor(2) K AO L ER\n"), std::string::npos);
  EXPECT_EQ(dict.find("\ntime "), std::string::npos);
  EXPECT_EQ(dict.find("_"), std::string::npos);
  EXPECT_LT(dict.size(), 8000u);  // a few hundred words of 134k

  // With the loop: its words again under the mark, variants included; a
  // word in both lists is there twice.
  ASSERT_TRUE(MakeQuestionDictionary(kFullDictionary, true, &dict).ok());
  EXPECT_NE(dict.find("\n_time T AY M\n"), std::string::npos);
  EXPECT_EQ(dict.find("\ntime "), std::string::npos);
  EXPECT_NE(dict.find("\nwhat "), std::string::npos);
  EXPECT_NE(dict.find("\n_what "), std::string::npos);
  EXPECT_NE(dict.find("\n_the(2) "), std::string::npos);
  EXPECT_EQ(dict.find("\n_colour "), std::string::npos);

  // A loop of its own words: only those are marked.
  ASSERT_TRUE(
      MakeQuestionDictionary(kFullDictionary, std::vector<std::string>{"time", "weather"}, &dict)
          .ok());
  EXPECT_NE(dict.find("\n_time T AY M\n"), std::string::npos);
  EXPECT_EQ(dict.find("\n_what "), std::string::npos);
  EXPECT_EQ(MakeQuestionDictionary(kFullDictionary, std::vector<std::string>{"zzqx"}, &dict).code(),
            Status::kNotFound);
}

TEST(GrammarTest, DictionaryErrors) {
  std::string dict;
  Status status = MakeQuestionDictionary("/nonexistent/words.dict", true, &dict);
  EXPECT_EQ(status.code(), Status::kNotFound);

  // A dictionary that lacks most question words is refused by name.
  const std::string path = ::testing::TempDir() + "perception_small.dict";
  std::ofstream(path) << "what W AH T\nsee S IY\n";
  status = MakeQuestionDictionary(path, false, &dict);
  EXPECT_EQ(status.code(), Status::kNotFound);
  EXPECT_NE(status.message().find("no pronunciation for"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace perception
}  // namespace zorvik

namespace zorvik {
namespace perception {
namespace {

// Whether a turn may end early depends on these shapes: a whole question
// that a longer one extends must not be taken as closed.
TEST(QuestionShapeTest, HypothesesAgainstTheGrammar) {
  const struct {
    const char* words;
    QuestionShape shape;
  } kCases[] = {
      {"what colour is it", QuestionShape::kWholeClosed},
      {"is it bright or dark", QuestionShape::kWholeClosed},
      {"what do you see in this picture", QuestionShape::kWholeClosed},
      {"<sil> What Did I  Just Say <sil>", QuestionShape::kWholeClosed},  // fillers, case
      {"could you describe the scene for me", QuestionShape::kWholeClosed},
      {"what do you see", QuestionShape::kWholeOpen},  // ... in this picture
      {"is it bright", QuestionShape::kWholeOpen},     // ... or dark
      {"is there anybody", QuestionShape::kWholeOpen},  // ... there
      {"read the text", QuestionShape::kWholeOpen},     // ... for me
      {"what did i", QuestionShape::kUnfinished},
      {"how many faces", QuestionShape::kUnfinished},
      {"what do you see in", QuestionShape::kUnfinished},
      {"", QuestionShape::kNone},
      {"_turn _on _the _lights", QuestionShape::kNone},  // the off-topic loop
      {"what colour is it today", QuestionShape::kNone},
      {"see", QuestionShape::kNone},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(QuestionShapeName(ShapeOfWords(c.words)), QuestionShapeName(c.shape))
        << "\"" << c.words << "\"";
  }
}

// The sentences the shapes are judged against are the grammar's: every one
// has only grammar words and maps to an intent.
TEST(QuestionShapeTest, EverySentenceOfTheGrammarIsAQuestion) {
  const std::vector<std::string> sentences = QuestionSentences();
  EXPECT_GT(sentences.size(), 100u);
  for (const std::string& sentence : sentences) {
    EXPECT_NE(IntentOfTranscript(sentence), Intent::kRejected) << sentence;
    EXPECT_NE(ShapeOfWords(sentence), QuestionShape::kNone) << sentence;
  }
}

// A whole question ends its turn at the short pause and the words that
// would make it longer are let go: that loses nothing only while every
// longer question asks what the shorter one asks.
TEST(QuestionShapeTest, ALongerQuestionAsksWhatItsWholeStartAsks) {
  const std::vector<std::string> sentences = QuestionSentences();
  int open = 0;
  for (const std::string& shorter : sentences) {
    if (ShapeOfWords(shorter) != QuestionShape::kWholeOpen) continue;
    ++open;
    for (const std::string& longer : sentences) {
      if (longer.compare(0, shorter.size() + 1, shorter + " ") != 0) continue;
      EXPECT_EQ(IntentName(IntentOfTranscript(longer)), IntentName(IntentOfTranscript(shorter)))
          << "\"" << shorter << "\" ... \"" << longer << "\"";
    }
  }
  EXPECT_GT(open, 0);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
