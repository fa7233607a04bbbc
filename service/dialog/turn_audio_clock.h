// The listening turn's microphone stream against real time: when its first
// and its last frame came, and how many samples followed the first. A client
// that streams slower than it speaks (a starved device, a slow link) shows as
// lag; the end-of-audio rules time the gap from the last frame.
#ifndef ZORVIK_SERVICE_TURN_AUDIO_CLOCK_H_
#define ZORVIK_SERVICE_TURN_AUDIO_CLOCK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zorvik {

class TurnAudioClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A turn starts listening: no frame yet, the gap counted from now.
  void Restart(TimePoint now);
  // A frame of `samples` samples, heard while listening.
  void Heard(size_t samples, TimePoint now);

  // The last frame heard (or the turn's start before one).
  TimePoint last() const { return last_; }
  // How much longer the stream took than the audio after its first frame
  // lasts, in seconds; none before a second frame.
  std::optional<double> LagSeconds(int sample_rate) const;

 private:
  TimePoint first_{};
  TimePoint last_{};
  int64_t samples_after_first_ = -1;  // -1: no frame yet
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TURN_AUDIO_CLOCK_H_
