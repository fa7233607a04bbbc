// Cookies a balancer sets on the upgrade's answer to tie a session to its
// node. The link keeps them and sends them back on its resumes only, and
// only to the host and port they came from: a new conversation starts
// without them, so a balancer is free to place it.
#ifndef CONVSDK_SRC_AFFINITY_COOKIES_H_
#define CONVSDK_SRC_AFFINITY_COOKIES_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace convsdk {

class AffinityCookies {
 public:
  // More is ignored: nothing a peer sends grows without bound.
  static constexpr size_t kMaxCookies = 8;
  static constexpr size_t kMaxCookieBytes = 512;  // name=value

  // Takes the Set-Cookie values of an upgrade answer from `origin` (host and
  // port). A cookie replaces one of the same name; Max-Age=0 or less removes
  // it; malformed ones and their attributes (Path, Domain, Expires, ...) are
  // dropped. A different origin starts the jar afresh.
  void Take(const std::string& origin, const std::vector<std::string>& set_cookie_values);

  // The Cookie header value for a request to `origin`: "a=1; b=2", or empty.
  std::string HeaderFor(const std::string& origin) const;

  bool empty() const { return cookies_.empty(); }

 private:
  std::string origin_;
  std::vector<std::pair<std::string, std::string>> cookies_;  // in arrival order
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_AFFINITY_COOKIES_H_
