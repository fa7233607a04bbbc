// The fault proxy's listener, rule queue, counters and thread.
#include "fault_proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "fault_proxy_connection.h"
#include "zorvik/mutex.h"

namespace zorviktest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs a loopback TCP forwarder on one thread of its own while test threads steer and watch it.
// Each accepted socket is either reset or given an id, the oldest queued rule if there is one, and
// a connection object whose hooks report bytes, faults and ends back into the stats, waking
// waiters. Calls that touch live connections are posted to the proxy's thread and waited for;
// rules, the refusal window and counters are shared under a mutex. Start succeeds at most once,
// and Stop is final.
FaultRule FaultRule::AfterBytes(FaultAction action, Direction direction, uint64_t bytes,
                                std::chrono::milliseconds stall_for) {
  FaultRule rule;
  rule.action = action;
  rule.direction = direction;
  rule.after_bytes = bytes;
  rule.stall_for = stall_for;
  return rule;
}

FaultRule FaultRule::AfterTime(FaultAction action, std::chrono::milliseconds delay,
                               std::chrono::milliseconds stall_for) {
  FaultRule rule;
  rule.action = action;
  rule.after_time = delay;
  rule.stall_for = stall_for;
  return rule;
}

// With neither trigger set, the rule has nothing to wait for but the connection itself.
FaultRule FaultRule::AtOnce(FaultAction action, std::chrono::milliseconds stall_for) {
  FaultRule rule;
  rule.action = action;
  rule.stall_for = stall_for;
  return rule;
}

class FaultProxy::Impl {
 public:
  Impl(tcp::endpoint target, Options options) : target_(std::move(target)), options_(options) {}

  bool Start() EXCLUDES(lifecycle_mu_) {
    zorvik::MutexLock lifecycle(&lifecycle_mu_);
    // stopped_ is never cleared, so a proxy cannot be started after Stop, even one that was never
    // running.
    if (thread_.joinable() || stopped_) return false;
    error_code ec;
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    port_ = acceptor_.local_endpoint(ec).port();
    // Queued before the thread starts: run() returns at once when the context has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void Stop() EXCLUDES(lifecycle_mu_) {
    zorvik::MutexLock lifecycle(&lifecycle_mu_);
    stopped_ = true;
    if (!thread_.joinable()) return;
    // The acceptor, timer and live_ belong to the proxy's thread, so they are closed there and not
    // from the caller.
    asio::post(io_, [this] {
      stopping_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      accept_retry_.cancel();
      for (auto& [id, connection] : std::map(live_)) connection->Stop();
    });
    // Every socket and timer is closed: run() ends once their handlers ran.
    thread_.join();
    live_.clear();
  }

  int port() const { return port_; }

  void AddRule(const FaultRule& rule) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    rules_.push_back(rule);
    changed_.SignalAll();
  }

  void ApplyNow(const FaultRule& rule) EXCLUDES(lifecycle_mu_) {
    zorvik::MutexLock lifecycle(&lifecycle_mu_);
    if (!thread_.joinable() || stopped_) return;
    std::promise<void> attached;
    std::future<void> done = attached.get_future();
    // The references to locals stay valid because the caller blocks below until the promise is
    // set. lifecycle_mu_ stays held meanwhile, so Stop cannot end the loop before this handler
    // runs. Called on the proxy's own thread, it would wait for itself.
    asio::post(io_, [this, &rule, &attached] {
      for (auto& [id, connection] : std::map(live_)) connection->Apply(rule);
      attached.set_value();
    });
    done.wait();
  }

  void RefuseFor(std::chrono::milliseconds duration) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    // The latest call replaces the window rather than extending it: a duration of 0 after one of
    // 500 ms ends the refusals.
    refuse_until_ = std::chrono::steady_clock::now() + duration;
  }

  ProxyStats Stats() const EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    return StatsLocked();
  }

  bool WaitFor(const std::function<bool(const ProxyStats&)>& done,
               std::chrono::milliseconds limit) const EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    zorvik::MutexLock lock(&mu_);
    // done runs with mu_ held, so it must not call Stats, AddRule or WaitFor on this proxy.
    while (!done(StatsLocked())) {
      if (!changed_.WaitUntil(deadline)) return done(StatsLocked());
    }
    return true;
  }

 private:
  ProxyStats StatsLocked() const REQUIRES(mu_) {
    ProxyStats stats = stats_;
    stats.rules_pending = rules_.size();
    return stats;
  }

  void Accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      // Stop closes the acceptor, which aborts the pending accept; not accepting again lets run()
      // finish.
      if (stopping_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        OnAccept(std::move(socket));
        Accept();
        return;
      }
      // Out of descriptors, say: try again shortly rather than spin.
      accept_retry_.expires_after(std::chrono::milliseconds(50));
      accept_retry_.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && !stopping_) Accept();
      });
    });
  }

  void OnAccept(tcp::socket socket) EXCLUDES(mu_) {
    bool refuse = false;
    uint64_t id = 0;
    std::optional<FaultRule> rule;
    {
      zorvik::MutexLock lock(&mu_);
      // With the default cap of 32, a connection arriving while 32 are in live_ is refused. An
      // ended one still counts until its posted erase has run.
      refuse = std::chrono::steady_clock::now() < refuse_until_ ||
               live_.size() >= options_.max_connections;
      if (refuse) {
        ++stats_.refused;
      } else {
        // The id is the count before this connection, so the first gets 0 and ids match indexes in
        // connections while records are kept. Refused connections use up neither an id nor a rule.
        id = stats_.accepted++;
        if (stats_.connections.size() < kMaxConnectionRecords) stats_.connections.emplace_back();
        if (!rules_.empty()) {
          rule = rules_.front();
          rules_.pop_front();
        }
      }
      changed_.SignalAll();
    }
    if (refuse) {
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return;
    }
    auto connection =
        std::make_shared<ProxyConnection>(std::move(socket), target_, options_, HooksFor(id));
    live_[id] = connection;
    connection->Start(std::move(rule));
  }

  ProxyConnection::Hooks HooksFor(uint64_t id) {
    ProxyConnection::Hooks hooks;
    hooks.forwarded = [this, id](Direction direction, size_t bytes) {
      Forwarded(id, direction, bytes);
    };
    hooks.fault_fired = [this, id] { FaultFired(id); };
    hooks.ended = [this, id](ConnectionEnd end) {
      Ended(id, end);
      // Later: the connection may be inside this very call.
      asio::post(io_, [this, id] { live_.erase(id); });
    };
    return hooks;
  }

  void Forwarded(uint64_t id, Direction direction, size_t bytes) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    // kEither would be booked as downlink here.
    const bool up = direction == Direction::kClientToServer;
    (up ? stats_.client_to_server : stats_.server_to_client) += bytes;
    if (ConnectionStats* record = RecordLocked(id)) {
      (up ? record->client_to_server : record->server_to_client) += bytes;
    }
    changed_.SignalAll();
  }

  void FaultFired(uint64_t id) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    if (ConnectionStats* record = RecordLocked(id)) record->fault_fired = true;
    changed_.SignalAll();
  }

  void Ended(uint64_t id, ConnectionEnd end) EXCLUDES(mu_) {
    zorvik::MutexLock lock(&mu_);
    if (ConnectionStats* record = RecordLocked(id)) record->end = end;
    changed_.SignalAll();
  }

  // Past the records kept, only the totals count.
  ConnectionStats* RecordLocked(uint64_t id) REQUIRES(mu_) {
    // Record 1023 is the last, so id 1024 gives null. Use the pointer only under mu_: a later
    // emplace_back may move the records.
    return id < stats_.connections.size() ? &stats_.connections[id] : nullptr;
  }

  // Declared first, destroyed last: the sockets below belong to it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_retry_{io_};
  const tcp::endpoint target_;
  const Options options_;

  // Held across the join in Stop and the wait in ApplyNow, so no handler on the proxy's thread may
  // take it.
  zorvik::Mutex lifecycle_mu_;
  std::thread thread_ GUARDED_BY(lifecycle_mu_);
  bool stopped_ GUARDED_BY(lifecycle_mu_) = false;
  std::atomic<int> port_{0};

  // The proxy's thread only.
  std::map<uint64_t, std::shared_ptr<ProxyConnection>> live_;
  // The handlers' own counterpart of stopped_, which they cannot read without lifecycle_mu_.
  bool stopping_ = false;

  mutable zorvik::Mutex mu_;
  mutable zorvik::CondVar changed_{&mu_};
  std::deque<FaultRule> rules_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point refuse_until_ GUARDED_BY(mu_);
  ProxyStats stats_ GUARDED_BY(mu_);
};

FaultProxy::FaultProxy(std::string target_address, int target_port)
    : FaultProxy(std::move(target_address), target_port, Options()) {}

// make_address throws on anything but a numeric address, so a host name fails here and not in
// Start.
FaultProxy::FaultProxy(std::string target_address, int target_port, Options options)
    : impl_(std::make_unique<Impl>(
          tcp::endpoint(asio::ip::make_address(target_address), static_cast<uint16_t>(target_port)),
          options)) {}

// Handlers hold a bare pointer to Impl, so the thread has to be joined before impl_ goes. After an
// earlier Stop this finds no thread and returns.
FaultProxy::~FaultProxy() { Stop(); }

bool FaultProxy::Start() { return impl_->Start(); }
void FaultProxy::Stop() { impl_->Stop(); }
int FaultProxy::port() const { return impl_->port(); }
void FaultProxy::AddRule(const FaultRule& rule) { impl_->AddRule(rule); }
void FaultProxy::ApplyNow(const FaultRule& rule) { impl_->ApplyNow(rule); }
void FaultProxy::RefuseFor(std::chrono::milliseconds duration) { impl_->RefuseFor(duration); }
ProxyStats FaultProxy::Stats() const { return impl_->Stats(); }
bool FaultProxy::WaitFor(const std::function<bool(const ProxyStats&)>& done,
                         std::chrono::milliseconds limit) const {
  return impl_->WaitFor(done, limit);
}

}  // namespace zorviktest
