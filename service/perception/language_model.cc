// The questions as a word bigram model over their prefix tree; see
// language_model.h.
#include "perception/language_model.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "perception/grammar.h"

namespace zorvik {
namespace perception {
namespace {

constexpr const char* kStart = "<s>";
constexpr const char* kEnd = "</s>";
// Below this the decoder takes a probability for none.
constexpr const char* kNever = "-99";

// A node of the questions' prefix tree: one word at one place in the
// questions that share the words before it.
struct Node {
  bool ends = false;  // a whole question ends here
  std::map<std::string, std::unique_ptr<Node>> next;
};

// A state of the questions' smallest word graph: the tree's nodes that have
// the same ways on to the end share one ("... in this picture" ends alike
// after every question that says it), so the search holds a few hundred
// word ends instead of thousands.
struct State {
  bool ends = false;
  std::vector<std::pair<std::string, int>> next;  // word, state
};

// Numbers `node`'s state, its successors' first; equal signatures share.
int Reduce(const Node& node, std::map<std::string, int>* ids, std::vector<State>* states) {
  State state;
  state.ends = node.ends;
  std::string signature = node.ends ? "1" : "0";
  for (const auto& [word, child] : node.next) {
    const int id = Reduce(*child, ids, states);
    state.next.emplace_back(word, id);
    signature += " " + word + ":" + std::to_string(id);
  }
  const auto [it, added] = ids->emplace(signature, static_cast<int>(states->size()));
  if (added) states->push_back(std::move(state));
  return it->second;
}

std::string Token(const std::string& word, int state) {
  return word + kTokenMark + std::to_string(state);
}

std::string Log10(double p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.4f", std::log10(p));
  return text;
}

}  // namespace

std::string ModelWord(const std::string& token) {
  return token.substr(0, token.find(kTokenMark));
}

bool IsModelToken(const std::string& word) { return word.find(kTokenMark) != std::string::npos; }

QuestionModel MakeQuestionModel(const std::string& question_dictionary,
                                const std::vector<std::string>& other_words, double leave_mass) {
  Node root;
  for (const std::string& sentence : QuestionSentences()) {
    Node* at = &root;
    std::istringstream in(sentence);
    for (std::string w; in >> w;) {
      std::unique_ptr<Node>& child = at->next[w];
      if (!child) child = std::make_unique<Node>();
      at = child.get();
    }
    at->ends = true;
  }
  std::map<std::string, int> ids;
  std::vector<State> states;
  const int start = Reduce(root, &ids, &states);

  // A token is a word into a state: what may follow it is that state's.
  QuestionModel model;
  std::map<std::string, int> tokens;  // token -> the state it leads to
  for (const State& state : states) {
    for (const auto& [word, to] : state.next) tokens.emplace(Token(word, to), to);
  }
  auto follow = [&](int state, const std::string& from) {
    std::set<std::string>& next = model.next[from];
    for (const auto& [word, to] : states[state].next) next.insert(Token(word, to));
    if (states[state].ends && !from.empty()) model.ends.insert(from);
  };
  follow(start, "");
  for (const auto& [token, to] : tokens) follow(to, token);

  // Unigrams: the loop's words and the end of speech alike; the questions'
  // tokens never (each is reached from the tokens before it only).
  const double unigram = 1.0 / (other_words.size() + 1);
  std::ostringstream unigrams, bigrams;
  size_t unigram_count = 0, bigram_count = 0;
  // Nothing follows the end: the search would otherwise end a question at
  // a pause within it and go on from there with everyday words, which need
  // no leaving once there is no question to leave.
  unigrams << Log10(unigram) << "\t" << kEnd << "\t" << kNever << "\n";
  ++unigram_count;
  for (const std::string& w : other_words) {
    unigrams << Log10(unigram) << "\t" << kOtherMark << w << "\n";
    ++unigram_count;
  }
  // Each state's next words (and the end, where a question ends) share
  // `1 - leave_mass`; the rest backs off to the loop's words and the end.
  auto branch = [&](const State& state, const std::string& from) {
    const size_t ways = state.next.size() + (state.ends ? 1 : 0);
    const std::string p = Log10((1 - leave_mass) / ways);
    for (const auto& [word, to] : state.next) {
      bigrams << p << "\t" << from << " " << Token(word, to) << "\n";
      ++bigram_count;
    }
    if (state.ends) {
      bigrams << p << "\t" << from << " " << kEnd << "\n";
      ++bigram_count;
    }
    // The end, when named, leaves the loop's words alone to share the rest.
    const double unnamed = 1 - (state.ends ? unigram : 0);
    return Log10(leave_mass / unnamed);
  };
  unigrams << kNever << "\t" << kStart << "\t" << branch(states[start], kStart) << "\n";
  ++unigram_count;
  for (const auto& [token, to] : tokens) {
    unigrams << kNever << "\t" << token << "\t" << branch(states[to], token) << "\n";
    ++unigram_count;
  }
  model.arpa = "\\data\\\nngram 1=" + std::to_string(unigram_count) +
               "\nngram 2=" + std::to_string(bigram_count) + "\n\n\\1-grams:\n" + unigrams.str() +
               "\n\\2-grams:\n" + bigrams.str() + "\n\\end\\\n";

  // The tokens' pronunciations are their words': every variant, in order.
  std::map<std::string, std::vector<std::string>> pronunciations;
  std::istringstream lines(question_dictionary);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string entry = line.substr(0, space);
    pronunciations[entry.substr(0, entry.find('('))].push_back(line.substr(space));
  }
  for (const auto& [token, to] : tokens) {
    const auto& variants = pronunciations[ModelWord(token)];
    for (size_t v = 0; v < variants.size(); ++v) {
      model.dictionary += token;
      if (v > 0) model.dictionary += "(" + std::to_string(v + 1) + ")";
      model.dictionary += variants[v] + "\n";
    }
  }
  return model;
}

}  // namespace perception
}  // namespace zorvik
