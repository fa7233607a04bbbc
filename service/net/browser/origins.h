// Which page origins may use the service from a browser: the service's own
// (https:// over TLS, http:// without, with the port reached, for localhost,
// 127.0.0.1, [::1] and the listen address) and a configured list. A page of
// any other site is refused, so it cannot use a visitor's ticket. The own
// origins do not come from the request's Host header: a name that another
// site makes resolve to loopback does not count as the service's.
#ifndef ZORVIK_SERVICE_ORIGINS_H_
#define ZORVIK_SERVICE_ORIGINS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace zorvik {

class OriginPolicy {
 public:
  // `listen_host` is the address the service listens on (a wildcard adds
  // nothing); `extra` holds origins as a browser writes them
  // ("https://app.example:8443"), compared without regard to letter case.
  static Status Create(const std::string& listen_host, const std::vector<std::string>& extra,
                       OriginPolicy* out);

  // `origin` is the Origin header; `tls` and `port` tell which of the own
  // origins this connection's page would have.
  bool Allowed(const std::string& origin, bool tls, uint16_t port) const;

 private:
  std::vector<std::string> own_hosts_;  // "localhost", "127.0.0.1", "[::1]", ...
  std::vector<std::string> extra_;      // lower case
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_ORIGINS_H_
