// The question grammar and its dictionary; see grammar.h.
#include "perception/grammar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace zorvik {
namespace perception {

namespace {

// The questions. Close variants share a rule so that each spoken form the
// service answers is one path; intent.cc maps the words back.
const char kQuestionRules[] = R"(
<question> = <describe> | <colours> | <brightness> | <faces> | <text> | <said>;
<polite> = (can | could) you | please;
<describe> = what do you see [in (this | the) (picture | image | photo)]
  | what can you see
  | [<polite>] describe (the | this) (picture | image | photo | scene) [for me]
  | what is in front of me
  | what is in (the | this) (picture | image | photo)
  | [<polite>] tell me what you see;
<colours> = what (colour | color) is (it | this | that | the picture)
  | what (colours | colors) (do | can) you see
  | what (colours | colors) are (there | in the picture);
<brightness> = is it (bright | light) or dark
  | is it (bright | dark)
  | how bright is it;
<faces> = how many (faces | people) (do | can) you see
  | how many (faces | people) are there
  | is there (anybody | anyone | somebody | someone) [there | here]
  | (are there | do you see) any (faces | people);
<text> = [<polite>] read (the text | it | this) [for me]
  | what does (it | this | that | the sign) say
  | is there any text;
<said> = what did i [just] say;
)";

}  // namespace

std::string QuestionGrammar() {
  return std::string("#JSGF V1.0;\ngrammar zorvik;\npublic <utterance> = <question>;\n") +
         kQuestionRules;
}

std::vector<std::string> QuestionWords() {
  std::set<std::string> words;
  const std::string rules = kQuestionRules;
  size_t i = 0;
  while (i < rules.size()) {
    const char ch = rules[i];
    if (ch == '<') {  // a rule name
      i = rules.find('>', i);
      if (i == std::string::npos) break;
      ++i;
    } else if (std::islower(static_cast<unsigned char>(ch))) {
      size_t end = i;
      while (end < rules.size() &&
             (std::islower(static_cast<unsigned char>(rules[end])) || rules[end] == '\'')) {
        ++end;
      }
      words.insert(rules.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return std::vector<std::string>(words.begin(), words.end());
}

Status MakeQuestionDictionary(const std::string& full_dict_path, std::string* out) {
  std::ifstream in(full_dict_path);
  if (!in) return Status::Error(Status::kNotFound, "cannot read dictionary " + full_dict_path);
  const std::vector<std::string> wanted = QuestionWords();
  std::set<std::string> found;
  std::string result, line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    std::string word = line.substr(0, space);
    const size_t variant = word.find('(');  // "color(2)" is a second way to say "color"
    if (variant != std::string::npos) word.resize(variant);
    if (!std::binary_search(wanted.begin(), wanted.end(), word)) continue;
    found.insert(word);
    result += line;
    result += '\n';
  }
  for (const std::string& word : wanted) {
    if (found.count(word) == 0) {
      return Status::Error(Status::kNotFound, "no pronunciation for \"" + word + "\" in " +
                                                  full_dict_path);
    }
  }
  *out = std::move(result);
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
