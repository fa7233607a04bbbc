// The browser's way in, without sockets: tickets (single use, expiry, the
// bound), the origin table, the page's fixed file table, and the checks of
// the ticket exchange and of an upgrade as BrowserAccess makes them.
#include "net/browser/browser_access.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "dialog/protocol.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using Clock = TicketBook::Clock;

// The single key shared by the whole file: the fixture registers it, TicketRequest presents it,
// and DigestOfKey turns it into the digest that tickets are expected to carry.
const char kKey[] = "browser-test-key-1";

// Gets the digest the way a request would, by checking a Bearer header, but against an ApiKeys of
// its own. UpgradeVerdicts compares the result with a digest that came from the fixture's separate
// ApiKeys, so a digest must depend on the key alone; anything mixed in per instance would break
// that comparison.
ApiKeys::Digest DigestOfKey() {
  ApiKeys keys;
  EXPECT_TRUE(keys.Add(kKey).ok());
  ApiKeys::Digest digest{};
  EXPECT_EQ(keys.Check(std::string("Bearer ") + kKey, &digest), ApiKeys::Verdict::kAccepted);
  return digest;
}

// Time is passed into every TicketBook call, so these tests move the clock by adding to one fixed
// now and never sleep.
TEST(TicketBookTest, ATicketIsGoodOnceAndCarriesItsKey) {
  TicketBook book(milliseconds(30000), 8);
  const auto now = Clock::now();
  const ApiKeys::Digest key = DigestOfKey();
  std::string ticket;
  ASSERT_TRUE(book.Issue(key, now, &ticket).ok());
  EXPECT_EQ(ticket.size(), 43u);
  // These 64 symbols need no escaping in a URL, which matters because UpgradeVerdicts pastes the
  // ticket straight into a query string.
  EXPECT_EQ(ticket.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ApiKeys::Digest got{};
  EXPECT_TRUE(book.Redeem(ticket, now, &got));
  EXPECT_EQ(got, key);
  EXPECT_FALSE(book.Redeem(ticket, now, &got)) << "a second use";
  // Redeeming takes the ticket out of the count at once, without waiting for its 30 seconds to
  // pass.
  EXPECT_EQ(book.Outstanding(now), 0u);
}

TEST(TicketBookTest, ExpiredUnknownAndAlteredTicketsAreRefused) {
  TicketBook book(milliseconds(30000), 8);
  const auto now = Clock::now();
  std::string ticket;
  ASSERT_TRUE(book.Issue(DigestOfKey(), now, &ticket).ok());
  ApiKeys::Digest got{};
  std::string altered = ticket;
  // Picks a replacement that differs from whatever is there; writing a fixed 'A' would now and
  // then leave the ticket unaltered and let it be redeemed.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(book.Redeem(altered, now, &got));
  EXPECT_FALSE(book.Redeem("", now, &got));
  EXPECT_FALSE(book.Redeem(ticket + "x", now, &got));
  // The lifetime excludes its end: a ticket issued at now for 30000 ms is already refused at
  // exactly now + 30000 ms.
  EXPECT_FALSE(book.Redeem(ticket, now + milliseconds(30000), &got)) << "at its expiry";
  // The late try used it up as well.
  EXPECT_FALSE(book.Redeem(ticket, now, &got));
}

TEST(TicketBookTest, OutstandingTicketsAreBoundedAndExpiredOnesMakeRoom) {
  TicketBook book(milliseconds(1000), 3);
  const auto now = Clock::now();
  std::set<std::string> issued;
  for (int i = 0; i < 3; ++i) {
    std::string ticket;
    ASSERT_TRUE(book.Issue(DigestOfKey(), now, &ticket).ok());
    issued.insert(ticket);
  }
  // The set drops duplicates, so three entries mean three distinct tickets.
  EXPECT_EQ(issued.size(), 3u) << "tickets differ";
  std::string more;
  const Status full = book.Issue(DigestOfKey(), now, &more);
  // A full book refuses the new ticket instead of pushing out an older one, and leaves the output
  // string empty.
  EXPECT_EQ(full.code(), Status::kUnavailable);
  EXPECT_TRUE(more.empty());
  // Redeeming one frees its place; so does time.
  ApiKeys::Digest got{};
  // The set is sorted, so this is the ticket with the smallest text, not necessarily the first
  // issued; any of the three would do.
  ASSERT_TRUE(book.Redeem(*issued.begin(), now, &got));
  EXPECT_TRUE(book.Issue(DigestOfKey(), now, &more).ok());
  EXPECT_FALSE(book.Issue(DigestOfKey(), now, &more).ok());
  // By now three tickets are outstanding again: 3 issued, 1 redeemed, 1 issued. All date from now,
  // so at now + 1000 ms they expire together, the new one fits, and the count below is 1 rather
  // than 4.
  EXPECT_TRUE(book.Issue(DigestOfKey(), now + milliseconds(1000), &more).ok());
  EXPECT_EQ(book.Outstanding(now + milliseconds(1000)), 1u);
}

TEST(OriginPolicyTest, OwnOriginsAndTheConfiguredOnes) {
  OriginPolicy policy;
  ASSERT_TRUE(OriginPolicy::Create("192.168.7.2", {"https://App.Example:8443/"}, &policy).ok());
  struct Case {
    const char* origin;
    bool tls;
    uint16_t port;
    bool allowed;
  };
  // The tls and port columns describe the connection that arrived, not the origin. The service's
  // own hosts must agree with both, while a configured origin is matched as written, which is why
  // app.example:8443 is allowed on port 18443 with and without TLS.
  const Case cases[] = {
      {"https://localhost:18443", true, 18443, true},
      {"https://127.0.0.1:18443", true, 18443, true},
      {"https://[::1]:18443", true, 18443, true},
      {"https://192.168.7.2:18443", true, 18443, true},  // the listen address
      {"HTTPS://LOCALHOST:18443", true, 18443, true},
      {"http://localhost:18443", false, 18443, true},
      {"https://localhost", true, 443, true},  // a default port is left out
      {"https://app.example:8443", true, 18443, true},
      {"https://app.example:8443", false, 18443, true},
      // Another port, scheme or host of loopback is another origin.
      {"https://localhost:18444", true, 18443, false},
      {"http://localhost:18443", true, 18443, false},
      {"https://localhost:18443", false, 18443, false},
      {"https://localhost", true, 18443, false},
      // A site's own name made to resolve to loopback is still that site.
      {"https://evil.example:18443", true, 18443, false},
      {"https://localhost.evil.example:18443", true, 18443, false},
      {"https://app.example", true, 18443, false},
      {"null", true, 18443, false},
      {"", true, 18443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.Allowed(c.origin, c.tls, c.port), c.allowed)
        << c.origin << (c.tls ? " over TLS" : " plain") << " port " << c.port;
  }
  OriginPolicy wildcard;
  ASSERT_TRUE(OriginPolicy::Create("0.0.0.0", {}, &wildcard).ok());
  EXPECT_FALSE(wildcard.Allowed("https://0.0.0.0:18443", true, 18443));
}

TEST(OriginPolicyTest, MalformedConfiguredOriginsAreRefused) {
  // Each entry breaks one thing: no scheme, a scheme other than http or https, a path, no host,
  // user information, a bare wildcard. A lone trailing slash is not among them, since the test
  // above configures one.
  for (const char* bad : {"localhost:8443", "ftp://host", "https://host/path", "https://",
                          "https://user@host", "*"}) {
    OriginPolicy policy;
    EXPECT_FALSE(OriginPolicy::Create("127.0.0.1", {bad}, &policy).ok()) << bad;
  }
}

TEST(PlaygroundFilesTest, OnlyTheTableIsServedWithItsTypes) {
  PlaygroundFiles files;
  ASSERT_TRUE(PlaygroundFiles::Load(ZORVIK_WEB_DIR, &files).ok());
  HttpReply reply;
  ASSERT_TRUE(files.Serve("/", &reply));
  EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
  bool has_csp = false;
  for (const auto& header : reply.headers) {
    if (header.first == "Content-Security-Policy") has_csp = header.second.find("script-src 'self'") != std::string::npos;
  }
  EXPECT_TRUE(has_csp);
  ASSERT_TRUE(files.Serve("/capture-worklet.js", &reply));
  EXPECT_EQ(reply.content_type, "text/javascript; charset=utf-8");
  ASSERT_TRUE(files.Serve("/style.css", &reply));
  EXPECT_EQ(reply.content_type, "text/css; charset=utf-8");
  // Paths are compared literally, with no dot or slash cleanup, percent decoding, case folding or
  // query stripping, so even spellings that lead to a real file, such as /./index.html, find
  // nothing.
  for (const char* path : {"", "/../CMakeLists.txt", "/./index.html", "//index.html", "/index.html/",
                           "/%2e%2e/etc/passwd", "/web/index.html", "/INDEX.HTML", "index.html",
                           "/app.js?x", "/.git/config"}) {
    EXPECT_FALSE(files.Serve(path, &reply)) << path;
  }
}

TEST(PlaygroundFilesTest, AMissingFileIsNamed) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/zorvik-web-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load reads it.
  std::ofstream(std::string(dir) + "/index.html") << "<html></html>";
  PlaygroundFiles files;
  const Status status = PlaygroundFiles::Load(dir, &files);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("style.css"), std::string::npos) << status.message();
  EXPECT_FALSE(files.loaded());
  // rmdir removes only an empty directory, so the file goes first.
  unlink((std::string(dir) + "/index.html").c_str());
  rmdir(dir);
}

class BrowserAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.Add(kKey).ok());
    BrowserOptions options;
    // The options stay at their defaults; the 30000 ms lifetime expected in TicketExchangeRefusals
    // comes from there.
    ASSERT_TRUE(BrowserAccess::Create(options, "127.0.0.1", &keys_, &access_).ok());
  }

  // A request that succeeds as it stands. Each refusal case changes only what it is about, so the
  // status can be traced to that change. The port matches the one in the origins used as the
  // service's own.
  static HttpRequestView TicketRequest() {
    HttpRequestView view;
    view.method = "POST";
    view.path = kTicketPath;
    view.authorization = std::string("Bearer ") + kKey;
    view.tls = true;
    view.peer_loopback = true;
    view.local_port = 18443;
    return view;
  }

  // Uses EXPECT because ASSERT returns without a value and does not compile in a function
  // returning a string. On failure the caller goes on with an empty ticket.
  std::string Ticket() {
    HttpReply reply;
    EXPECT_TRUE(access_->Handle(TicketRequest(), &reply));
    Json::Value body;
    EXPECT_TRUE(ParseJsonObject(reply.body, &body)) << reply.body;
    return body["ticket"].asString();
  }

  // access_ is given a pointer to keys_, so keys_ is declared first and destroyed last.
  ApiKeys keys_;
  std::unique_ptr<BrowserAccess> access_;
};

TEST_F(BrowserAccessTest, TicketExchangeRefusals) {
  struct Case {
    const char* what;
    void (*change)(HttpRequestView*);
    int status;
    int code;
  };
  const Case cases[] = {
      {"good", [](HttpRequestView*) {}, 200, 0},
      {"plain http on loopback", [](HttpRequestView* v) { v->tls = false; }, 200, 0},
      {"own origin", [](HttpRequestView* v) { v->origin = "https://localhost:18443"; }, 200, 0},
      {"plain http from afar",
       [](HttpRequestView* v) {
         v->tls = false;
         v->peer_loopback = false;
       },
       403, kFailTicketRefused},
      {"foreign origin", [](HttpRequestView* v) { v->origin = "https://evil.example"; }, 403,
       kFailOriginRefused},
      {"no key", [](HttpRequestView* v) { v->authorization.clear(); }, 401, kFailKeyRefused},
      {"wrong key", [](HttpRequestView* v) { v->authorization = "Bearer not-the-key-1"; }, 401,
       kFailKeyRefused},
      {"not Bearer", [](HttpRequestView* v) { v->authorization = kKey; }, 401, kFailKeyRefused},
      {"GET", [](HttpRequestView* v) { v->method = "GET"; }, 405, kFailProtocol},
  };
  for (const Case& c : cases) {
    HttpRequestView view = TicketRequest();
    c.change(&view);
    HttpReply reply;
    // Handle returns true for refusals too: it says that the request was answered here, and the
    // outcome is in reply.status.
    ASSERT_TRUE(access_->Handle(view, &reply)) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    Json::Value body;
    ASSERT_TRUE(ParseJsonObject(reply.body, &body)) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(body["ticket"].asString().size(), 43u) << c.what;
      EXPECT_EQ(body["expires_in_ms"].asInt(), 30000) << c.what;
    } else {
      EXPECT_EQ(body["code"].asInt(), c.code) << c.what;
      // A refusal must not echo the key. The "not Bearer" case is the telling one, since its
      // header is the bare key.
      EXPECT_EQ(reply.body.find(kKey), std::string::npos) << c.what;
    }
  }
}

TEST_F(BrowserAccessTest, UpgradeVerdicts) {
  HttpRequestView upgrade;
  upgrade.method = "GET";
  upgrade.path = kInferencePath;
  upgrade.tls = true;
  upgrade.peer_loopback = true;
  upgrade.local_port = 18443;

  HttpRequestView with_key = upgrade;
  with_key.authorization = std::string("Bearer ") + kKey;
  EXPECT_TRUE(access_->CheckUpgrade(with_key).accepted) << "a client that is no browser";

  // Only the origin changes, so a valid key does not make up for a foreign page.
  with_key.origin = "https://evil.example";
  UpgradeVerdict verdict = access_->CheckUpgrade(with_key);
  EXPECT_FALSE(verdict.accepted);
  EXPECT_FALSE(verdict.in_band) << "no ticket: refused with the status";
  EXPECT_EQ(verdict.http_status, 403);
  EXPECT_EQ(verdict.code, kFailOriginRefused);

  HttpRequestView browser = upgrade;
  browser.origin = "https://localhost:18443";
  browser.query = "ticket=" + Ticket();
  verdict = access_->CheckUpgrade(browser);
  EXPECT_TRUE(verdict.accepted);
  // The upgrade carries no key of its own here; the digest comes from the request that bought the
  // ticket.
  EXPECT_EQ(verdict.key, DigestOfKey());
  verdict = access_->CheckUpgrade(browser);
  EXPECT_FALSE(verdict.accepted) << "the same ticket again";
  EXPECT_TRUE(verdict.in_band);
  EXPECT_EQ(verdict.code, kFailTicketRefused);

  // A foreign page's try uses the ticket up.
  browser.query = "ticket=" + Ticket();
  browser.origin = "https://evil.example";
  verdict = access_->CheckUpgrade(browser);
  // With a ticket that is still good, the origin is what gets reported, and in band this time
  // because a ticket was sent.
  EXPECT_EQ(verdict.code, kFailOriginRefused);
  EXPECT_TRUE(verdict.in_band);
  browser.origin = "https://localhost:18443";
  EXPECT_EQ(access_->CheckUpgrade(browser).code, kFailTicketRefused);

  // A ticket counts before a key in the header.
  browser.query = "other=1&ticket=not-a-ticket";
  // This key was accepted on its own above, so the refusal shows there is no falling back to it
  // once a ticket fails. The ticket is also found behind another parameter.
  browser.authorization = std::string("Bearer ") + kKey;
  EXPECT_EQ(access_->CheckUpgrade(browser).code, kFailTicketRefused);
}

}  // namespace
}  // namespace zorvik
