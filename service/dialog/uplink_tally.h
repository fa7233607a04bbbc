// Every microphone frame a session received, whatever its phase: bytes,
// their digest, frames, and when the first and the last came. The record's
// last line carries it, so that a test can tell that nothing was lost and at
// what pace the client sent.
#ifndef ZORVIK_SERVICE_UPLINK_TALLY_H_
#define ZORVIK_SERVICE_UPLINK_TALLY_H_

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "dialog/ids.h"

namespace zorvik {

class UplinkTally {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void Count(const uint8_t* data, size_t size, TimePoint now);

  // {bytes, sha256, frames, first_us, last_us[, dropped_samples]}: the
  // samples the decoder of the uplink dropped, when there were any.
  Json::Value Summary(int64_t dropped_samples) const;

 private:
  int64_t bytes_ = 0;
  int64_t frames_ = 0;
  Sha256 sha_;
  TimePoint first_{};
  TimePoint last_{};
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_UPLINK_TALLY_H_
