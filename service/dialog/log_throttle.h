// Keeps a session's repeated log lines (refused actions, changing frames)
// from flooding the log: of each kind the first few pass, then one per
// interval, which tells how many were held back.
#ifndef ZORVIK_SERVICE_LOG_THROTTLE_H_
#define ZORVIK_SERVICE_LOG_THROTTLE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class LogThrottle {
 public:
  static constexpr int kBurst = 3;
  static constexpr std::chrono::seconds kInterval{10};

  // True when a line of `kind` (a name the code chose, not client text) may
  // be logged at `now`; `held_back` is then the lines of that kind not
  // logged since the last one.
  bool Allow(const char* kind, std::chrono::steady_clock::time_point now, int64_t* held_back);

 private:
  struct Kind {
    std::string name;
    int passed = 0;
    int64_t held_back = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::vector<Kind> kinds_;  // a handful, fixed by the code
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LOG_THROTTLE_H_
