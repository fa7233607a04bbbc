// A TCP proxy for fault tests: it forwards loopback connections to a target
// byte for byte and, on the test's request, cuts, resets, stalls or refuses
// them at a chosen point (after so many bytes one way, after a time, now).
#ifndef ZORVIK_TESTS_SUPPORT_FAULT_PROXY_H_
#define ZORVIK_TESTS_SUPPORT_FAULT_PROXY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorviktest {

enum class Direction {
  kClientToServer,  // uplink
  kServerToClient,  // downlink
  kEither,          // both ways counted together
};

enum class FaultAction {
  kClose,      // FIN to both sides once what was let through is delivered
  kReset,      // RST to both sides (SO_LINGER 0, then close)
  kStall,      // forward nothing for `stall_for`, then go on with the held data
  kBlackhole,  // swallow everything for `stall_for`, then reset (a dead path)
};

// One fault for one connection. Counting starts when the rule is attached to
// a connection (its accept for a queued rule, the call for ApplyNow). It fires
// once `after_bytes` have been forwarded in `direction` (exactly that many get
// through; the rest waits or is dropped) or after `after_time`, whichever
// comes first; with neither, as soon as both sides are connected.
struct FaultRule {
  FaultAction action = FaultAction::kClose;
  Direction direction = Direction::kEither;
  std::optional<uint64_t> after_bytes;
  std::optional<std::chrono::milliseconds> after_time;
  std::chrono::milliseconds stall_for{0};  // kStall and kBlackhole only

  static FaultRule AfterBytes(FaultAction action, Direction direction, uint64_t bytes,
                              std::chrono::milliseconds stall_for = {});
  static FaultRule AfterTime(FaultAction action, std::chrono::milliseconds delay,
                             std::chrono::milliseconds stall_for = {});
  static FaultRule AtOnce(FaultAction action, std::chrono::milliseconds stall_for = {});
};

enum class ConnectionEnd {
  kOpen,         // still forwarding (or draining after a cut)
  kClosed,       // both sides closed by themselves
  kCut,          // closed by a kClose fault
  kReset,        // reset by a kReset or kBlackhole fault
  kPeerError,    // a side failed (e.g. reset by its peer)
  kUnreachable,  // the target refused the connection
  kStopped,      // closed by Stop()
};

struct ConnectionStats {
  uint64_t client_to_server = 0;  // bytes forwarded
  uint64_t server_to_client = 0;
  bool fault_fired = false;
  ConnectionEnd end = ConnectionEnd::kOpen;
};

struct ProxyStats {
  uint64_t accepted = 0;  // connections forwarded (refused ones not counted)
  uint64_t refused = 0;   // reset at once: refusal window or connection cap
  uint64_t client_to_server = 0;
  uint64_t server_to_client = 0;
  size_t rules_pending = 0;
  // In accept order; the first kMaxConnectionRecords only.
  std::vector<ConnectionStats> connections;
};

// Every public call is thread-safe. The proxy runs on one thread of its own;
// Stop() (or the destructor) closes every socket and joins it, and nothing
// runs afterwards. Bounded: at most `max_connections` open at once (more are
// reset at accept), and per direction at most `buffer_bytes` held by the
// proxy during a stall (the rest waits in the kernel's socket buffers).
class FaultProxy {
 public:
  static constexpr size_t kMaxConnectionRecords = 1024;

  struct Options {
    size_t max_connections = 32;
    size_t buffer_bytes = 16 * 1024;
    // After a cut, how long the proxy reads and drops what the sides still
    // send before closing for good (closing with unread data would reset).
    std::chrono::milliseconds drain_limit{2000};
  };

  // `target_address` is numeric (e.g. "127.0.0.1").
  FaultProxy(std::string target_address, int target_port);
  FaultProxy(std::string target_address, int target_port, Options options);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on 127.0.0.1 on a free port and starts forwarding; false when it
  // cannot listen.
  bool Start();
  void Stop();
  // The port it listens on; 0 before Start().
  int port() const;

  // Queued: each new connection takes the next rule, in order.
  void AddRule(const FaultRule& rule);
  // Attached to every open connection (replacing a rule not yet fired)
  // before it returns.
  void ApplyNow(const FaultRule& rule);
  // New connections are reset at once for `duration`, then forwarded again.
  void RefuseFor(std::chrono::milliseconds duration);

  ProxyStats Stats() const;
  // True as soon as `done` holds for the stats; false after `limit`.
  bool WaitFor(const std::function<bool(const ProxyStats&)>& done,
               std::chrono::milliseconds limit) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_SUPPORT_FAULT_PROXY_H_
