// One connection through the fault proxy: two pipes (client to server,
// server to client) and the fault armed on it. Lives on the proxy's thread
// only; every member is called there.
#ifndef ZORVIK_TESTS_SUPPORT_FAULT_PROXY_CONNECTION_H_
#define ZORVIK_TESTS_SUPPORT_FAULT_PROXY_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fault_proxy.h"

namespace zorviktest {

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  // Reports to the proxy, on the proxy's thread.
  struct Hooks {
    std::function<void(Direction, size_t)> forwarded;
    std::function<void()> fault_fired;
    std::function<void(ConnectionEnd)> ended;  // once, last
  };

  ProxyConnection(tcp::socket client, tcp::endpoint target, const FaultProxy::Options& options,
                  Hooks hooks);

  // Connects to the target; `rule` is armed once connected.
  void Start(std::optional<FaultRule> rule);
  // Replaces the armed rule (or the one waiting for the connect).
  void Apply(const FaultRule& rule);
  // Closes at once.
  void Stop();

 private:
  enum class State { kConnecting, kForwarding, kDraining, kDone };

  struct Pipe {
    Direction direction;
    tcp::socket* from;
    tcp::socket* to;
    std::vector<char> buffer;
    size_t offset = 0;  // first held byte
    size_t held = 0;    // read and not yet written
    bool reading = false;
    bool writing = false;
    bool eof = false;   // `from` has ended (or failed, while draining)
    bool shut = false;  // the end passed on to `to`
  };

  void OnConnect(const error_code& ec);
  void Pump(Pipe& pipe);
  void StartRead(Pipe& pipe);
  void OnRead(Pipe& pipe, const error_code& ec, size_t bytes);
  void OnWrite(Pipe& pipe, const error_code& ec, size_t bytes);

  void Arm(const FaultRule& rule);
  // True while the armed rule counts bytes going through `pipe`.
  bool Counts(const Pipe& pipe) const;
  void FireWhenDue();
  void Fire();

  void Cut();
  void DrainRead(Pipe& pipe);
  void Reset(ConnectionEnd end);
  void BeginStall(std::chrono::milliseconds duration, bool drop);
  void EndStall();
  void Finish(ConnectionEnd end);

  tcp::socket client_;
  tcp::socket server_;
  tcp::endpoint target_;
  std::chrono::milliseconds drain_limit_;
  Hooks hooks_;
  Pipe up_;
  Pipe down_;
  boost::asio::steady_timer rule_timer_;
  boost::asio::steady_timer stall_timer_;
  boost::asio::steady_timer drain_timer_;

  State state_ = State::kConnecting;
  std::optional<FaultRule> waiting_rule_;  // until connected
  std::optional<FaultRule> rule_;          // armed, not fired
  uint64_t rule_generation_ = 0;           // tells a stale timer from the current one
  uint64_t budget_ = 0;                    // bytes the armed rule still lets through
  bool stalled_ = false;
  bool dropping_ = false;
};

}  // namespace zorviktest

#endif  // ZORVIK_TESTS_SUPPORT_FAULT_PROXY_CONNECTION_H_
