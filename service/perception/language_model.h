// The questions as a word bigram model, for the decoder's n-gram search: the
// questions' smallest word graph (each of its words a token of its own,
// reached only from the tokens that may come before it, so that the model's
// paths are whole questions),
// and beside it the everyday words of the off-topic loop (marked, as in the
// grammar), which any word may lead to at a cost. The search's tree of words
// shares their first phones, so the everyday words cost far less than in a
// grammar's flat loop.
#ifndef ZORVIK_PERCEPTION_LANGUAGE_MODEL_H_
#define ZORVIK_PERCEPTION_LANGUAGE_MODEL_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zorvik {
namespace perception {

// Between a word and its node's number in a token: "what@3".
constexpr char kTokenMark = '@';

struct QuestionModel {
  std::string arpa;        // the model in ARPA text form
  std::string dictionary;  // the tokens' pronunciations, to add to the words'
  // The questions' word graph by token: the tokens that may follow each
  // ("" before the first word), and the tokens a whole question may end on.
  std::map<std::string, std::set<std::string>> next;
  std::set<std::string> ends;
};

// `question_dictionary`: the question words' lines (MakeQuestionDictionary).
// Leaving a question's words for the loop's, or ending it early, takes
// `leave_mass` (0..1) of the probability.
QuestionModel MakeQuestionModel(const std::string& question_dictionary,
                                const std::vector<std::string>& other_words, double leave_mass);

// A result word without its token number ("what@3" -> "what").
std::string ModelWord(const std::string& token);
bool IsModelToken(const std::string& word);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_LANGUAGE_MODEL_H_
