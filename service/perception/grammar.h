// The spoken questions as a JSGF grammar, and the decoder dictionary cut down
// to the grammar's words.
#ifndef ZORVIK_PERCEPTION_GRAMMAR_H_
#define ZORVIK_PERCEPTION_GRAMMAR_H_

#include <string>
#include <vector>

#include "status.h"

namespace zorvik {
namespace perception {

// Words of the garbage path start with this; a hypothesis holding one is
// speech outside the questions.
extern const char kGarbagePrefix[];

// The grammar: either one whole question or a loop of single phones (the
// garbage path, which any speech fits).
std::string QuestionGrammar();

// The grammar parser drops JSGF weights (every transition comes out with
// probability 1), so the garbage path is weighted in the finite state
// grammar it produces: each garbage phone gets `probability`. A path of n
// phones then pays n times, as a question pays per word in insertion
// penalty; lower lets more off-topic speech through.
std::string WeightGarbageTransitions(const std::string& fsg, double probability);

// Every word the question rules use, sorted, without duplicates.
std::vector<std::string> QuestionWords();

// The garbage path's pseudo-words with their one phone each, as dictionary
// lines ("<word> <PHONE>").
std::vector<std::string> GarbageDictionaryLines();

// Reads a CMU-format pronouncing dictionary and returns the lines of the
// question words (all their variants) followed by the garbage lines. Fails
// when the file cannot be read or a question word has no pronunciation.
Status MakeQuestionDictionary(const std::string& full_dict_path, std::string* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_GRAMMAR_H_
