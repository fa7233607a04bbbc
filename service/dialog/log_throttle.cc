// Per-session log throttle; see log_throttle.h.
#include "dialog/log_throttle.h"

namespace zorvik {

bool LogThrottle::Allow(const char* kind, std::chrono::steady_clock::time_point now,
                        int64_t* held_back) {
  Kind* k = nullptr;
  for (Kind& known : kinds_) {
    if (known.name == kind) k = &known;
  }
  if (k == nullptr) {
    kinds_.push_back(Kind{kind});
    k = &kinds_.back();
  }
  // With kBurst at 3, the fourth line of a kind passes only when kInterval has gone by since the
  // last one that passed; a held-back line does not move `last`.
  if (k->passed >= kBurst && now - k->last < kInterval) {
    ++k->held_back;
    return false;
  }
  ++k->passed;
  k->last = now;
  *held_back = k->held_back;
  k->held_back = 0;
  return true;
}

}  // namespace zorvik
