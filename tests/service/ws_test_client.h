// Small synchronous WebSocket clients for tests of zorvik-service over
// loopback: a hand-made upgrade request, and a plain ws:// client that reads
// events as JSON. Asio and Beast come compiled from what the test links.
#ifndef ZORVIK_TESTS_SERVICE_WS_TEST_CLIENT_H_
#define ZORVIK_TESTS_SERVICE_WS_TEST_CLIENT_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "dialog/protocol.h"

namespace zorvik {
namespace wstest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sync reads end after 60 s (emulated and sanitizer runs are slow) rather
// than hang; every read a test makes ends with a frame or a close first.
inline void LimitReads(tcp::socket& socket) {
  timeval tv{60, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// True once the service closed or reset `socket` (within `wait`); bytes it
// sent first are left unread.
inline bool ClosedByPeer(tcp::socket& socket, std::chrono::milliseconds wait) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    // An answer before the close (a 503, say): read past it.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  }
}

// Sends a WebSocket upgrade request by hand; returns the HTTP status and body.
inline int RawUpgrade(uint16_t port, const std::string& authorization, const std::string& target,
               std::string* body, bool upgrade = true) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  LimitReads(socket);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
  }
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  if (body) *body = res.body();
  return ec ? -1 : static_cast<int>(res.result_int());
}

// A plain ws:// client.
class Client {
 public:
  explicit Client(uint16_t port) : ws_(ioc_) { port_ = port; }

  // 101 when the upgrade succeeds (see RawUpgrade for refusals).
  // `subprotocols`: the Sec-WebSocket-Protocol offered, none when empty;
  // `headers`: more of the upgrade request's.
  int Connect(const std::string& authorization, const std::string& path = kInferencePath,
              const std::string& subprotocols = "",
              const std::map<std::string, std::string>& headers = {}) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    LimitReads(socket);
    websocket::response_type res;
    ws_.set_option(websocket::stream_base::decorator(
        [authorization, subprotocols, headers](websocket::request_type& r) {
          if (!authorization.empty()) r.set(http::field::authorization, authorization);
          if (!subprotocols.empty()) r.set(http::field::sec_websocket_protocol, subprotocols);
          for (const auto& [name, value] : headers) r.set(name, value);
        }));
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", path, ec);
    subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
    return ec ? -1 : static_cast<int>(res.result_int());
  }
  // The subprotocol the service took; empty when none.
  const std::string& subprotocol() const { return subprotocol_; }

  void Text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void Binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(net::buffer(bytes));
  }
  // The next text frame as JSON (binary frames are counted and skipped);
  // null once the connection is closed.
  Json::Value Next() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        closed_ = true;
        return Json::Value();
      }
      if (!ws_.got_text()) {
        binary_bytes_ += buffer.size();
        continue;
      }
      Json::Value value;
      EXPECT_TRUE(ParseJsonObject(beast::buffers_to_string(buffer.data()), &value));
      return value;
    }
  }
  // Reads up to and including the first event of `type`.
  Json::Value NextOf(const std::string& type) {
    for (int i = 0; i < 1000; ++i) {
      Json::Value v = Next();
      if (v.isNull() || v["type"] == type) return v;
    }
    return Json::Value();
  }
  int CloseCode() const { return ws_.reason().code; }
  size_t binary_bytes() const { return binary_bytes_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  uint16_t port_;
  websocket::stream<tcp::socket> ws_;
  bool closed_ = false;
  size_t binary_bytes_ = 0;
  std::string subprotocol_;
};

inline std::string StartMessage(const std::string& mode, int rate_limit = 0) {
  return R"({"type":"start","protocol":1,"params":{"mode":")" + mode +
         R"(","downstream":{"audio_format":"pcm","sample_rate":16000)" +
         (rate_limit > 0 ? ",\"transmit_rate_limit\":" + std::to_string(rate_limit) : "") +
         "}}}";
}

// One plain HTTP request and its response, over any stream (a TCP socket,
// a TLS stream); status -1 when no response could be read.
struct HttpResponse {
  int status = -1;
  std::map<std::string, std::string> headers;
  std::string body;
};

template <class Stream>
HttpResponse Exchange(Stream& stream, http::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}) {
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "localhost");
  for (const auto& h : headers) req.set(h.first, h.second);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(stream, buffer, res, ec);
  HttpResponse reply;
  if (ec) return reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    reply.headers[std::string(field.name_string())] = std::string(field.value());
  }
  reply.body = res.body();
  return reply;
}

// The same over a new loopback connection to `port`.
inline HttpResponse Http(uint16_t port, http::verb method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  LimitReads(socket);
  return Exchange(socket, method, target, headers);
}

}  // namespace wstest
}  // namespace zorvik

#endif  // ZORVIK_TESTS_SERVICE_WS_TEST_CLIENT_H_
