// The words after a question that ended its turn early; see turn_tail.h.
#include "dialog/turn_tail.h"

#include <algorithm>
#include <vector>

namespace zorvik {
namespace {

EndpointerConfig TailEndpointer(EndpointerConfig config, int pause_ms) {
  config.trailing_silence_ms = std::max(config.frame_ms, pause_ms);
  return config;
}

}  // namespace

TurnTail::TurnTail(const EndpointerConfig& endpointer, int pause_ms, int window_ms, int max_ms)
    : endpointer_(TailEndpointer(endpointer, pause_ms)),
      window_ms_(window_ms),
      max_ms_(std::max(window_ms, max_ms)) {}

void TurnTail::Open(int64_t silence_ms) {
  endpointer_.Reset();
  open_ = window_ms_ > 0 && silence_ms < window_ms_;
  speaking_ = false;
  base_ms_ = std::max<int64_t>(0, silence_ms);
  let_go_ms_ = 0;
}

bool TurnTail::Feed(const uint8_t* pcm, size_t size) {
  if (!open_) return false;
  const std::vector<Endpointer::Event> events = endpointer_.Feed(pcm, size);
  const int64_t since_question_ms = base_ms_ + endpointer_.fed_ms();
  for (Endpointer::Event event : events) {
    if (event == Endpointer::Event::kSpeechStarted) {
      // The start counts from its first voiced frame, a few frames back.
      const int64_t started_ms = since_question_ms - endpointer_.speech_ms();
      if (started_ms > window_ms_) {
        open_ = false;  // a new sentence, not words of the last one
        return false;
      }
      speaking_ = true;
    } else if (event == Endpointer::Event::kSpeechEnded) {
      speaking_ = false;
      open_ = false;
    }
  }
  let_go_ms_ = endpointer_.speech_ms();
  if (!speaking_ && since_question_ms > window_ms_) open_ = false;
  if (since_question_ms > max_ms_) open_ = false;
  // The frames that ended the tail are its last.
  return true;
}

}  // namespace zorvik
