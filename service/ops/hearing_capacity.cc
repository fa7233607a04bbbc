// The node's hearing capacity and demand; see hearing_capacity.h.
#include "ops/hearing_capacity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvik {
namespace {

// Decoded speech before the measured cost replaces the prior.
constexpr double kCostKnownAfterS = 5.0;

double Seconds(HearingCapacity::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

HearingCapacity::HearingCapacity(const HearingCapacityConfig& config)
    : config_(config), cost_(config.prior_cost) {}

void HearingCapacity::Update(const HearingReading& reading, Clock::time_point now) {
  MutexLock lock(&mu_);
  if (!have_reading_) {
    have_reading_ = true;
    last_ = reading;
    last_at_ = now;
    return;
  }
  const double elapsed = Seconds(now - last_at_);
  if (elapsed < 0.05) return;  // too short to tell a rate from
  const double offered = std::max(0.0, reading.offered_s - last_.offered_s);
  const double decoded = std::max(0.0, reading.decoded_s - last_.decoded_s);
  const double cpu = std::max(0.0, reading.cpu_s - last_.cpu_s);
  // Speakers at once: speech offered per second, smoothed over the window;
  // the same for the cores the rest of the service keeps busy. (Other
  // processes are left out: on a machine shared with them the decoders,
  // which yield to everything, fall behind and say so turn by turn.)
  const double alpha = 1.0 - std::exp(-elapsed / Seconds(config_.window));
  speaking_ += alpha * (offered / elapsed - speaking_);
  if (reading.process_cpu_s > 0 && last_.process_cpu_s > 0) {
    const double busy = std::max(0.0, reading.process_cpu_s - last_.process_cpu_s);
    other_cores_ += alpha * (std::max(0.0, busy - cpu) / elapsed - other_cores_);
  }
  last_ = reading;
  last_at_ = now;
  // The cost, weighted by the speech it was measured on; the prior counts
  // as the first few seconds of it.
  if (decoded > 0) {
    const double prior_weight = std::max(0.0, kCostKnownAfterS - cost_weight_s_);
    const double weight = cost_weight_s_ + prior_weight;
    const double measured = cpu / decoded;
    // Older speech fades over a few minutes of it, so the figure follows a
    // machine that gets busier.
    const double kept = std::min(weight, 300.0);
    cost_ = (cost_ * kept + measured * decoded) / (kept + decoded);
    cost_weight_s_ += decoded;
  }
}

void HearingCapacity::Admitted(Clock::time_point now) {
  MutexLock lock(&mu_);
  admitted_.push_back(now);
}

double HearingCapacity::CapacityLocked() const {
  if (config_.max_speakers < 0) return std::numeric_limits<double>::infinity();
  if (config_.max_speakers > 0) return config_.max_speakers;
  const double cores = config_.headroom * std::max(1, config_.threads) - other_cores_;
  return std::max(0.0, cores) / std::max(cost_, 1e-6);
}

double HearingCapacity::NewSessionLocked() const {
  // A fixed bound counts speakers alone.
  if (config_.max_speakers > 0) return config_.prior_share;
  return config_.prior_share + config_.prior_other_cores / std::max(cost_, 1e-6);
}

double HearingCapacity::DemandLocked(Clock::time_point now, size_t* young) const {
  // A session's speech shows fully in `speaking_` about two windows after
  // it began; until then it counts at the prior share.
  const auto horizon = now - 2 * config_.window;
  while (!admitted_.empty() && admitted_.front() < horizon) admitted_.pop_front();
  *young = admitted_.size();
  return speaking_ + NewSessionLocked() * static_cast<double>(admitted_.size());
}

bool HearingCapacity::Admits(Clock::time_point now) const {
  MutexLock lock(&mu_);
  const double capacity = CapacityLocked();
  if (std::isinf(capacity)) return true;
  size_t young = 0;
  return DemandLocked(now, &young) + NewSessionLocked() <= capacity;
}

HearingCapacity::Figures HearingCapacity::figures(Clock::time_point now) const {
  MutexLock lock(&mu_);
  Figures f;
  f.cost = cost_;
  f.other_cores = other_cores_;
  f.capacity = CapacityLocked();
  f.speaking = speaking_;
  f.demand = DemandLocked(now, &f.new_sessions);
  return f;
}

}  // namespace zorvik
