// When the words heard so far let a full-duplex turn end before the
// endpointer's silence window: a whole question and a short pause, longer
// when a longer question could still follow. Anything else (no decoder,
// off-topic speech, half a question) waits for the full window.
#ifndef ZORVIK_SERVICE_TURN_END_H_
#define ZORVIK_SERVICE_TURN_END_H_

#include <cstdint>

#include "perception/question_shape.h"

namespace zorvik {

struct TurnEndConfig {
  // Silence after a whole question that nothing in the grammar extends.
  int question_pause_ms = 200;
  // Silence after a whole question that a longer one begins with ("what do
  // you see" ... "in this picture"): above the pauses people make inside a
  // question. 0 turns the early end off altogether.
  int open_question_pause_ms = 600;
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
