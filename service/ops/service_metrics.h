// What the service counts for scrapers: sessions, turns, stage latencies,
// resumes, refusals and bytes. Every member is an atomic: the per-frame
// paths add to them without a lock. Render writes the Prometheus text
// exposition format (version 0.0.4).
#ifndef ZORVIK_SERVICE_OPS_SERVICE_METRICS_H_
#define ZORVIK_SERVICE_OPS_SERVICE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "answer/answer.h"
#include "dialog/turn_report.h"
#include "ops/histogram.h"

namespace zorvik {

enum class Scheme { kWs = 0, kWss = 1 };

// Why an upgrade (or a connection before it) was turned away.
enum class Refusal {
  kNotFound,         // 404
  kNotUpgrade,       // 426
  kKey,              // 401
  kBusy,             // 503, max sessions
  kShuttingDown,     // 503
  kDraining,         // 503
  kTooLarge,         // 431
  kHandshakeShed,    // closed in its handshake to let a newer connection in
  kOrigin,           // 403: a browser page of a site not allowed
  kHearingFull,      // 503: the node hears as many speakers as it can
  kCount
};

enum class ResumeResult { kResumed = 0, kRefused = 1 };

class ServiceMetrics {
 public:
  // A session's WebSocket opened (v2: the resume subprotocol was taken), and
  // its end.
  void SessionOpened(Scheme scheme, bool v2);
  void SessionEnded(Scheme scheme, bool v2);
  void Detached(int delta) { detached_.fetch_add(delta, std::memory_order_relaxed); }
  void Turn(const TurnReport& report);
  void Resume(ResumeResult result) {
    resumes_[static_cast<int>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  void Refused(Refusal why) {
    refusals_[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  void Received(size_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
  void Sent(size_t bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }

  // What the server knows at the moment of the scrape.
  struct Now {
    size_t handshakes = 0;
    size_t max_sessions = 0;
    bool draining = false;
    // Hearing (ops/hearing_capacity.h); not shown without decoders.
    bool hearing = false;
    double hearing_capacity = 0;  // speakers at once; infinite: no bound
    double hearing_demand = 0;
    double hearing_speaking = 0;
    double hearing_cost = 0;
    bool hearing_full = false;
  };
  // The service's metrics followed by the process's (CPU, memory, files).
  std::string Render(const Now& now) const;

  // For tests.
  int64_t open_sessions() const;
  uint64_t turns(Hearing hearing) const {
    return turns_[static_cast<int>(hearing)].load(std::memory_order_relaxed);
  }
  uint64_t refusals(Refusal why) const {
    return refusals_[static_cast<int>(why)].load(std::memory_order_relaxed);
  }

 private:
  static constexpr int kHearings = 4;
  enum Stage { kEndpoint, kRecognition, kCompose, kSynthesis, kHandover, kStages };

  std::array<std::atomic<int64_t>, 4> open_{};        // scheme * 2 + v2
  std::array<std::atomic<uint64_t>, 4> opened_{};
  std::atomic<int64_t> detached_{0};
  std::array<std::atomic<uint64_t>, kHearings> turns_{};
  std::atomic<uint64_t> cut_answers_{0};
  Histogram voice_to_voice_;
  std::array<Histogram, kStages> stages_;
  Histogram decoder_wait_;
  Histogram uplink_lag_;
  std::array<std::atomic<uint64_t>, 2> resumes_{};
  std::array<std::atomic<uint64_t>, static_cast<int>(Refusal::kCount)> refusals_{};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_OPS_SERVICE_METRICS_H_
