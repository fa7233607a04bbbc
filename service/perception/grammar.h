// The spoken questions as a JSGF grammar, and the decoder dictionary cut down
// to the grammar's words.
#ifndef ZORVIK_PERCEPTION_GRAMMAR_H_
#define ZORVIK_PERCEPTION_GRAMMAR_H_

#include <string>
#include <vector>

#include "status.h"

namespace zorvik {
namespace perception {

// Words of the off-topic loop carry this mark in the grammar, the decoder's
// dictionary and its results: "_time".
constexpr char kOtherMark = '_';

// The questions as a JSGF grammar (one public rule). `with_other` adds a
// loop of everyday words beside them: speech that fits the loop better than
// any whole question takes it, and is no question. `other_word_weight`
// weighs each loop word (below 1: a cost per word of the loop).
std::string QuestionGrammar(bool with_other = true, double other_word_weight = 1.0);

// The same with a loop of the given entries (already without their mark)
// beside the questions; an empty list gives the questions alone.
std::string QuestionGrammar(const std::vector<std::string>& loop, double weight);

// The acoustic model's speech phones less the voiceless ones, lower case
// ("aa" ... "zh"): as loop entries, a phone loop that fits any speech, each
// phone a pseudo-word.
std::vector<std::string> OtherPhones();

// All the acoustic model's speech phones, voiceless ones too.
std::vector<std::string> AllPhones();

// A grammar of nothing but a loop of the given phones (pseudo-words, as
// PhoneLoopDictionary spells them), each weighed `phone_weight`: the best
// path any speech can take, for measuring how well a question fits.
std::string PhoneLoopGrammar(const std::vector<std::string>& phones, double phone_weight);

// Dictionary lines for the phone loop's pseudo-words: "_aa AA".
std::string PhoneLoopDictionary(const std::vector<std::string>& phones = OtherPhones());

// Every word the question rules use, sorted, without duplicates.
std::vector<std::string> QuestionWords();

// Every whole question the question rules accept, as lower-case words
// separated by single blanks, sorted, without duplicates (some two thousand).
std::vector<std::string> QuestionSentences();

// The same for one of the question rules ("describe", "colours",
// "brightness", "faces", "text", "said"); none for an unknown rule.
std::vector<std::string> RuleSentences(const std::string& rule);

// The off-topic loop's words, unmarked, sorted, without duplicates.
std::vector<std::string> OtherWords();

// Whether a result word is one of the loop's (marked) words.
bool IsOtherWord(const std::string& word);

// Reads a CMU-format pronouncing dictionary and returns the lines of the
// question words (all their variants) and, with `with_other`, the loop's
// words again under their mark. Fails when the file cannot be read or a
// word of either has no pronunciation.
Status MakeQuestionDictionary(const std::string& full_dict_path, bool with_other,
                              std::string* out);

// The same with the given loop words (sorted, unmarked).
Status MakeQuestionDictionary(const std::string& full_dict_path,
                              const std::vector<std::string>& other, std::string* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_GRAMMAR_H_
