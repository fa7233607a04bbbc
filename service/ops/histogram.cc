// Histogram: one relaxed increment per observation; the cumulative counts
// of the text format are summed when written.
#include "ops/histogram.h"

#include <cstdio>

namespace zorvik {

void Histogram::Observe(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Write(const std::string& name, const std::string& labels,
                      std::string* out) const {
  const std::string sep = labels.empty() ? "" : ",";
  uint64_t cumulative = 0;
  char bound[32];
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    if (i < kBounds.size()) {
      std::snprintf(bound, sizeof(bound), "%g", kBounds[i]);
    } else {
      std::snprintf(bound, sizeof(bound), "+Inf");
    }
    *out += name + "_bucket{" + labels + sep + "le=\"" + bound + "\"} " +
            std::to_string(cumulative) + "\n";
  }
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  char sum[48];
  std::snprintf(sum, sizeof(sum), "%.6f", sum_us_.load(std::memory_order_relaxed) / 1e6);
  *out += name + "_sum" + braces + " " + sum + "\n";
  // The buckets were read one by one while others may add: the count is
  // their sum, so that +Inf and _count agree.
  *out += name + "_count" + braces + " " + std::to_string(cumulative) + "\n";
}

}  // namespace zorvik
