// The routes of http_endpoints.h.
#include "net/http_endpoints.h"

namespace zorvik {
namespace {

HttpReply Text(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

HttpReply HealthReply(Health health) {
  // Draining and not ready share status 503, so a balancer that goes by the status stops sending
  // traffic in both cases; the body tells them apart.
  switch (health) {
    case Health::kReady:
      return Text(200, "ready\n");
    case Health::kDraining:
      return Text(503, "draining\n");
    case Health::kNotReady:
      break;
  }
  return Text(503, "not ready\n");
}

HttpReply MethodNotAllowed(const char* allow) {
  HttpReply reply = Text(405, "method not allowed\n");
  // HTTP requires a 405 reply to list the methods the path accepts.
  reply.headers.emplace_back("Allow", allow);
  return reply;
}

}  // namespace

std::optional<HttpReply> ServeOpsRoute(const std::string& method, const std::string& path,
                                       bool ops_listener, OpsState& state) {
  // HEAD is answered like GET, with the body filled in.
  const bool get = method == "GET" || method == "HEAD";
  if (path == "/healthz") {
    if (!get) return MethodNotAllowed("GET, HEAD");
    return HealthReply(state.health());
  }
  // Comes after /healthz, which every listener serves. On the public listener even /metrics gives
  // no reply here, so the caller goes on with its own checks.
  if (!ops_listener) return std::nullopt;
  if (path == "/metrics") {
    if (!get) return MethodNotAllowed("GET, HEAD");
    HttpReply reply = Text(200, state.RenderMetrics());
    reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return reply;
  }
  if (path == "/admin/drain") {
    if (method != "POST") return MethodNotAllowed("POST");
    state.RequestDrain();
    // 202 and not 200, because the drain has been requested but need not be over.
    return Text(202, "draining\n");
  }
  return Text(404, "no such path\n");
}

}  // namespace zorvik
