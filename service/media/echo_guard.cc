// Echo versus speech on energy envelopes; see echo_guard.h.
#include "media/echo_guard.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

EchoGuard::EchoGuard(const EchoGuardConfig& config) : config_(config) {
  config_.frame_ms = std::clamp(config_.frame_ms, 5, 100);
  config_.max_lag_ms = std::max(config_.min_lag_ms, config_.max_lag_ms);
  config_.learn_frames = std::max(1, config_.learn_frames);
  config_.min_learnt = std::clamp(config_.min_learnt, 1, config_.learn_frames);
}

void EchoGuard::Reset() {
  answer_rms_.clear();
  answer_sum_ = 0.0;
  answer_filled_ = 0;
  answer_rate_ = 0;
  uplink_frames_ = 0;
  ratios_.clear();
  ratio_next_ = 0;
}

void EchoGuard::AddAnswer(const int16_t* samples, size_t count, int sample_rate) {
  if (sample_rate <= 0) return;
  if (answer_rate_ != sample_rate) {  // the rate is fixed per session; be safe
    answer_rate_ = sample_rate;
    answer_sum_ = 0.0;
    answer_filled_ = 0;
  }
  const size_t frame = static_cast<size_t>(sample_rate) * config_.frame_ms / 1000;
  if (frame == 0) return;
  for (size_t i = 0; i < count; ++i) {
    answer_sum_ += static_cast<double>(samples[i]) * samples[i];
    if (++answer_filled_ == frame) {
      answer_rms_.push_back(static_cast<float>(std::sqrt(answer_sum_ / frame)));
      answer_sum_ = 0.0;
      answer_filled_ = 0;
    }
  }
}

double EchoGuard::LoudestAnswerFor(int64_t j) const {
  // Uplink frame j holds the echo of answer frames j - lag.
  const int64_t first = j - config_.max_lag_ms / config_.frame_ms;
  const int64_t last = j - config_.min_lag_ms / config_.frame_ms;
  const int64_t sent = static_cast<int64_t>(answer_rms_.size());
  double loudest = 0.0;
  for (int64_t k = std::max<int64_t>(0, first); k <= last && k < sent; ++k) {
    loudest = std::max(loudest, static_cast<double>(answer_rms_[static_cast<size_t>(k)]));
  }
  return loudest;
}

double EchoGuard::echo_gain() const {
  if (ratios_.size() < static_cast<size_t>(config_.min_learnt)) return 1.0;
  // A high quantile: the echo of the loudest frame in the window is as loud
  // as it gets; the median would sit in the answer's quieter syllables.
  std::vector<float> sorted = ratios_;
  const size_t at = sorted.size() * 9 / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at),
                   sorted.end());
  return sorted[at];
}

bool EchoGuard::Explains(double uplink_rms) {
  const int64_t j = uplink_frames_++;
  const double loudest = LoudestAnswerFor(j);
  if (loudest < config_.answer_floor_rms) return false;  // no echo to expect
  const double expected = echo_gain() * loudest;
  const bool explained = uplink_rms <= config_.margin * expected;
  // Only frames the echo explains teach the gain, so the user's own voice
  // does not raise it. Quiet frames teach it too: a headset has no echo.
  if (explained) {
    const float ratio = static_cast<float>(uplink_rms / loudest);
    if (ratios_.size() < static_cast<size_t>(config_.learn_frames)) {
      ratios_.push_back(ratio);
    } else {
      ratios_[ratio_next_] = ratio;
      ratio_next_ = (ratio_next_ + 1) % ratios_.size();
    }
  }
  return explained;
}

}  // namespace zorvik
