// The early end of a turn after a whole question; see turn_end.h.
#include "dialog/turn_end.h"

#include <algorithm>

namespace zorvik {

bool QuestionEndsTurn(const TurnEndConfig& config, perception::QuestionShape shape,
                      int64_t silence_ms) {
  if (config.open_question_pause_ms <= 0) return false;
  switch (shape) {
    case perception::QuestionShape::kWholeClosed:
      return silence_ms >= std::min(config.question_pause_ms, config.open_question_pause_ms);
    case perception::QuestionShape::kWholeOpen:
      return silence_ms >= config.open_question_pause_ms;
    default:
      return false;
  }
}

int64_t ShortestQuestionPause(const TurnEndConfig& config) {
  return std::min(config.question_pause_ms, config.open_question_pause_ms);
}

}  // namespace zorvik
