// ws:// and wss:// URLs: what the transport gets, and what is refused.
#include "url.h"

#include <gtest/gtest.h>

namespace convsdk {
namespace {

// Feeds ParseUrl tables of good and bad texts and compares the parts with what a connection needs.
// The good cases fix the defaults: port 80 or 443 by scheme, and "/" for a missing path. The
// others must return false.
TEST(UrlTest, Parts) {
  const struct {
    const char* text;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  } kCases[] = {
      {"ws://localhost:18080/api-ws/v1/inference", false, "localhost", "18080",
       "/api-ws/v1/inference", "localhost:18080"},
      {"wss://localhost:18443/api-ws/v1/inference", true, "localhost", "18443",
       "/api-ws/v1/inference", "localhost:18443"},
      {"WSS://Example.com/a?b=c#frag", true, "Example.com", "443", "/a?b=c", "Example.com"},
      {"ws://127.0.0.1", false, "127.0.0.1", "80", "/", "127.0.0.1"},
      {"ws://h?x=1", false, "h", "80", "/?x=1", "h"},
      {"wss://[::1]:9443/p", true, "::1", "9443", "/p", "[::1]:9443"},
      {"wss://h:443/", true, "h", "443", "/", "h"},
  };
  for (const auto& c : kCases) {
    Url url;
    // ASSERT stops at a failed parse, so the fields of an unfilled Url are not compared.
    ASSERT_TRUE(ParseUrl(c.text, &url)) << c.text;
    EXPECT_EQ(url.secure, c.secure) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.target, c.target) << c.text;
    EXPECT_EQ(url.HostHeader(), c.host_header) << c.text;
  }
}

TEST(UrlTest, Refused) {
  // Ports 0 and 65536 lie just outside the valid range 1 to 65535.
  const char* kBad[] = {
      "",
      "localhost:80",
      "http://h/",
      "ws://",
      "ws:///path",
      "ws://:80/",
      "ws://h:0/",
      "ws://h:65536/",
      "ws://h:8o/",
      "ws://user:secret@h/",  // a secret in a URL is refused outright
      "ws://h h/",
      "ws://h/a b",
      "wss://[::1/",
      "wss://[]/",
      "wss://[::1]x/",
  };
  for (const char* text : kBad) {
    Url url;
    EXPECT_FALSE(ParseUrl(text, &url)) << text;
  }
}

TEST(UrlTest, LogFormDropsTheQuery) {
  Url url;
  ASSERT_TRUE(ParseUrl("wss://h:1/path?token=abc", &url));
  EXPECT_EQ(url.ForLog(), "wss://h:1/path");
}

}  // namespace
}  // namespace convsdk
