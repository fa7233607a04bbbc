// A session's clock in tests: time moves only when the test says, and every
// deadline the session asks for on the way is run at its own time.
#ifndef ZORVIK_TESTS_SERVICE_SESSION_CLOCK_H_
#define ZORVIK_TESTS_SERVICE_SESSION_CLOCK_H_

#include <algorithm>
#include <chrono>
#include <optional>

#include "dialog/session.h"

namespace zorvik {

inline void AdvanceSession(Session& session, TimePoint* now, std::chrono::milliseconds by) {
  const TimePoint end = *now + by;
  while (true) {
    std::optional<TimePoint> at = session.NextDeadline();
    if (!at || *at > end) break;
    *now = std::max(*now, *at);
    session.OnTimer(*now);
  }
  *now = end;
}

}  // namespace zorvik

#endif  // ZORVIK_TESTS_SERVICE_SESSION_CLOCK_H_
