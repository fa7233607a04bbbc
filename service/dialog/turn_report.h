// A finished turn as the session saw it: what the service's metrics count.
#ifndef ZORVIK_SERVICE_DIALOG_TURN_REPORT_H_
#define ZORVIK_SERVICE_DIALOG_TURN_REPORT_H_

#include <cstdint>
#include <limits>

#include "answer/answer.h"
#include "dialog/turn_times.h"

namespace zorvik {

struct TurnReport {
  Hearing hearing = Hearing::kNothing;
  bool cut = false;
  const TurnTimes* times = nullptr;  // valid during the call only
  bool sent_to_decoders = false;
  int64_t decoder_wait_ms = 0;
  // How far the turn's microphone stream arrived behind real time (below 0:
  // it came faster); NaN for a turn with fewer than two frames.
  double uplink_lag_s = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_DIALOG_TURN_REPORT_H_
