// A latency histogram with fixed buckets, safe to fill from any thread
// without a lock, written in the Prometheus text format.
#ifndef ZORVIK_SERVICE_OPS_HISTOGRAM_H_
#define ZORVIK_SERVICE_OPS_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace zorvik {

class Histogram {
 public:
  // Upper bounds in seconds, the same for every histogram of the service so
  // that stages can be compared bucket by bucket.
  static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};

  // Negative values count as 0.
  void Observe(double seconds);

  // The `_bucket`, `_sum` and `_count` lines of `name`; `labels` is either
  // empty or `key="value",...` without braces.
  void Write(const std::string& name, const std::string& labels, std::string* out) const;

  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // the last: +Inf only
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_us_{0};
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_OPS_HISTOGRAM_H_
