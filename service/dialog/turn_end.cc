// The early end of a turn after a whole question; see turn_end.h.
#include "dialog/turn_end.h"

#include <limits>

namespace zorvik {

bool QuestionEndsTurn(const TurnEndConfig& config, perception::QuestionShape shape,
                      int64_t silence_ms) {
  if (config.question_pause_ms <= 0) return false;
  switch (shape) {
    case perception::QuestionShape::kWholeClosed:
    case perception::QuestionShape::kWholeOpen:
      return silence_ms >= config.question_pause_ms;
    default:
      return false;
  }
}

int64_t ShortestQuestionPause(const TurnEndConfig& config) {
  // Off: no pause is long enough, the words are never looked at.
  return config.question_pause_ms > 0 ? config.question_pause_ms
                                      : std::numeric_limits<int64_t>::max();
}

}  // namespace zorvik
