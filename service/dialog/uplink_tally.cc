// The session's uplink tally; see uplink_tally.h.
#include "dialog/uplink_tally.h"

#include "dialog/steady_micros.h"

namespace zorvik {

// Keeps running totals and a digest of the frames as they come, so the summary needs none of the
// audio kept.
void UplinkTally::Count(const uint8_t* data, size_t size, TimePoint now) {
  // The count before this frame is tested, so the first frame alone sets first_.
  if (frames_++ == 0) first_ = now;
  last_ = now;
  bytes_ += static_cast<int64_t>(size);
  sha_.Add(data, size);
}

Json::Value UplinkTally::Summary(int64_t dropped_samples) const {
  Json::Value uplink(Json::objectValue);
  uplink["bytes"] = static_cast<Json::Int64>(bytes_);
  uplink["sha256"] = sha_.Hex();
  uplink["frames"] = static_cast<Json::Int64>(frames_);
  // Without frames the time points hold no real time, so 0 is written.
  uplink["first_us"] = frames_ > 0 ? SteadyMicros(first_) : 0;
  uplink["last_us"] = frames_ > 0 ? SteadyMicros(last_) : 0;
  if (dropped_samples > 0) uplink["dropped_samples"] = static_cast<Json::Int64>(dropped_samples);
  return uplink;
}

}  // namespace zorvik
