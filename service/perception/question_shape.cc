// Question shapes against the grammar's whole sentences; see question_shape.h.
#include "perception/question_shape.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "perception/grammar.h"

namespace zorvik {
namespace perception {
namespace {

// Lower-cases the words and joins them with single spaces, so "<sil> What  DO" becomes "what do".
// Input of fillers alone gives an empty string.
std::string Normalize(const std::string& words) {
  std::istringstream in(words);
  std::string word, out;
  while (in >> word) {
    if (word[0] == '<' || word[0] == '[') continue;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

}  // namespace

const char* QuestionShapeName(QuestionShape shape) {
  switch (shape) {
    case QuestionShape::kNone: return "none";
    case QuestionShape::kUnfinished: return "unfinished";
    case QuestionShape::kWholeOpen: return "whole-open";
    case QuestionShape::kWholeClosed: return "whole-closed";
  }
  return "none";
}

QuestionShape ShapeOfWords(const std::string& words) {
  // Built once, on the first call; later calls only read it, which lets threads share it without a
  // lock.
  static const std::vector<std::string> kSentences = QuestionSentences();
  const std::string heard = Normalize(words);
  if (heard.empty()) return QuestionShape::kNone;
  // Sorted: the sentence itself, then those it begins (heard + " ..."), come first.
  auto it = std::lower_bound(kSentences.begin(), kSentences.end(), heard);
  const bool whole = it != kSentences.end() && *it == heard;
  if (whole) ++it;
  // The space makes the match end at a word boundary: "what do you see" is not continued by "what
  // do you seek".
  const std::string longer = heard + " ";
  // One look is enough: in sorted order any longer sentence would stand right here, after the
  // whole one if that was found.
  const bool goes_on = it != kSentences.end() && it->compare(0, longer.size(), longer) == 0;
  if (whole) return goes_on ? QuestionShape::kWholeOpen : QuestionShape::kWholeClosed;
  return goes_on ? QuestionShape::kUnfinished : QuestionShape::kNone;
}

}  // namespace perception
}  // namespace zorvik
