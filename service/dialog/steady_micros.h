// A steady-clock time as the records and events carry it.
#ifndef ZORVIK_SERVICE_STEADY_MICROS_H_
#define ZORVIK_SERVICE_STEADY_MICROS_H_

#include <json/json.h>

#include <chrono>

namespace zorvik {

// Microseconds on CLOCK_MONOTONIC, the steady clock here: the same in every
// process of the host, so a client's own stamps compare with them.
inline Json::Int64 SteadyMicros(std::chrono::steady_clock::time_point at) {
  return static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_STEADY_MICROS_H_
