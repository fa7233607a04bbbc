// The answer's output; see answer_output.h.
#include "dialog/answer_output.h"

#include <algorithm>
#include <utility>

namespace zorvik {

void AnswerOutput::Begin(int64_t rate_limit, TimePoint now) {
  rate_limit_ = rate_limit;
  chunks_.clear();
  due_us_.clear();
  due_offset_ = 0;
  // The member starts as true, so done() holds before the first answer; from here it waits for the
  // last part.
  complete_ = false;
  next_ = 0;
  start_ = now;
  sent_chunks_ = 0;
  sent_bytes_ = 0;
  sha_ = std::make_unique<Sha256>();
}

void AnswerOutput::Append(std::vector<WireChunk> chunks, bool last) {
  for (WireChunk& chunk : chunks) {
    if (rate_limit_ > 0) {
      // Due once the bytes before it have gone out: at 16000 bytes per second, 3200-byte chunks
      // fall due at 0, 200000 and 400000 µs.
      due_us_.push_back(due_offset_ * 1000000 / rate_limit_);
      due_offset_ += static_cast<int64_t>(chunk.bytes.size());
    } else {
      // With a lead of 500 ms, 200 ms chunks are due at 0, 0, 0 and 100000 µs.
      due_us_.push_back(std::max<int64_t>(0, due_offset_ - pace_lead_ms_ * 1000LL));
      due_offset_ += chunk.duration_us;
    }
    chunks_.push_back(std::move(chunk));
  }
  complete_ = last;
}

void AnswerOutput::SendDue(TimePoint now, const std::function<void(WireChunk&)>& send) {
  while (next_ < chunks_.size() && start_ + std::chrono::microseconds(due_us_[next_]) <= now) {
    WireChunk& chunk = chunks_[next_++];
    ++sent_chunks_;
    sent_bytes_ += static_cast<int64_t>(chunk.bytes.size());
    // Hashed before the callback, which gets a mutable chunk and may change it.
    sha_->Add(chunk.bytes.data(), chunk.bytes.size());
    send(chunk);
  }
}

std::optional<AnswerOutput::TimePoint> AnswerOutput::NextDue() const {
  if (next_ >= due_us_.size()) return std::nullopt;
  return start_ + std::chrono::microseconds(due_us_[next_]);
}

void AnswerOutput::Clear() {
  chunks_.clear();
  due_us_.clear();
  // Must return to 0 with the emptied lists, or done() could not hold.
  next_ = 0;
}

}  // namespace zorvik
