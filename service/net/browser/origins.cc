// The origin check; see origins.h.
#include "net/browser/origins.h"

#include <algorithm>
#include <cctype>

namespace zorvik {
namespace {

// Decides whether a page's origin may use the service. Create lowercases and validates the
// configured origins and collects the service's own host names; Allowed lowercases the incoming
// header and compares whole strings, without parsing it. Both sides therefore have to be in the
// same lower-case form.
std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// scheme "://" host [":" port], nothing after: what a browser sends.
bool WellFormed(const std::string& origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  const std::string rest = origin.substr(sep + 3);
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  return std::none_of(rest.begin(), rest.end(),
                      [](char ch) { return ch <= ' ' || ch == '?' || ch == '#' || ch == '@'; });
}

}  // namespace

Status OriginPolicy::Create(const std::string& listen_host, const std::vector<std::string>& extra,
                            OriginPolicy* out) {
  OriginPolicy policy;
  policy.own_hosts_ = {"localhost", "127.0.0.1", "[::1]"};
  // A wildcard address is not a host that a page would be loaded from, so it adds no name.
  if (!listen_host.empty() && listen_host != "0.0.0.0" && listen_host != "::") {
    // A colon means an IPv6 address, which an origin writes in brackets: "::1" becomes "[::1]", is
    // found in the list and is not added again.
    const std::string host =
        listen_host.find(':') != std::string::npos ? "[" + listen_host + "]" : listen_host;
    if (std::find(policy.own_hosts_.begin(), policy.own_hosts_.end(), host) ==
        policy.own_hosts_.end()) {
      policy.own_hosts_.push_back(Lower(host));
    }
  }
  for (const std::string& origin : extra) {
    std::string lower = Lower(origin);
    // Must come before WellFormed, which refuses any slash after the host.
    if (!lower.empty() && lower.back() == '/') lower.pop_back();
    if (!WellFormed(lower)) {
      return Status::InvalidArgument("allowed origin '" + origin +
                                     "' is not of the form https://HOST[:PORT]");
    }
    policy.extra_.push_back(std::move(lower));
  }
  *out = std::move(policy);
  return Status::Ok();
}

bool OriginPolicy::Allowed(const std::string& origin, bool tls, uint16_t port) const {
  const std::string lower = Lower(origin);
  // Listed origins carry their own scheme and port, so this connection's do not matter here.
  if (std::find(extra_.begin(), extra_.end(), lower) != extra_.end()) return true;
  const std::string scheme = tls ? "https://" : "http://";
  const bool default_port = port == (tls ? 443 : 80);
  for (const std::string& host : own_hosts_) {
    if (lower == scheme + host + ":" + std::to_string(port)) return true;
    if (default_port && lower == scheme + host) return true;
  }
  // The opaque origin "null" ends here too; it cannot be listed, as WellFormed asks for "://".
  return false;
}

}  // namespace zorvik
