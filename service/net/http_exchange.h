// An HTTP request and its reply as the service's own routes see them (the
// browser's way in, the operations endpoints): plain strings, so that those
// routes stay apart from Beast (net/server.cc turns Beast's messages into
// these and back).
#ifndef ZORVIK_SERVICE_HTTP_EXCHANGE_H_
#define ZORVIK_SERVICE_HTTP_EXCHANGE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {

struct HttpRequestView {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before '?'
  std::string query;   // after '?', without it
  std::string authorization;
  std::string origin;  // empty when the header is absent
  bool tls = false;            // came over TLS (https, wss)
  bool peer_loopback = false;  // from a loopback address
  uint16_t local_port = 0;     // the port the connection reached
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A JSON error reply {"code":...,"message":...} (the message is English).
HttpReply JsonError(int status, int code, const std::string& message);

// The value of `name` in a query string ("a=1&ticket=XYZ"); no
// percent-decoding (the values looked up here are base64url).
std::string QueryValue(const std::string& query, const std::string& name);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_HTTP_EXCHANGE_H_
