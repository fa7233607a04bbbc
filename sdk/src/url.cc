// Splits a ws:// or wss:// URL into what the transport needs.
#include "url.h"

#include <cctype>

namespace convsdk {

namespace {

// ParseUrl cuts the text from left to right into scheme, authority and target, using the small
// helpers to check the pieces. It fills a local Url and copies it out only at the end, so a
// refused text leaves the caller's Url as it was. HostHeader and ForLog rebuild text from the
// parts and put back the IPv6 brackets that parsing took off.
bool StartsWithNoCase(const std::string& text, const char* prefix, size_t* length) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    // Only the text is lowered, so the prefix must be given in lower case.
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  *length = i;
  return true;
}

bool ValidPort(const std::string& port) {
  // At most five digits keep the value below 100000, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string Url::HostHeader() const {
  std::string header = ipv6_literal ? "[" + host + "]" : host;
  const char* default_port = secure ? "443" : "80";
  if (port != default_port) header += ":" + port;
  return header;
}

std::string Url::ForLog() const {
  std::string path = target.substr(0, target.find('?'));
  return std::string(secure ? "wss://" : "ws://") + (ipv6_literal ? "[" + host + "]" : host) +
         ":" + port + path;
}

bool ParseUrl(const std::string& text, Url* url) {
  Url parsed;
  size_t scheme_length = 0;
  if (StartsWithNoCase(text, "wss://", &scheme_length)) {
    parsed.secure = true;
  } else if (!StartsWithNoCase(text, "ws://", &scheme_length)) {
    return false;
  }
  const size_t authority_end = text.find_first_of("/?#", scheme_length);
  const std::string authority =
      text.substr(scheme_length, authority_end == std::string::npos
                                     ? std::string::npos
                                     : authority_end - scheme_length);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;

  std::string port;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return false;
    parsed.host = authority.substr(1, close - 1);
    parsed.ipv6_literal = true;
    for (char c : parsed.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!ValidPort(port)) return false;
    }
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" would leave ":1" as its port.
    const size_t colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (!ValidPort(port)) return false;
    }
    if (parsed.host.empty()) return false;
    for (char c : parsed.host) {
      if (!ValidHostChar(c)) return false;
    }
  }
  // Empty means that no colon was given, since ValidPort refuses "host:".
  parsed.port = port.empty() ? (parsed.secure ? "443" : "80") : port;

  if (authority_end == std::string::npos) {
    parsed.target = "/";
  } else {
    std::string target = text.substr(authority_end);
    target = target.substr(0, target.find('#'));  // a fragment never goes on the wire
    if (target.empty() || target[0] == '?') target = "/" + target;
    for (char c : target) {
      // The target goes into the HTTP request line, which a space or line break would split.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    parsed.target = target;
  }
  *url = parsed;
  return true;
}

}  // namespace convsdk
