// How many speakers the node hears at once, and whether one more session
// fits: the capacity from what decoding has cost so far and the CPU the
// rest of the service's work leaves it (connections, looking, synthesis),
// the demand from the speech the sessions have brought,
// with newly admitted sessions counted at a prior share until their own
// speech and work show in the figures. A node past it
// refuses new sessions (503) and says `not ready`, so that a balancer sends
// them elsewhere instead of their turns going unheard here.
#ifndef ZORVIK_SERVICE_OPS_HEARING_CAPACITY_H_
#define ZORVIK_SERVICE_OPS_HEARING_CAPACITY_H_

#include <chrono>
#include <cstddef>
#include <deque>

#include "zorvik/mutex.h"

namespace zorvik {

struct HearingCapacityConfig {
  // Decoding threads (each takes at most a core).
  int threads = 1;
  // Speakers at once the node admits: > 0 fixes it; 0 measures it from the
  // decoding cost; < 0 sets no bound.
  double max_speakers = 0;
  // The share of the decoding threads' cores that hearing may plan on: the
  // network, looking and synthesis need the rest, and speech comes in bursts.
  double headroom = 0.7;
  // Core-seconds per second of speech until enough speech has been decoded
  // to know (the service's word model costs about 0.04-0.06).
  double prior_cost = 0.08;
  // Speaking share of a session whose speech is not yet in the figures:
  // all of it. People who take turns with a spoken answer speak about a
  // third of the time, but devices that connect together (after an outage,
  // at the start of a shift) speak together at first.
  double prior_share = 1.0;
  // Cores the rest of a new session's work takes (its connection, looks at
  // its pictures, its answers) until it shows in the machine's figures.
  double prior_other_cores = 0.005;
  // Time constant of the moving figures.
  std::chrono::milliseconds window{10000};
};

// Cumulative readings of the decoders (perception::DecodingTotals).
struct HearingReading {
  double offered_s = 0;
  double decoded_s = 0;
  double cpu_s = 0;
  double process_cpu_s = 0;  // the whole service's CPU time; 0: not known
};

// Thread-safe.
class HearingCapacity {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HearingCapacity(const HearingCapacityConfig& config);

  // A reading at `now`; readings come in order, any number of times.
  void Update(const HearingReading& reading, Clock::time_point now);
  // A session was admitted at `now` (counted at the prior share for a while).
  void Admitted(Clock::time_point now);

  // Whether one more session fits: the demand with it, at the prior share,
  // within the capacity. Sessions that have been quiet for a while count as
  // what they speak (a node of idle devices takes many).
  bool Admits(Clock::time_point now) const;

  struct Figures {
    double cost = 0;         // core-seconds per second of speech
    double other_cores = 0;  // the service's busy cores besides decoding
    double capacity = 0;     // speakers at once; infinite when unbounded
    double speaking = 0;     // speakers at once, measured
    double demand = 0;       // measured, plus the newly admitted at the prior share
    size_t new_sessions = 0;
  };
  Figures figures(Clock::time_point now) const;

 private:
  double CapacityLocked() const REQUIRES(mu_);
  double DemandLocked(Clock::time_point now, size_t* young) const REQUIRES(mu_);
  // What one new session is expected to add to the demand, in speakers.
  double NewSessionLocked() const REQUIRES(mu_);

  const HearingCapacityConfig config_;
  mutable Mutex mu_;
  bool have_reading_ GUARDED_BY(mu_) = false;
  HearingReading last_ GUARDED_BY(mu_);
  Clock::time_point last_at_ GUARDED_BY(mu_){};
  double cost_ GUARDED_BY(mu_);
  double cost_weight_s_ GUARDED_BY(mu_) = 0;  // decoded speech behind `cost_`
  double speaking_ GUARDED_BY(mu_) = 0;
  double other_cores_ GUARDED_BY(mu_) = 0;
  mutable std::deque<Clock::time_point> admitted_ GUARDED_BY(mu_);
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_OPS_HEARING_CAPACITY_H_
