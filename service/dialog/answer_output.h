// The answer being sent: its audio chunks in order as the sentences come
// in, each due at its time (real-time pacing with a lead, or the client's
// byte rate), counted and hashed as they go out.
#ifndef ZORVIK_SERVICE_ANSWER_OUTPUT_H_
#define ZORVIK_SERVICE_ANSWER_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer/answer.h"
#include "dialog/ids.h"
#include "media/audio_encoder.h"

namespace zorvik {

class AnswerOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `pace_lead_ms`: real-time pacing sends this much audio ahead.
  explicit AnswerOutput(int pace_lead_ms) : pace_lead_ms_(pace_lead_ms) {}

  // A new answer starts going out at `now`; `rate_limit` (bytes per second,
  // 0: none) paces it by bytes instead of by its audio's duration.
  void Begin(int64_t rate_limit, TimePoint now);
  // More of its chunks; `last`: no more follow.
  void Append(std::vector<WireChunk> chunks, bool last);
  // Hands each chunk due by `now` to `send`, in order.
  void SendDue(TimePoint now, const std::function<void(WireChunk&)>& send);
  // Every chunk is out and the last part was in.
  bool done() const { return next_ == chunks_.size() && complete_; }
  // Its last part is in.
  bool all_in() const { return complete_; }
  // When the next chunk is due; none when none waits.
  std::optional<TimePoint> NextDue() const;
  // Drops what is left (after a cut, or once recorded as complete).
  void Clear();

  int64_t sent_bytes() const { return sent_bytes_; }
  size_t sent_chunks() const { return sent_chunks_; }
  size_t chunks() const { return chunks_.size(); }
  std::string sent_sha256() const { return sha_ ? sha_->Hex() : std::string(); }

 private:
  const int pace_lead_ms_;
  int64_t rate_limit_ = 0;
  std::vector<WireChunk> chunks_;
  std::vector<int64_t> due_us_;  // send time of each chunk after start_
  int64_t due_offset_ = 0;       // bytes (rate limit) or audio (pace) before the next chunk
  bool complete_ = true;         // its last part is in
  size_t next_ = 0;
  TimePoint start_{};
  // What went out, kept past Clear for the answer's record.
  size_t sent_chunks_ = 0;
  int64_t sent_bytes_ = 0;
  std::unique_ptr<Sha256> sha_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ANSWER_OUTPUT_H_
