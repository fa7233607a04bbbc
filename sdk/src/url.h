// Splits a ws:// or wss:// URL into what the transport needs.
#ifndef CONVSDK_SRC_URL_H_
#define CONVSDK_SRC_URL_H_

#include <string>

namespace convsdk {

struct Url {
  bool secure = false;   // wss://
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // always set: the URL's, or 80 / 443
  std::string target;    // path and query, "/" when the URL has none
  bool ipv6_literal = false;

  // The Host header: host, with brackets for IPv6 and ":port" when not the default.
  std::string HostHeader() const;
  // scheme://host:port/path without the query, for log lines (a query may
  // carry something secret).
  std::string ForLog() const;
};

// False for anything but a ws:// or wss:// URL with a host and a valid port.
// User information ("user:password@host") is refused: no secret travels in a URL.
bool ParseUrl(const std::string& text, Url* url);

}  // namespace convsdk

#endif  // CONVSDK_SRC_URL_H_
