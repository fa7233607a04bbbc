// The service's network side: a WebSocket listener (ws:// and wss:// on one
// port) that runs a Session per connection on a small thread pool.
#ifndef ZORVIK_SERVICE_SERVER_H_
#define ZORVIK_SERVICE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/server_config.h"
#include "status.h"

namespace zorvik {

// Thread-safe: Shutdown may come from any thread (e.g. a signal waiter).
class Server {
 public:
  // Binds and listens (so port() is known) but serves nothing before Start.
  static std::unique_ptr<Server> Create(ServerConfig config, Status* status);

  virtual ~Server() = default;
  virtual uint16_t port() const = 0;
  // The operations listener's port; 0 without one.
  virtual uint16_t ops_port() const = 0;
  virtual void Start() = 0;
  // Refuses new connections, ends every session with `failed` 1009, waits a
  // bounded time for them to close, then stops and joins all threads.
  virtual void Shutdown() = 0;
  // Begins the drain: /healthz answers 503 draining, new sessions are
  // refused (503, code 1009), and each session ends with `failed` 1009 and
  // a going-away close once the turn it is in is over (answer included).
  // Returns at once; idempotent.
  virtual void Drain() = 0;
  // After Drain: true once no session is left, false when `limit` passed.
  virtual bool WaitUntilDrained(std::chrono::milliseconds limit) = 0;
  virtual size_t ActiveSessions() const = 0;
  // Connections accepted whose WebSocket is not open yet.
  virtual size_t Handshakes() const = 0;

 protected:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SERVER_H_
