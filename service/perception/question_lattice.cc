// Whole questions in the word lattice; see question_lattice.h.
#include "perception/question_lattice.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "perception/language_model.h"

namespace zorvik {
namespace perception {
namespace {

// Marks a place no path has reached. A quarter of the minimum leaves room to add negative scores
// without overflow.
constexpr int64_t kNone = INT64_MIN / 4;

bool IsFillerWord(const char* word) {
  return word[0] == '<' || word[0] == '[' || word[0] == '+';
}

// The best question path into a node, per place in the questions (the last
// question token on it; "" before the first).
struct Way {
  int64_t score = kNone;
  std::string words;
};

}  // namespace

bool FindLatticeQuestion(ps_decoder_t* ps, const QuestionGraph& graph, int word_penalty,
                         LatticeQuestion* out) {
  *out = LatticeQuestion();
  ps_lattice_t* dag = ps_get_lattice(ps);
  if (dag == nullptr) return false;
  std::unordered_map<ps_latnode_t*, int64_t> free_best;
  std::unordered_map<ps_latnode_t*, std::map<std::string, Way>> ways;
  ps_latnode_t* end = nullptr;
  bool started = false;
  // The traversal yields a node's incoming links before its outgoing ones, so the scores at `from`
  // are final when its links are read and one pass is enough.
  for (ps_latlink_t* link = ps_lattice_traverse_edges(dag, nullptr, nullptr); link != nullptr;
       link = ps_lattice_traverse_next(dag, nullptr)) {
    ps_latnode_t* from = nullptr;
    ps_latnode_t* to = ps_latlink_nodes(link, &from);
    if (!started) {  // the first link leaves the start node
      free_best[from] = 0;
      ways[from][""] = Way{0, ""};
      started = true;
    }
    int32 ascr = 0;
    ps_latlink_prob(dag, link, &ascr);
    const char* word = ps_latnode_baseword(dag, from);
    const bool filler = IsFillerWord(word);
    // A link carries the score of the word at `from`, so the end node's own word is neither scored
    // nor matched, on either path.
    const int64_t step = static_cast<int64_t>(ascr) + word_penalty;
    const auto free_from = free_best.find(from);
    if (free_from != free_best.end()) {
      int64_t& best = free_best.try_emplace(to, kNone).first->second;
      best = std::max(best, free_from->second + step);
    }
    const auto ways_from = ways.find(from);
    if (ways_from != ways.end()) {
      for (const auto& [at, way] : ways_from->second) {
        std::string next = at;
        std::string words = way.words;
        if (!filler) {
          const auto after = graph.next.find(at);
          // A word the questions do not allow after `at` drops this path only; the free path above
          // has already taken the link.
          if (after == graph.next.end() || after->second.count(word) == 0) continue;
          next = word;
          words += (words.empty() ? "" : " ") + ModelWord(word);
        }
        // Only the last token decides what may follow, so of two paths at the same node and token
        // the better one is enough.
        Way& into = ways[to][next];
        if (way.score + step > into.score) into = Way{way.score + step, std::move(words)};
      }
    }
    // A node without exits is the end. The iterator is freed here because it is not run to its
    // finish, where it would free itself.
    if (ps_latlink_iter_t* exits = ps_latnode_exits(to)) {
      ps_latlink_iter_free(exits);
    } else {
      end = to;
    }
  }
  if (end != nullptr) {
    out->frames = ps_lattice_n_frames(dag);
    const auto ways_end = ways.find(end);
    const auto free_end = free_best.find(end);
    if (ways_end != ways.end() && free_end != free_best.end()) {
      const Way* best = nullptr;
      for (const auto& [at, way] : ways_end->second) {
        if (graph.ends.count(at) != 0 && (best == nullptr || way.score > best->score)) best = &way;
      }
      if (best != nullptr) {
        out->found = true;
        out->words = best->words;
        // For example, -5200 for the question against -5000 for the free path over 100 frames
        // gives -2.
        out->gap = static_cast<double>(best->score - free_end->second) /
                   std::max(1, out->frames);
      }
    }
  }
  // True means only that there was a lattice; `found` tells whether a whole question ran through
  // it.
  return true;
}

}  // namespace perception
}  // namespace zorvik
