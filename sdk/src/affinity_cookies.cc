// AffinityCookies: the name=value part of Set-Cookie (RFC 6265, section
// 4.1.1), with Max-Age as the only attribute read.
#include "affinity_cookies.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace convsdk {
namespace {

// Keeps a small jar of cookies for one origin at a time. Take splits each header into its
// name=value pair and its attributes, checks the pair with the helpers below, then adds, replaces
// or erases an entry; HeaderFor joins what is left, and only for that same origin. The class takes
// no lock, so calls on one object must not overlap when one of them is Take.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool IsTokenChar(char c) {
  // Bytes above 0x7f are refused whether char is signed or not: as negative values they fail the
  // first test, otherwise the second.
  if (c <= 0x20 || c >= 0x7f) return false;
  static const char kSeparators[] = "()<>@,;:\\\"/[]?={}";
  for (const char* s = kSeparators; *s != '\0'; ++s) {
    if (c == *s) return false;
  }
  return true;
}

bool IsValueChar(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// A quoted value is sent back as it came, quotes included.
bool ValidValue(const std::string& value) {
  // The size test keeps a lone quote from counting as both opening and closing; it falls through
  // and IsValueChar refuses it. An empty value passes, so "a=" is a valid cookie.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return std::all_of(value.begin() + 1, value.end() - 1, IsValueChar);
  }
  return std::all_of(value.begin(), value.end(), IsValueChar);
}

// True when the attributes say the cookie is to be removed.
bool Expired(const std::string& attributes) {
  size_t at = 0;
  while (at < attributes.size()) {
    size_t end = attributes.find(';', at);
    if (end == std::string::npos) end = attributes.size();
    const std::string attribute = Trim(attributes.substr(at, end - at));
    at = end + 1;
    const size_t eq = attribute.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(attribute.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key != "max-age") continue;
    const std::string value = Trim(attribute.substr(eq + 1));
    char* rest = nullptr;
    const long seconds = std::strtol(value.c_str(), &rest, 10);
    // The whole text must be a number: "0" and "-5" expire the cookie, while "0x" or an empty
    // value is ignored. strtol clamps on overflow, so the sign still decides.
    if (!value.empty() && rest != nullptr && *rest == '\0' && seconds <= 0) return true;
  }
  return false;
}

}  // namespace

void AffinityCookies::Take(const std::string& origin,
                           const std::vector<std::string>& set_cookie_values) {
  // Done before any header is read, so an answer without cookies from a new origin also empties
  // the jar.
  if (origin != origin_) {
    origin_ = origin;
    cookies_.clear();
  }
  for (const std::string& header : set_cookie_values) {
    const size_t semicolon = header.find(';');
    // Without a semicolon the count is npos and the whole header is the pair.
    const std::string pair = header.substr(0, semicolon);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || pair.size() > kMaxCookieBytes) continue;
    const std::string name = Trim(pair.substr(0, eq));
    const std::string value = Trim(pair.substr(eq + 1));
    if (!ValidName(name) || !ValidValue(value)) continue;
    auto same = std::find_if(cookies_.begin(), cookies_.end(),
                             [&name](const auto& cookie) { return cookie.first == name; });
    // A semicolon at the very end is fine: substr at the string's size gives an empty text.
    const bool expired =
        semicolon != std::string::npos && Expired(header.substr(semicolon + 1));
    if (expired) {
      if (same != cookies_.end()) cookies_.erase(same);
    } else if (same != cookies_.end()) {
      same->second = value;
    } else if (cookies_.size() < kMaxCookies) {
      cookies_.emplace_back(name, value);
    }
  }
}

std::string AffinityCookies::HeaderFor(const std::string& origin) const {
  if (origin != origin_) return "";
  std::string header;
  for (const auto& cookie : cookies_) {
    if (!header.empty()) header += "; ";
    header += cookie.first + "=" + cookie.second;
  }
  return header;
}

}  // namespace convsdk
