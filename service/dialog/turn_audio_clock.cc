// The turn's audio clock; see turn_audio_clock.h.
#include "dialog/turn_audio_clock.h"

namespace zorvik {

// first_ may keep its old value: the -1 makes the next Heard overwrite it, and LagSeconds returns
// nothing until then.
void TurnAudioClock::Restart(TimePoint now) {
  last_ = now;
  samples_after_first_ = -1;
}

void TurnAudioClock::Heard(size_t samples, TimePoint now) {
  last_ = now;
  if (samples_after_first_ < 0) {
    first_ = now;
    samples_after_first_ = 0;
  } else {
    samples_after_first_ += static_cast<int64_t>(samples);
  }
}

std::optional<double> TurnAudioClock::LagSeconds(int sample_rate) const {
  if (samples_after_first_ <= 0 || sample_rate <= 0) return std::nullopt;
  // Five 20 ms frames arriving 25 ms apart at 16 kHz: 0.1 s streamed minus 1280 / 16000 = 0.08 s
  // gives 0.02 s of lag.
  const double streamed = std::chrono::duration<double>(last_ - first_).count();
  return streamed - static_cast<double>(samples_after_first_) / sample_rate;
}

}  // namespace zorvik
