// The plain HTTP routes beside the WebSocket path, for balancers, scrapers
// and operators: /healthz on every listener; /metrics and /admin/drain only
// on the operations listener (--ops-port), so that they can be kept off the
// public address. No Beast type here: the server hands over the method and
// path and writes the reply.
#ifndef ZORVIK_SERVICE_NET_HTTP_ENDPOINTS_H_
#define ZORVIK_SERVICE_NET_HTTP_ENDPOINTS_H_

#include <optional>
#include <string>

#include "net/http_exchange.h"

namespace zorvik {

enum class Health { kReady, kDraining, kNotReady };

// What the routes ask of the server; called on a connection's strand.
class OpsState {
 public:
  virtual ~OpsState() = default;
  virtual Health health() const = 0;
  virtual std::string RenderMetrics() const = 0;
  // Starts the drain (as SIGTERM does); idempotent.
  virtual void RequestDrain() = 0;
};

// The reply for a request these routes own, or nothing: on the public
// listener every other path goes on to the WebSocket checks (and the pages,
// if any); on the operations listener anything else is 404.
std::optional<HttpReply> ServeOpsRoute(const std::string& method, const std::string& path,
                                       bool ops_listener, OpsState& state);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_NET_HTTP_ENDPOINTS_H_
