// The question grammar and its dictionary; see grammar.h.
#include "perception/grammar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace zorvik {
namespace perception {

namespace {

// The questions. Close variants share a rule so that each spoken form the
// service answers is one path; intent.cc maps the words back.
const char kQuestionRules[] = R"(
<question> = <describe> | <colours> | <brightness> | <faces> | <text> | <said>;
<polite> = (can | could | would) you [please] | please;
<picture> = (the | this | that) (picture | image | photo | scene);
<here> = here | there | in <picture>;
<someone> = anybody | anyone | somebody | someone;
<a_colour> = colour | color;
<some_colours> = colours | colors;
<describe> = what (do | can) you see [<here>]
  | what are you looking at
  | [<polite>] describe (<picture> | it | what you see) [for me]
  | what is in front of me
  | what is (in <picture> | this | that)
  | what is going on in <picture>
  | [<polite>] tell me (what you see | what is in <picture> | about <picture>)
  | can you see anything;
<colours> = what <a_colour> is (it | this | that | <picture>)
  | what <some_colours> (do | can) you see [in <picture>]
  | what <some_colours> are (there | in <picture>)
  | which <a_colour> is it
  | which <some_colours> (do | can) you see
  | what is the main <a_colour>
  | [<polite>] tell me the <some_colours>;
<brightness> = is (it | <picture>) (bright | light) or dark
  | is (it | <picture>) (bright | dark | light)
  | is it too (bright | dark)
  | how (bright | dark | light) is (it | <picture>);
<faces> = how many (faces | people) (do | can) you see [in <picture>]
  | how many (faces | people) are (there | in <picture>)
  | is there <someone> [<here>]
  | is <someone> (<here>)
  | (are there | do you see | can you see) any (faces | people) [in <picture>]
  | (do | can) you see <someone>
  | count the (faces | people);
<text> = [<polite>] read (the text | it | this | the sign | the words) [for me | to me]
  | what does (it | this | that | the sign | the text | this sign | that sign) say
  | what is written (there | on it | on the sign | in <picture>)
  | is there any (text | writing) [in <picture>];
<said> = what did i [just] (say | tell you)
  | [<polite>] repeat what i [just] said;
)";

// Everyday words for the loop that takes speech which is no question. The
// questions' function words are in it, so "what time is it" fits the loop
// whole; their topic words (see, colour, bright, faces, read, text, say...)
// are not, so that a question does not fit it as well as its own path.
const char kOtherWords[] = R"(
a about after again ago alarm all also always am an and another answer any anything
april are around as ask at august away baby back bad bag bank be beautiful because bed
been before behind best better big bill bird birthday black blue book both box boy
bread breakfast brother bus busy but buy by cake call called car card cat chair change
cheap check child children city clean clock close closed cloud cold come coming
computer cook could country cup dad date daughter day days dear december did dinner do
doctor does dog doing done door down drink drive early eat eight eleven email end
england evening ever every everything far fast father feel fifty find fine first fish
five floor fly food for four friday friend friends from full game garden get girl give
go going gone good got great green grow had half happy has hat have he head hear heavy
hello help her here hi high him his home hope hot hour hours house how hundred hungry
husband i if in is it its job joke july june just keep key kind kitchen know last late
later learn left let letter lights like list listen little live long look lost lot
love lunch make man many march market may maybe me mean meet meeting message milk
minute minutes monday money month more morning most mother movie much music must my
name near need never new news next nice night nine no noon not nothing november now
number o'clock october of off old on once one only open or order other our out over
paper park party pay phone place plan play please police price problem put question
quick quiet radio rain raining ready red remember rest right road room run sad same
saturday school second send september set seven she shop short should show sick sister
sit six sleep slow small so some song soon sorry speak start station stay still stop
store story street sun sunday sunny sure table take talk tea teacher tell temperature
ten than thank thanks that the their them then there these they thing think third
thirty this those three thursday time timer tired to today together tomorrow tonight
too top town train tuesday turn tv twelve twenty two under until up us use very wait
wake walk want warm was watch water way we weather wednesday week weekend well were
what when where which who why will window with woman word work world would write year
years yes yesterday you young your
)";

// The phone loop's phones: the acoustic model's speech phones less the
// voiceless f, hh, k, p, s, sh, t and th. Noise fits those as well as
// speech does, so with them the loop took noisy questions (measured with
// bench_perception --quick, weight 1e-5: 76.6 % of questions right with
// all 39, 91.8 % without these).
const char kPhones[] = R"(
aa ae ah ao aw ay b ch d dh eh er ey g ih iy jh l m n ng ow oy r uh uw v w y z zh
)";
const char kVoicelessPhones[] = R"(
f hh k p s sh t th
)";

// Pronunciations the dictionary lacks for words of the questions, as the
// synthesized voices (and many speakers) say them: a short i and a short o
// in "anybody", and the forms without the r of speakers who drop it before
// a consonant or a pause (British English; espeak-ng's voices too): the
// dictionary's r-coloured vowels alone made "is it bright or dark" and
// "how many people are there" everyday words in those voices.
const char kExtraPronunciations[] = R"(
anybody(9) EH N IH B AA D IY
anyone(9) EH N IH W AH N
dark(9) D AA K
there(9) DH EH
here(9) HH IH
or(9) AO
are(9) AA
for(9) F AO
picture(9) P IH K CH AH
colour(9) K AH L AH
color(9) K AH L AH
colours(9) K AH L AH Z
colors(9) K AH L AH Z
)";

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  std::string word;
  while (in >> word) words.insert(word);
  return std::vector<std::string>(words.begin(), words.end());
}

// Expands the question rules (alternatives, groups, optional parts and rule
// references: all the rules use) into their word sequences.
class RuleExpander {
 public:
  using Sequences = std::vector<std::vector<std::string>>;

  explicit RuleExpander(const std::string& rules) {
    std::istringstream in(rules);
    std::string rule;
    while (std::getline(in, rule, ';')) {
      const size_t open = rule.find('<'), close = rule.find('>'), equals = rule.find('=');
      if (open == std::string::npos || close == std::string::npos || equals == std::string::npos) {
        continue;
      }
      bodies_[rule.substr(open + 1, close - open - 1)] = rule.substr(equals + 1);
    }
  }

  Sequences Expand(const std::string& name) {
    const auto body = bodies_.find(name);
    if (body == bodies_.end()) return {};
    size_t at = 0;
    return Alternatives(body->second, &at);
  }

 private:
  static Sequences Join(const Sequences& a, const Sequences& b) {
    Sequences out;
    for (const auto& x : a) {
      for (const auto& y : b) {
        out.push_back(x);
        out.back().insert(out.back().end(), y.begin(), y.end());
      }
    }
    return out;
  }

  // alternatives := sequence ('|' sequence)*, up to a closing bracket.
  Sequences Alternatives(const std::string& text, size_t* at) {
    Sequences out = Sequence(text, at);
    while (*at < text.size() && text[*at] == '|') {
      ++*at;
      Sequences more = Sequence(text, at);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  Sequences Sequence(const std::string& text, size_t* at) {
    Sequences out{{}};
    while (*at < text.size()) {
      const char ch = text[*at];
      if (std::isspace(static_cast<unsigned char>(ch))) {
        ++*at;
      } else if (ch == '|' || ch == ')' || ch == ']') {
        break;
      } else if (ch == '(' || ch == '[') {
        ++*at;
        Sequences inner = Alternatives(text, at);
        if (*at < text.size()) ++*at;  // the closing bracket
        if (ch == '[') inner.push_back({});
        out = Join(out, inner);
      } else if (ch == '<') {
        const size_t close = text.find('>', *at);
        if (close == std::string::npos) break;
        out = Join(out, Expand(text.substr(*at + 1, close - *at - 1)));
        *at = close + 1;
      } else {
        size_t end = *at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               std::string("|()[]<;").find(text[end]) == std::string::npos) {
          ++end;
        }
        out = Join(out, {{text.substr(*at, end - *at)}});
        *at = end;
      }
    }
    return out;
  }

  std::map<std::string, std::string> bodies_;
};

}  // namespace

std::vector<std::string> QuestionSentences() { return RuleSentences("question"); }

std::vector<std::string> RuleSentences(const std::string& rule) {
  std::set<std::string> sentences;
  for (const std::vector<std::string>& words : RuleExpander(kQuestionRules).Expand(rule)) {
    std::string sentence;
    for (const std::string& word : words) sentence += (sentence.empty() ? "" : " ") + word;
    sentences.insert(sentence);
  }
  return std::vector<std::string>(sentences.begin(), sentences.end());
}

std::string QuestionGrammar(bool with_other, double other_word_weight) {
  return QuestionGrammar(with_other ? OtherWords() : std::vector<std::string>(), other_word_weight);
}

std::string QuestionGrammar(const std::vector<std::string>& loop, double other_word_weight) {
  std::string grammar = "#JSGF V1.0;\ngrammar zorvik;\n";
  if (loop.empty()) return grammar + "public <utterance> = <question>;\n" + kQuestionRules;
  // Right recursion through a rule of its own: the loop returns into itself,
  // never to the start the questions share (a "+" loop went back there and
  // let a path run on from loop words into a question).
  grammar +=
      "public <utterance> = <question> | <other>;\n"
      "<other> = <other_word> <other_more>;\n"
      "<other_more> = <other_word> <other_more> | <NULL>;\n";
  grammar += kQuestionRules;
  // The decoder takes a weight on a word, not on a rule reference; so the
  // loop's cost sits on each of its words.
  char weight[32];
  std::snprintf(weight, sizeof(weight), "/%g/ ", other_word_weight);
  grammar += "<other_word> =";
  const char* separator = " ";
  for (const std::string& word : loop) {
    grammar += separator;
    if (other_word_weight != 1.0) grammar += weight;
    grammar += kOtherMark;
    grammar += word;
    separator = " | ";
  }
  grammar += ";\n";
  return grammar;
}

std::vector<std::string> OtherWords() { return SplitWords(kOtherWords); }

std::vector<std::string> OtherPhones() { return SplitWords(kPhones); }

std::vector<std::string> AllPhones() {
  return SplitWords(std::string(kPhones) + " " + kVoicelessPhones);
}

std::string PhoneLoopGrammar(const std::vector<std::string>& phones, double phone_weight) {
  // Right recursion, as the questions' own loop, with the weight on each
  // phone: the decoder takes a weight on a word only.
  std::string grammar =
      "#JSGF V1.0;\ngrammar phones;\n"
      "public <phones> = <phone> <more>;\n"
      "<more> = <phone> <more> | <NULL>;\n"
      "<phone> =";
  char weight[32];
  std::snprintf(weight, sizeof(weight), "/%g/ ", phone_weight);
  const char* separator = " ";
  for (const std::string& phone : phones) {
    grammar += separator;
    if (phone_weight != 1.0) grammar += weight;
    grammar += kOtherMark;
    grammar += phone;
    separator = " | ";
  }
  return grammar + ";\n";
}

std::string PhoneLoopDictionary(const std::vector<std::string>& phones) {
  std::string dict;
  for (const std::string& phone : phones) {
    dict += kOtherMark + phone + ' ';
    for (char ch : phone) dict += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    dict += '\n';
  }
  return dict;
}

bool IsOtherWord(const std::string& word) { return !word.empty() && word[0] == kOtherMark; }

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

Status MakeQuestionDictionary(const std::string& full_dict_path, bool with_other,
                              std::string* out) {
  return MakeQuestionDictionary(full_dict_path,
                                with_other ? OtherWords() : std::vector<std::string>(), out);
}

Status MakeQuestionDictionary(const std::string& full_dict_path,
                              const std::vector<std::string>& other, std::string* out) {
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
    bool used = false;
    if (std::binary_search(wanted.begin(), wanted.end(), word)) {
      result += line;
      result += '\n';
      used = true;
    }
    // The loop's words are entries of their own, so that a path tells
    // which of the two it went through.
    if (std::binary_search(other.begin(), other.end(), word)) {
      result += kOtherMark;
      result += line;
      result += '\n';
      used = true;
    }
    if (used) found.insert(word);
  }
  // Each after its word's own entries, as the decoder wants.
  std::istringstream extra(kExtraPronunciations);
  while (std::getline(extra, line)) {
    if (line.empty()) continue;
    const std::string word = line.substr(0, line.find('('));
    if (std::binary_search(wanted.begin(), wanted.end(), word) && found.count(word) != 0) {
      result += line + '\n';
    }
  }
  for (const std::vector<std::string>* list : {&wanted, &other}) {
    for (const std::string& word : *list) {
      if (found.count(word) == 0) {
        return Status::Error(Status::kNotFound, "no pronunciation for \"" + word + "\" in " +
                                                    full_dict_path);
      }
    }
  }
  *out = std::move(result);
  return Status::Ok();
}

}  // namespace perception
}  // namespace zorvik
