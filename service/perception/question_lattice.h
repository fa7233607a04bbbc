// The best whole question among the words the search heard: a path through
// the decoder's word lattice that follows the questions' word graph, with
// silence and noise fillers anywhere in it, and how far its acoustic score
// falls behind the lattice's best path of any words. The first pass of the
// search keeps one best history per word end, so a question it heard almost
// as well as some everyday words (a breath after it taken for a word, the
// end of "this" for the start of a word) is lost from its best path while
// its words are still in the lattice. Takes pocketsphinx's decoder: include
// only where sphinxbase's headers may be.
#ifndef ZORVIK_PERCEPTION_QUESTION_LATTICE_H_
#define ZORVIK_PERCEPTION_QUESTION_LATTICE_H_

#include <pocketsphinx.h>

#include <map>
#include <set>
#include <string>

namespace zorvik {
namespace perception {

// The questions' word graph (QuestionModel::next and ends).
struct QuestionGraph {
  std::map<std::string, std::set<std::string>> next;  // token -> tokens after ("" first)
  std::set<std::string> ends;                         // tokens a whole question ends on
};

struct LatticeQuestion {
  bool found = false;
  std::string words;  // the question's words, without token numbers
  // Per frame of the utterance: the question path's acoustic score less the
  // best path's (of any words, each word and filler paying `word_penalty`);
  // 0 or less, 0 when the question is the best path (decoder log units).
  double gap = 0;
  int frames = 0;
};

// After the utterance has ended on `ps` (the word model's search).
// `word_penalty` (<= 0, decoder log units) is charged per word of both
// paths, so that the free path does not win by cutting speech into many
// short words. False when the decoder gave no lattice.
bool FindLatticeQuestion(ps_decoder_t* ps, const QuestionGraph& graph, int word_penalty,
                         LatticeQuestion* out);

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_QUESTION_LATTICE_H_
