// The questions' word graph: its paths are the grammar's whole questions,
// no more and no fewer, however its states are shared.
#include "perception/language_model.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "perception/grammar.h"

namespace zorvik {
namespace perception {
namespace {

bool Accepts(const QuestionModel& model, const std::string& sentence) {
  std::string at;
  std::istringstream in(sentence);
  for (std::string word; in >> word;) {
    const auto next = model.next.find(at);
    if (next == model.next.end()) return false;
    std::string found;
    for (const std::string& token : next->second) {
      if (ModelWord(token) == word) found = token;
    }
    if (found.empty()) return false;
    at = found;
  }
  return model.ends.count(at) != 0;
}

// Whole questions from `at` on: sharing states must not make new ones.
size_t Paths(const QuestionModel& model, const std::string& at,
             std::map<std::string, size_t>* memo) {
  const auto known = memo->find(at);
  if (known != memo->end()) return known->second;
  size_t paths = model.ends.count(at);
  const auto next = model.next.find(at);
  if (next != model.next.end()) {
    for (const std::string& token : next->second) paths += Paths(model, token, memo);
  }
  return (*memo)[at] = paths;
}

TEST(QuestionModelTest, TheGraphHoldsEveryWholeQuestionAndNothingElse) {
  const QuestionModel model = MakeQuestionModel("", {"time"}, 0.1);
  const std::vector<std::string> sentences = QuestionSentences();
  for (const std::string& sentence : sentences) EXPECT_TRUE(Accepts(model, sentence)) << sentence;
  std::map<std::string, size_t> memo;
  EXPECT_EQ(Paths(model, "", &memo), sentences.size());
  for (const char* other : {"what do you see in", "what colour is this picture image",
                            "how many faces", "read the text for me please", "what time is it"}) {
    EXPECT_FALSE(Accepts(model, other)) << other;
  }
  // Shared: far fewer tokens than the questions have words.
  EXPECT_LT(model.next.size(), 600u);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
