// The question grammar's words and the transcript-to-intent mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "perception/grammar.h"
#include "perception/intent.h"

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
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IntentOfTranscript(c.transcript), c.intent) << "\"" << c.transcript << "\"";
  }
}

TEST(GrammarTest, GrammarHoldsEveryQuestionRule) {
  const std::string grammar = QuestionGrammar();
  EXPECT_EQ(grammar.rfind("#JSGF V1.0;", 0), 0u);
  EXPECT_NE(grammar.find("public <utterance> = <question>;"), std::string::npos);
  for (const char* rule : {"<describe>", "<colours>", "<brightness>", "<faces>", "<text>",
                           "<said>"}) {
    EXPECT_NE(grammar.find(std::string(rule) + " ="), std::string::npos) << rule;
  }
  const auto words = QuestionWords();
  for (const char* w : {"colour", "color", "anybody", "front", "say", "i"}) {
    EXPECT_TRUE(std::binary_search(words.begin(), words.end(), w)) << w;
  }
}

TEST(GrammarTest, DictionaryKeepsOnlyQuestionWordsAndTheirVariants) {
  std::string dict;
  ASSERT_TRUE(MakeQuestionDictionary(kFullDictionary, &dict).ok());
  EXPECT_NE(dict.find("\ncolor(2) K AO L ER\n"), std::string::npos);
  EXPECT_EQ(dict.find("\ntime "), std::string::npos);
  EXPECT_LT(dict.size(), 8000u);  // a few hundred words of 134k
}

TEST(GrammarTest, DictionaryErrors) {
  std::string dict;
  Status status = MakeQuestionDictionary("/nonexistent/words.dict", &dict);
  EXPECT_EQ(status.code(), Status::kNotFound);

  // A dictionary that lacks most question words is refused by name.
  const std::string path = ::testing::TempDir() + "perception_small.dict";
  std::ofstream(path) << "what W AH T\nsee S IY\n";
  status = MakeQuestionDictionary(path, &dict);
  EXPECT_EQ(status.code(), Status::kNotFound);
  EXPECT_NE(status.message().find("no pronunciation for"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
