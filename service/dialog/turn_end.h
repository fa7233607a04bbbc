// When the words heard so far let a full-duplex turn end before the
// endpointer's silence window: a whole question and a short pause, also
// when a longer question could still follow (the words that would make it
// longer are let go with the turn: turn_tail.h). Anything else (no decoder,
// off-topic speech, half a question) waits for the full window.
#ifndef ZORVIK_SERVICE_TURN_END_H_
#define ZORVIK_SERVICE_TURN_END_H_

#include <cstdint>

#include "perception/question_shape.h"

namespace zorvik {

struct TurnEndConfig {
  // Silence after a whole question that ends the turn; 0 turns the early
  // end off altogether.
  int question_pause_ms = 200;
  // Speech that starts within this long after the end of a question that
  // ended its turn early is its tail ("for me", "in this picture"), let go;
  // later speech is a new sentence. Above the pauses people make inside a
  // question.
  int tail_window_ms = 600;
  // A tail lasts at most this long from the end of the question: longer
  // speech is heard as speech over the answer after all.
  int tail_max_ms = 1500;
};

// Whether `silence_ms` of trailing silence after words of `shape` ends the
// turn now.
bool QuestionEndsTurn(const TurnEndConfig& config, perception::QuestionShape shape,
                      int64_t silence_ms);

// The silence below which no shape ends a turn: the decoder's words need
// not be looked at before it.
int64_t ShortestQuestionPause(const TurnEndConfig& config);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TURN_END_H_
