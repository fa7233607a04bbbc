// Protocol version 2's stream positions: the downlink frames the client has
// not acknowledged (kept for a resumed connection), and when the service
// acknowledges the uplink. No sockets and no clock of their own.
#ifndef ZORVIK_SERVICE_REPLAY_LOG_H_
#define ZORVIK_SERVICE_REPLAY_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

// Counted text frames and binary bytes of one direction.
struct StreamPosition {
  int64_t text = 0;
  int64_t audio = 0;
};

using SharedBytes = std::shared_ptr<const std::string>;

class ReplayLog {
 public:
  // Over `max_bytes` kept, over_limit() says so (the session cannot keep more).
  explicit ReplayLog(size_t max_bytes) : max_bytes_(max_bytes) {}

  // A counted downlink frame, as sent.
  void Append(bool text, SharedBytes data);
  // The client's ack: forgets what it covers. False (nothing changes) when
  // it is below an earlier one or above what was sent.
  bool Acknowledge(const StreamPosition& ack);

  struct Frame {
    bool text;
    SharedBytes data;
    size_t offset;  // the client has the bytes before it (a binary frame cut)
  };
  // What a client at `from` has not received, in order. False when the log
  // cannot serve it: below what was acknowledged, above what was sent, or
  // no point of the stream (a text count and byte count that do not meet).
  bool Replay(const StreamPosition& from, std::vector<Frame>* out) const;

  const StreamPosition& sent() const { return sent_; }
  const StreamPosition& acked() const { return acked_; }
  size_t bytes() const { return bytes_; }
  bool over_limit() const { return bytes_ > max_bytes_; }

 private:
  struct Entry {
    bool text;
    StreamPosition at;  // the stream's position before this frame
    SharedBytes data;
  };
  // Whether a receiver at `pos` has all of `entry`.
  static bool Covers(const StreamPosition& pos, const Entry& entry);

  const size_t max_bytes_;
  std::deque<Entry> entries_;
  StreamPosition sent_;
  StreamPosition acked_;
  size_t bytes_ = 0;
};

// When the service acknowledges the uplink: after kAckAudioBytes of audio or
// kAckTexts counted texts since its last ack, and at the latest kAckDelay
// after the first frame it has not acknowledged.
class AckSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int64_t kAckAudioBytes = 32 * 1024;
  static constexpr int64_t kAckTexts = 8;
  static constexpr std::chrono::milliseconds kAckDelay{500};

  void Received(bool text, size_t bytes, TimePoint now);
  // Whether an ack is due at `now` (a threshold reached, or the delay over).
  bool Due(TimePoint now) const;
  // When one is due at the latest; none when all is acknowledged.
  std::optional<TimePoint> Deadline() const;
  // The position to acknowledge; counts from zero again.
  StreamPosition Take();

  const StreamPosition& received() const { return received_; }

 private:
  StreamPosition received_;
  StreamPosition acked_;
  TimePoint first_unacked_{};
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_REPLAY_LOG_H_
