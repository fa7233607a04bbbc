// Echo versus speech on energy envelopes; see echo_guard.h.
#include "media/echo_guard.h"

#include <algorithm>
#include <cmath>

namespace zorvik {
namespace {

constexpr int kTailFrames = 5;

}  // namespace

EchoGuard::EchoGuard(const EchoGuardConfig& config) : config_(config) {
  config_.frame_ms = std::clamp(config_.frame_ms, 5, 100);
  config_.max_lag_ms = std::max(config_.min_lag_ms, config_.max_lag_ms);
  config_.learn_frames = std::max(1, config_.learn_frames);
  config_.min_learnt = std::clamp(config_.min_learnt, 1, config_.learn_frames);
  config_.window_frames = std::max(1, config_.window_frames);
  config_.estimate_every = std::max(1, config_.estimate_every);
}

void EchoGuard::Reset() {
  answer_rms_.clear();
  answer_sum_ = 0.0;
  answer_filled_ = 0;
  answer_rate_ = 0;
  uplink_frames_ = 0;
  uplink_rms_.clear();
  echo_only_.clear();
  locked_ = false;
  lag_ = 0;
  near_searches_ = 0;
  lag_gain_ = 1.0;
  ratios_.clear();
  ratio_next_ = 0;
}

void EchoGuard::AddAnswer(const int16_t* samples, size_t count, int sample_rate) {
  const size_t frame = AnswerFrame(sample_rate);
  if (frame == 0) return;
  for (size_t i = 0; i < count; ++i) {
    AddToFrames(static_cast<double>(samples[i]) * samples[i], 1, frame);
  }
}

void EchoGuard::AddAnswerEnergy(const float* block_sums, size_t blocks, size_t block_samples,
                                size_t count, int sample_rate) {
  const size_t frame = AnswerFrame(sample_rate);
  if (frame == 0 || block_samples == 0) return;
  for (size_t b = 0; b < blocks && count > 0; ++b) {
    const size_t samples = std::min(block_samples, count);
    AddToFrames(block_sums[b], samples, frame);
    count -= samples;
  }
}

size_t EchoGuard::AnswerFrame(int sample_rate) {
  if (sample_rate <= 0) return 0;
  if (answer_rate_ != sample_rate) {  // the rate is fixed per session; be safe
    answer_rate_ = sample_rate;
    answer_sum_ = 0.0;
    answer_filled_ = 0;
  }
  return static_cast<size_t>(sample_rate) * config_.frame_ms / 1000;
}

void EchoGuard::AddToFrames(double sum, size_t samples, size_t frame) {
  while (samples > 0) {
    const size_t room = frame - answer_filled_;
    const size_t take = std::min(room, samples);
    const double share = sum * static_cast<double>(take) / static_cast<double>(samples);
    answer_sum_ += share;
    sum -= share;
    samples -= take;
    answer_filled_ += take;
    if (answer_filled_ == frame) {
      answer_rms_.push_back(static_cast<float>(std::sqrt(answer_sum_ / frame)));
      answer_sum_ = 0.0;
      answer_filled_ = 0;
    }
  }
}

double EchoGuard::Answer(int64_t k) const {
  if (k < 0 || k >= static_cast<int64_t>(answer_rms_.size())) return 0.0;
  return answer_rms_[static_cast<size_t>(k)];
}

double EchoGuard::LoudestAround(int64_t k) const {
  // A frame of slack either way, and 100 ms before it: a room's reverberation
  // carries a loud frame on after the answer has moved on.
  double loudest = 0.0;
  for (int64_t i = k - kTailFrames; i <= k + 1; ++i) loudest = std::max(loudest, Answer(i));
  return loudest;
}

double EchoGuard::LoudestAnswerFor(int64_t j) const {
  if (locked_) return LoudestAround(j - lag_);
  // Uplink frame j holds the echo of answer frames j - lag.
  const int64_t first = j - config_.max_lag_ms / config_.frame_ms;
  const int64_t last = j - config_.min_lag_ms / config_.frame_ms;
  double loudest = 0.0;
  for (int64_t k = std::max<int64_t>(0, first); k <= last; ++k) {
    loudest = std::max(loudest, Answer(k));
  }
  return loudest;
}

// The lag at which the recent echo-only uplink envelope best follows the
// answer's, and the echo gain there.
void EchoGuard::EstimateLag(int64_t j) {
  const int64_t from = std::max<int64_t>(0, j - config_.window_frames);
  double best = -1.0;
  int best_lag = 0;
  int first_lag = config_.min_lag_ms / config_.frame_ms;
  int last_lag = config_.max_lag_ms / config_.frame_ms;
  if (locked_ && ++near_searches_ < config_.full_search_every) {
    first_lag = std::max(first_lag, lag_ - config_.near_lag_frames);
    last_lag = std::min(last_lag, lag_ + config_.near_lag_frames);
  } else {
    near_searches_ = 0;
  }
  for (int lag = first_lag; lag <= last_lag; ++lag) {
    // Pearson's correlation: envelopes are never negative, so without their
    // means every lag would look alike.
    double su = 0.0, sa = 0.0, ua = 0.0, aa = 0.0, uu = 0.0;
    int n = 0, with_answer = 0;
    for (int64_t i = from; i < j; ++i) {
      if (!echo_only_[static_cast<size_t>(i)]) continue;
      const double a = Answer(i - lag);
      const double u = uplink_rms_[static_cast<size_t>(i)];
      su += u;
      sa += a;
      ua += u * a;
      aa += a * a;
      uu += u * u;
      ++n;
      with_answer += a >= config_.answer_floor_rms;
    }
    if (with_answer < config_.lock_frames) continue;
    const double cov = ua - su * sa / n;
    const double var_a = aa - sa * sa / n;
    const double var_u = uu - su * su / n;
    if (var_a <= 0.0 || var_u <= 0.0) continue;
    const double correlation = cov / std::sqrt(var_a * var_u);
    if (correlation > best) {
      best = correlation;
      best_lag = lag;
    }
  }
  if (best < config_.lock_correlation) return;  // keep what there is
  std::vector<float> ratios;
  for (int64_t i = from; i < j; ++i) {
    const double a = LoudestAround(i - best_lag);
    if (!echo_only_[static_cast<size_t>(i)] || a < config_.answer_floor_rms) continue;
    ratios.push_back(static_cast<float>(uplink_rms_[static_cast<size_t>(i)] / a));
  }
  if (ratios.empty()) return;
  const size_t at = ratios.size() * 9 / 10;
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(at),
                   ratios.end());
  locked_ = true;
  lag_ = best_lag;
  lag_gain_ = ratios[at];
}

bool EchoGuard::learnt() const {
  return locked_ || ratios_.size() >= static_cast<size_t>(config_.min_learnt);
}

double EchoGuard::echo_gain() const {
  if (locked_) return lag_gain_;
  if (!learnt()) return 1.0;
  // Without the lag each frame is compared with the loudest answer frame of
  // the whole window, so the ratio swings with the syllables: the largest
  // recent one is the echo's level.
  return *std::max_element(ratios_.begin(), ratios_.end());
}

bool EchoGuard::Explains(double uplink_rms) {
  const int64_t j = uplink_frames_++;
  // The lag is only looked for once an echo at the longest lag has had
  // lock_frames to show: before that, silence may be a player not started.
  const int64_t earliest = config_.max_lag_ms / config_.frame_ms + config_.lock_frames;
  if (j >= earliest && j % config_.estimate_every == 0) EstimateLag(j);
  uplink_rms_.push_back(static_cast<float>(uplink_rms));
  echo_only_.push_back(false);
  const double loudest = LoudestAnswerFor(j);
  if (loudest < config_.answer_floor_rms) return false;  // no echo to expect
  const bool explained = uplink_rms <= config_.margin * echo_gain() * loudest;
  // Only frames the echo explains teach the gain and the lag, so the user's
  // own voice does not raise them. Quiet frames teach them too: a headset
  // has no echo, and its gain comes out near zero.
  if (explained) echo_only_.back() = true;
  // Before the longest lag has passed, a quiet microphone may only mean that
  // the player has not started yet: no evidence of a small echo.
  if (explained && j >= config_.max_lag_ms / config_.frame_ms) {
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
