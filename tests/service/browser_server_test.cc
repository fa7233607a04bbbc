// The browser's way in against the whole server over loopback sockets: the
// page's files, the ticket exchange over http and https, and the upgrade
// with a ticket: good once, then refused (used, expired, foreign origin)
// with a `failed` a page can read; neither key nor ticket in the log.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "dialog/protocol.h"
#include "log.h"
#include "net/server.h"
#include "net/tls_cert.h"
#include "ws_test_client.h"

namespace zorvik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using wstest::LimitReads;

// Starts a real server on a loopback port and talks to it as a page would, with HTTP requests for
// files and tickets and then a WebSocket that carries the ticket in its query. Start has to run
// before the other helpers, because it sets the port, the log file and, with TLS, the certificate
// path they read. Ticket trades the key for a ticket, BrowserSocket spends it in its constructor,
// and Next and CloseCode read the server's verdict. TearDown takes the server down before the log
// and the scratch directory go.
const char kKey[] = "browser-server-key-7";

using Reply = wstest::HttpResponse;
using wstest::Exchange;
using wstest::Http;

// A parse failure marks the test failed but does not stop it, so the caller's next checks still
// run on whatever the value holds.
Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonObject(text, &value)) << text;
  return value;
}

// A browser-like WebSocket client: a ticket in the query, an Origin header.
struct BrowserSocket {
  // Declared before ws, which is built on it: members are initialised in this order and destroyed
  // in reverse.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // 101 once the upgrade went through, otherwise the HTTP status of the answer. It says nothing
  // about the ticket: a refused one can still show 101, with the refusal in the first message.
  int upgrade_status = -1;

  // Connects and upgrades before returning. The connect overload throws when nobody listens, while
  // a declined upgrade is only recorded in upgrade_status.
  BrowserSocket(uint16_t port, const std::string& ticket, const std::string& origin,
                const std::string& authorization = "") {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    LimitReads(ws.next_layer());
    // Has to be set before the handshake, which runs it on the outgoing request. An empty argument
    // leaves its header out altogether instead of sending it empty.
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
      if (!authorization.empty()) r.set(http::field::authorization, authorization);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // The ticket goes into the URL unescaped. Passing an error code keeps a declined upgrade from
    // throwing, so that the status can be taken from the response.
    ws.handshake(res, "localhost", std::string(kInferencePath) + "?ticket=" + ticket, ec);
    upgrade_status = ec ? static_cast<int>(res.result_int()) : 101;
  }

  // Blocks until a text message comes and skips binary ones. Any read error, the peer's close
  // included, gives a null value, so null stands for the end of the stream.
  Json::Value Next() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return Json::Value();
      if (ws.got_text()) return JsonOf(beast::buffers_to_string(buffer.data()));
    }
  }

  // After `failed`: the close the service sends, with its code.
  int CloseCode() {
    // The read has to come first: the close reason is filled in when a read meets the close frame.
    // Call this after the last expected message has been taken with Next.
    Json::Value rest = Next();
    EXPECT_TRUE(rest.isNull()) << "nothing after failed";
    return ws.reason().code;
  }
};

class BrowserServerTest : public ::testing::Test {
 protected:
  // Called by each test instead of from SetUp, since the tests differ in ticket lifetime, limit
  // and TLS. It must stay void, because the ASSERT macros return from it without a value.
  void Start(int ticket_lifetime_ms = 30000, size_t max_tickets = 256, bool tls = false) {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/zorvik-browser-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    log_path_ = dir_ + "/log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd_, 0);
    // Redirected before the server is created, so that what it logs while starting lands in the
    // file too.
    SetLogOutput(log_fd_);
    ServerConfig config;
    // Port 0 lets the system pick a free one, which is read back from the server after Start.
    config.port = 0;
    config.threads = 2;
    config.close_wait_ms = 500;
    ASSERT_TRUE(config.keys.Add(kKey).ok());
    config.browser.web_dir = ZORVIK_WEB_DIR;
    config.browser.ticket_lifetime_ms = ticket_lifetime_ms;
    config.browser.max_tickets = max_tickets;
    if (tls) {
      bool made = false;
      ASSERT_TRUE(EnsureLocalhostCertificate(dir_ + "/tls", &config.cert_file, &config.key_file, &made).ok());
      // Kept for the client's verification, because config is moved into the server below and must
      // not be read after that.
      cert_file_ = config.cert_file;
    }
    Status status;
    server_ = Server::Create(std::move(config), &status);
    ASSERT_TRUE(server_) << status.message();
    server_->Start();
    port_ = server_->port();
  }

  // The order matters: the server is gone before the flush, and the log points at stderr again
  // before its file is closed, so no line is written to a closed descriptor. The guards let this
  // run after a Start that stopped halfway.
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    FlushLog(std::chrono::seconds(2));
    SetLogOutput(2);
    if (log_fd_ >= 0) ::close(log_fd_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Every successful call takes one of the max_tickets places. With no origin given, no Origin
  // header is sent.
  std::string Ticket(const std::string& origin = "") {
    std::map<std::string, std::string> headers = {{"Authorization", std::string("Bearer ") + kKey}};
    if (!origin.empty()) headers["Origin"] = origin;
    const Reply reply = Http(port_, http::verb::post, kTicketPath, headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The count guard turns a missing header into a failed comparison, where at() alone would
    // throw.
    EXPECT_EQ(reply.headers.count("Cache-Control") ? reply.headers.at("Cache-Control") : "", "no-store");
    return JsonOf(reply.body)["ticket"].asString();
  }

  std::string Own() const { return "http://localhost:" + std::to_string(port_); }

  // Flushes first so that lines logged so far are in the file. It reads through the path, which
  // leaves the write position of log_fd_ alone.
  std::string Log() {
    FlushLog(std::chrono::seconds(2));
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string dir_;
  std::string log_path_;
  std::string cert_file_;
  // -1 means no file is open; 0 would be a valid descriptor.
  int log_fd_ = -1;
};

TEST_F(BrowserServerTest, PageFilesWithTheirTypesAndNothingElse) {
  Start();
  const Reply page = Http(port_, http::verb::get, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.headers.at("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page.headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
  // The query plays no part in finding the file or its type.
  EXPECT_EQ(Http(port_, http::verb::get, "/app.js?v=1").headers.at("Content-Type"),
            "text/javascript; charset=utf-8");
  struct Case {
    http::verb method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {http::verb::get, "/../CMakeLists.txt", 404},
      {http::verb::get, "/%2e%2e/%2e%2e/etc/passwd", 404},
      {http::verb::get, "/index.html/../../../etc/passwd", 404},
      {http::verb::get, "//etc/passwd", 404},
      {http::verb::get, "/web/index.html", 404},
      {http::verb::post, "/", 404},
      {http::verb::get, kInferencePath, 426},  // not an upgrade: as before
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Http(port_, c.method, c.target).status, c.status) << c.target;
  }
}

TEST_F(BrowserServerTest, ATicketOpensOneSessionAndIsRefusedAfter) {
  Start();
  const std::string ticket = Ticket(Own());
  {
    // The inner scope closes this socket before the ticket is tried again, so the second refusal
    // comes from the ticket being used and not from a session still open.
    BrowserSocket first(port_, ticket, Own());
    ASSERT_EQ(first.upgrade_status, 101);
    first.ws.write(net::buffer(std::string(R"({"type":"start","protocol":1,"params":{}})")));
    EXPECT_EQ(first.Next()["type"], "started");
  }
  // Used: the WebSocket opens so that the page can read why, then closes.
  BrowserSocket again(port_, ticket, Own());
  ASSERT_EQ(again.upgrade_status, 101);
  const Json::Value failed = again.Next();
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["code"].asInt(), kFailTicketRefused);
  EXPECT_EQ(again.CloseCode(), kClosePolicy);

  // As long as a real ticket, so the refusal cannot rest on the length alone.
  BrowserSocket made_up(port_, std::string(43, 'A'), Own());
  EXPECT_EQ(made_up.Next()["code"].asInt(), kFailTicketRefused);

  const std::string log = Log();
  // Finding the refusal first shows that the log is really captured; without it the two absences
  // below would prove nothing.
  EXPECT_NE(log.find("ticket refused"), std::string::npos) << log;
  EXPECT_EQ(log.find(ticket), std::string::npos) << "a ticket in the log";
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key in the log";
}

TEST_F(BrowserServerTest, AnExpiredTicketIsRefused) {
  Start(/*ticket_lifetime_ms=*/100);
  const std::string ticket = Ticket();
  // 300 ms against a lifetime of 100 ms leaves a margin of 200 ms. The ticket has not been tried
  // before, so age is what refuses it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  BrowserSocket late(port_, ticket, Own());
  const Json::Value failed = late.Next();
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["code"].asInt(), kFailTicketRefused);
}

TEST_F(BrowserServerTest, AForeignOriginIsRefusedWithAGoodTicketOrKey) {
  Start();
  // Its try uses the ticket up: it cannot be handed back to the page.
  const std::string ticket = Ticket();
  BrowserSocket foreign(port_, ticket, "http://evil.example:" + std::to_string(port_));
  ASSERT_EQ(foreign.upgrade_status, 101);
  const Json::Value failed = foreign.Next();
  EXPECT_EQ(failed["code"].asInt(), kFailOriginRefused);
  EXPECT_EQ(foreign.CloseCode(), kClosePolicy);
  // The page's own origin this time, so the code can only speak of the ticket.
  BrowserSocket after(port_, ticket, Own());
  EXPECT_EQ(after.Next()["code"].asInt(), kFailTicketRefused);

  // With the key in the header and a foreign Origin: refused at the upgrade.
  const Reply upgrade = Http(port_, http::verb::get, kInferencePath,
                             {{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"},
                              {"Authorization", std::string("Bearer ") + kKey},
                              {"Origin", "https://evil.example"}});
  // Sent as a plain request because the JSON body is needed, and BrowserSocket keeps only the
  // status.
  EXPECT_EQ(upgrade.status, 403);
  EXPECT_EQ(JsonOf(upgrade.body)["code"].asInt(), kFailOriginRefused);

  // The exchange refuses a foreign page too.
  const Reply refused = Http(port_, http::verb::post, kTicketPath,
                             {{"Authorization", std::string("Bearer ") + kKey},
                              {"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(JsonOf(refused.body)["code"].asInt(), kFailOriginRefused);
}

TEST_F(BrowserServerTest, ExchangeRefusalsAndTheBoundOnTickets) {
  Start(/*ticket_lifetime_ms=*/30000, /*max_tickets=*/2);
  struct Case {
    const char* authorization;
    http::verb method;
    int status;
    int code;
  };
  const Case cases[] = {
      {"", http::verb::post, 401, kFailKeyRefused},
      {"Bearer wrong-key-000", http::verb::post, 401, kFailKeyRefused},
      {"Bearer browser-server-key-7", http::verb::get, 405, kFailProtocol},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers;
    // An empty string in the table means no Authorization header at all.
    if (*c.authorization != '\0') headers["Authorization"] = c.authorization;
    const Reply reply = Http(port_, c.method, kTicketPath, headers);
    EXPECT_EQ(reply.status, c.status) << c.authorization;
    EXPECT_EQ(JsonOf(reply.body)["code"].asInt(), c.code) << c.authorization;
  }
  // Two tickets fill the limit of 2. With a lifetime of 30 seconds neither should expire before
  // the third request.
  Ticket();
  const std::string second = Ticket();
  const Reply full = Http(port_, http::verb::post, kTicketPath,
                          {{"Authorization", std::string("Bearer ") + kKey}});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(JsonOf(full.body)["code"].asInt(), kFailBusy);
  // A used ticket makes room.
  { BrowserSocket use(port_, second, Own()); ASSERT_EQ(use.upgrade_status, 101); }
  // The check is inside Ticket, which expects status 200.
  Ticket();
}

TEST_F(BrowserServerTest, TheExchangeOverHttpsAndItsOwnOrigin) {
  Start(30000, 256, /*tls=*/true);
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  // The generated certificate is what the client verifies against, so the handshake fails if the
  // server presents an unrelated one.
  ctx.load_verify_file(cert_file_);
  net::io_context ioc;
  beast::ssl_stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  LimitReads(stream.next_layer());
  // The socket connects to an address, so the name has to be given separately, for SNI here and
  // for the certificate check below, both before the handshake.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  stream.handshake(ssl::stream_base::client);
  // Over TLS the page's own origin is https://.
  const Reply reply = Exchange(stream, http::verb::post, kTicketPath,
                               {{"Authorization", std::string("Bearer ") + kKey},
                                {"Origin", "https://localhost:" + std::to_string(port_)}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(JsonOf(reply.body)["ticket"].asString().size(), 43u);
}

}  // namespace
}  // namespace zorvik
