// The questions as a word bigram model over their prefix tree; see
// language_model.h.
#include "perception/language_model.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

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
  std::string token;  // the word and the node's number: "what@3"
  bool ends = false;  // a whole question ends here
  std::map<std::string, std::unique_ptr<Node>> next;
};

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
  int tokens = 0;
  for (const std::string& sentence : QuestionSentences()) {
    Node* at = &root;
    std::istringstream in(sentence);
    for (std::string w; in >> w;) {
      std::unique_ptr<Node>& child = at->next[w];
      if (!child) {
        child = std::make_unique<Node>();
        child->token = w + kTokenMark + std::to_string(++tokens);
      }
      at = child.get();
    }
    at->ends = true;
  }

  // Unigrams: the loop's words and the end of speech alike; the tree's
  // words never (each is reached from the word before it only).
  const double unigram = 1.0 / (other_words.size() + 1);
  std::ostringstream unigrams, bigrams;
  size_t unigram_count = 0, bigram_count = 0;
  unigrams << Log10(unigram) << "\t" << kEnd << "\n";
  ++unigram_count;
  for (const std::string& w : other_words) {
    unigrams << Log10(unigram) << "\t" << kOtherMark << w << "\n";
    ++unigram_count;
  }
  // Each node's next words (and the end, where a question ends) share
  // `1 - leave_mass`; the rest backs off to the loop's words and the end.
  auto branch = [&](const Node& node, const std::string& from) {
    const size_t ways = node.next.size() + (node.ends ? 1 : 0);
    const std::string p = Log10((1 - leave_mass) / ways);
    for (const auto& [word, child] : node.next) {
      bigrams << p << "\t" << from << " " << child->token << "\n";
      ++bigram_count;
    }
    if (node.ends) {
      bigrams << p << "\t" << from << " " << kEnd << "\n";
      ++bigram_count;
    }
    // The end, when named, leaves the loop's words alone to share the rest.
    const double unnamed = 1 - (node.ends ? unigram : 0);
    return Log10(leave_mass / unnamed);
  };
  unigrams << kNever << "\t" << kStart << "\t" << branch(root, kStart) << "\n";
  ++unigram_count;
  std::vector<const Node*> open;
  for (const auto& [word, child] : root.next) open.push_back(child.get());
  while (!open.empty()) {
    const Node* node = open.back();
    open.pop_back();
    unigrams << kNever << "\t" << node->token << "\t" << branch(*node, node->token) << "\n";
    ++unigram_count;
    for (const auto& [word, child] : node->next) open.push_back(child.get());
  }

  QuestionModel model;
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
  std::vector<const Node*> all;
  for (const auto& [word, child] : root.next) all.push_back(child.get());
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& [word, child] : all[i]->next) all.push_back(child.get());
  }
  for (const Node* node : all) {
    const auto& variants = pronunciations[ModelWord(node->token)];
    for (size_t v = 0; v < variants.size(); ++v) {
      model.dictionary += node->token;
      if (v > 0) model.dictionary += "(" + std::to_string(v + 1) + ")";
      model.dictionary += variants[v] + "\n";
    }
  }
  return model;
}

}  // namespace perception
}  // namespace zorvik
