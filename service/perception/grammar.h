// The spoken questions as a JSGF grammar, and the decoder dictionary cut down
// to the grammar's words.
#ifndef ZORVIK_PERCEPTION_GRAMMAR_H_
#define ZORVIK_PERCEPTION_GRAMMAR_H_

#include <string>
#include <vector>

#include "status.h"

namespace zorvik {
namespace perception {

// The questions as a JSGF grammar (one public rule).
std::string QuestionGrammar();

// Every word the question rules use, sorted, without duplicates.
std::vector<std::string> QuestionWords();

// Reads a CMU-format pronouncing dictionary and returns the lines of the
// question words (all their variants). Fails
// when the file cannot be read or a question word has no pronunciation.
Status MakeQuestionDictionary(const std::string& full_dict_path, std::string* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_GRAMMAR_H_
