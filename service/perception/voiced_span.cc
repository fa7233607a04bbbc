// The voiced span of an utterance; see voiced_span.h.
#include "perception/voiced_span.h"

#include <algorithm>
#include <cmath>

namespace zorvik {
namespace perception {
namespace {

constexpr size_t kHop = 160;     // a test every 10 ms
constexpr size_t kWindow = 640;  // over the last 40 ms
// At 8 kHz (pairs of samples averaged): lags of 2.5-16 ms, 400-62 Hz,
// correlated over 20 ms.
constexpr int kMinLag = 20, kMaxLag = 128, kSpan = 160;
// A voice correlates with itself one pitch period on at 0.7 and more (0.8-0.95
// on vowels, clean or at 10 dB SNR); breath and hiss below 0.4.
constexpr double kMinCorrelation = 0.6;
// Quieter than this (RMS, 16-bit units, about -50 dBFS) is no voice.
constexpr double kMinRms = 100;

}  // namespace

void VoicedSpan::Restart() {
  window_.clear();
  held_.clear();
  since_hop_ = 0;
  since_voice_ = 0;
  voiced_ = false;
  passing_ = false;
}

bool VoicedSpan::WindowVoiced() const {
  double x[kWindow / 2];
  double energy = 0;
  const int16_t* w = window_.data() + window_.size() - kWindow;
  for (size_t i = 0; i < kWindow / 2; ++i) {
    x[i] = 0.5 * (w[2 * i] + w[2 * i + 1]);
    energy += x[i] * x[i];
  }
  if (std::sqrt(energy / (kWindow / 2)) < kMinRms) return false;
  // Normalized correlation of the last kSpan samples with those `lag` before.
  const double* now = x + kWindow / 2 - kSpan;
  double now_energy = 0;
  for (int i = 0; i < kSpan; ++i) now_energy += now[i] * now[i];
  double prev = 0, best = 0;
  bool rising = false;
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    const double* then = now - lag;
    double cross = 0, then_energy = 0;
    for (int i = 0; i < kSpan; ++i) {
      cross += now[i] * then[i];
      then_energy += then[i] * then[i];
    }
    const double r = cross / std::sqrt(now_energy * then_energy + 1e-9);
    // A peak, not the slope down from lag 0 that any low sound has.
    if (rising && r < prev) best = std::max(best, prev);
    rising = r > prev;
    prev = r;
  }
  return best >= kMinCorrelation;
}

void VoicedSpan::Push(const int16_t* samples, size_t count, std::vector<int16_t>* out) {
  for (size_t i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    window_.push_back(s);
    if (window_.size() >= 4 * kWindow) window_.erase(window_.begin(), window_.end() - kWindow);
    held_.push_back(s);
    ++since_voice_;
    if (++since_hop_ < kHop) continue;
    since_hop_ = 0;
    if (window_.size() >= kWindow && WindowVoiced()) {
      if (!passing_) {
        // The margin before the window's start goes on with the window.
        const size_t keep = std::min(held_.size(), kLeadSamples + kWindow);
        held_.erase(held_.begin(), held_.end() - keep);
      }
      voiced_ = passing_ = true;
      since_voice_ = 0;
    }
    if (!passing_ && held_.size() > kMaxHeldSamples) passing_ = true;
    if (Passes()) {
      out->insert(out->end(), held_.begin(), held_.end());
      held_.clear();
    }
  }
  if (Passes()) {
    out->insert(out->end(), held_.begin(), held_.end());
    held_.clear();
  }
}

void VoicedSpan::Finish(std::vector<int16_t>* out) {
  if (!voiced_) out->insert(out->end(), held_.begin(), held_.end());
  held_.clear();
}

}  // namespace perception
}  // namespace zorvik
