// zorvik-service's network side in-process: the upgrade checks, frame limits,
// shutdown with live sessions, TLS with the made certificate, and many
// sessions at once. Clients are small synchronous Beast clients on loopback.
#include "net/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "dialog/protocol.h"
#include "test_server.h"
#include "ws_test_client.h"
#include "net/tls_cert.h"
#include "test_images.h"
#include "test_pcm.h"

namespace zorvik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using wstest::WaitUntil;
using wstest::StartServer;
using wstest::Client;
using wstest::LimitReads;
using wstest::RawUpgrade;
using wstest::StartMessage;

// The upgrade table in UpgradeRefusalsTable spells this key out by hand, so the two must change
// together.
const char kKey[] = "server-test-key-42";

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array and not
// a string literal. Each call makes a new directory, which keeps one test's records and
// certificates away from another's.
std::string TempDir() {
  char dir[] = "/tmp/zorvik-server-test-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

ServerConfig BaseConfig() { return wstest::LoopbackConfig(kKey); }

TEST(ServerTest, UpgradeRefusalsTable) {
  ServerConfig config = BaseConfig();
  std::unique_ptr<Server> server = StartServer(std::move(config));
  ASSERT_TRUE(server);
  struct Case {
    const char* authorization;
    const char* path;
    int status;
    int code;
  };
  // A code of 0 marks a row whose upgrade succeeds and so has no error body to check. The second
  // row shows that a query string does not spoil the path match, the fifth that the bare key
  // without "Bearer " is refused. The rows with a wrong path carry the good key, so the table says
  // nothing about which check comes first.
  const Case cases[] = {
      {"Bearer server-test-key-42", "/api-ws/v1/inference", 101, 0},
      {"Bearer server-test-key-42", "/api-ws/v1/inference?x=1", 101, 0},
      {"", "/api-ws/v1/inference", 401, kFailKeyRefused},
      {"Bearer wrong-key-000000", "/api-ws/v1/inference", 401, kFailKeyRefused},
      {"server-test-key-42", "/api-ws/v1/inference", 401, kFailKeyRefused},
      {"Bearer server-test-key-42", "/api-ws/v2/inference", 404, kFailProtocol},
      {"Bearer server-test-key-42", "/", 404, kFailProtocol},
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_EQ(RawUpgrade(server->port(), c.authorization, c.path, &body), c.status)
        << c.authorization << " " << c.path;
    if (c.code != 0) {
      Json::Value json;
      ASSERT_TRUE(ParseJsonObject(body, &json)) << body;
      EXPECT_EQ(json["code"], c.code);
      // The refusal must not echo the key it was given. Only the row that sends "wrong-key-000000"
      // can trip this; for the other rows it holds trivially.
      EXPECT_EQ(body.find("wrong-key"), std::string::npos);
    }
  }

  // A plain GET on the path is no upgrade.
  EXPECT_EQ(RawUpgrade(server->port(), std::string("Bearer ") + kKey, kInferencePath, nullptr,
                       false),
            426);
  server->Shutdown();
}

// An upgrade request over `stream` whose header block is about `header_bytes`
// long; returns the HTTP status, -1 when there is no answer.
template <class Stream>
int UpgradeWithHeaders(Stream& stream, size_t header_bytes) {
  // Only synchronous reads and writes are used, so the same code serves a bare TCP socket and a
  // TLS stream.
  http::request<http::empty_body> req(http::verb::get, kInferencePath, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  // The Sec-WebSocket-Accept value that the server derives from this key is not looked at; the
  // callers judge by the status alone.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::authorization, std::string("Bearer ") + kKey);
  // 400 bytes are set aside for the request line and the other headers, so 4000 asks for 3600
  // bytes of padding. At 400 or less a single byte is sent, which also keeps the unsigned
  // subtraction from wrapping round.
  req.set("X-Padding", std::string(header_bytes > 400 ? header_bytes - 400 : 1, 'p'));
  beast::error_code ec;
  http::write(stream, req, ec);
  // A failed write counts as no answer. A server that cut the connection while a long header block
  // was still being sent would therefore show up as -1 and not as the wanted 431.
  if (ec) return -1;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // A 101 has no body, so this read ends with its headers; a refusal is read to the end of its
  // body.
  http::read(stream, buffer, res, ec);
  return ec ? -1 : static_cast<int>(res.result_int());
}

// Serves wss:// (and ws://) with a certificate made for the test; `cert` is
// left empty when it could not be made.
ServerConfig TlsConfig(std::string* cert) {
  // The key's path is handed on only inside the config. Callers get the certificate's path as well
  // because they load it as their trust anchor, and they must check that it is not empty before
  // they start the server.
  std::string key;
  bool made = false;
  if (!EnsureLocalhostCertificate(TempDir() + "/tls", cert, &key, &made).ok()) cert->clear();
  ServerConfig config = BaseConfig();
  config.cert_file = *cert;
  config.key_file = key;
  return config;
}

// Headers over the limit are answered 431 on both schemes, not dropped.
TEST(ServerTest, HeaderBlockOverTheLimitIsAnswered431) {
  std::string cert;
  ServerConfig config = TlsConfig(&cert);
  ASSERT_FALSE(cert.empty());
  std::unique_ptr<Server> server = StartServer(std::move(config));
  ASSERT_TRUE(server);
  struct Case {
    size_t header_bytes;
    int want;
  };
  // The middle case passes the limit by its padding alone: limit + 1000 - 400 is still 600 over,
  // so the rough allowance for the other headers cannot turn it into a request that fits.
  const Case cases[] = {{4000, 101}, {kMaxUpgradeHeaderBytes + 1000, 431}, {60000, 431}};
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + std::to_string(c.header_bytes));
      // Each case needs its own connection, because a 101 turns the connection into a WebSocket
      // and no second request could follow on it.
      net::io_context ioc;
      tcp::socket socket(ioc);
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
      LimitReads(socket);
      if (!tls) {
        EXPECT_EQ(UpgradeWithHeaders(socket, c.header_bytes), c.want);
        continue;
      }
      ssl::context ctx(ssl::context::tls_client);
      // The made certificate is the only one loaded as trusted, so the handshake succeeds only if
      // the server's certificate verifies against it. The name in the certificate is not checked
      // here; WssWithTheMadeCertificate does that.
      ctx.set_verify_mode(ssl::verify_peer);
      ctx.load_verify_file(cert);
      // The stream holds a reference to the socket, not the socket itself, so the socket has to be
      // declared first and outlive it.
      beast::ssl_stream<tcp::socket&> stream(socket, ctx);
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      beast::error_code ec;
      stream.handshake(ssl::stream_base::client, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(UpgradeWithHeaders(stream, c.header_bytes), c.want);
    }
  }
  server->Shutdown();
}

TEST(ServerTest, SessionLimitAnswers503Busy) {
  ServerConfig config = BaseConfig();
  config.max_sessions = 2;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  const std::string auth = std::string("Bearer ") + kKey;
  // Both clients must stay in scope until the end: their open connections are what fills the two
  // places.
  Client a(server->port()), b(server->port());
  ASSERT_EQ(a.Connect(auth), 101);
  ASSERT_EQ(b.Connect(auth), 101);
  std::string body;
  // RawUpgrade is used in place of a third Client because it gives the HTTP status and the body,
  // where a Client's failed handshake gives only -1.
  EXPECT_EQ(RawUpgrade(server->port(), auth, kInferencePath, &body), 503);
  EXPECT_NE(body.find(std::to_string(kFailBusy)), std::string::npos);
  EXPECT_EQ(server->ActiveSessions(), 2u);
  server->Shutdown();
}

// Upgrades racing from many threads: exactly max_sessions get through.
TEST(ServerTest, SessionLimitIsExactUnderConcurrentUpgrades) {
  constexpr size_t kMax = 6;
  ServerConfig config = BaseConfig();
  config.max_sessions = kMax;
  // Several server threads handle the upgrades, so testing the limit and taking a place must be
  // one step. Were they two, a pair of upgrades could both see the last free place and both get
  // in.
  config.threads = 4;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  const std::string auth = std::string("Bearer ") + kKey;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 8 threads with 4 attempts each make 32 upgrades for 6 places, so every round must end with 6
    // opened and 26 busy.
    constexpr int kThreads = 8, kPerThread = 4;
    std::atomic<int> opened{0}, busy{0};
    // The outer vector has its full size before the threads start and each thread touches only its
    // own element, so no lock is needed. The clients are kept because a destroyed one would give
    // its place back during the round and let a seventh in.
    std::vector<std::vector<std::unique_ptr<Client>>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          held[t].push_back(std::make_unique<Client>(server->port()));
          const int status = held[t].back()->Connect(auth);
          if (status == 101) ++opened;
          if (status == -1) ++busy;  // the 503 fails the client's handshake
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(opened.load(), static_cast<int>(kMax));
    // An attempt that ended with a status other than 101 or -1 would be in neither count, so the
    // two checks together also show that there was none.
    EXPECT_EQ(busy.load(), kThreads * kPerThread - static_cast<int>(kMax));
    EXPECT_EQ(server->ActiveSessions(), kMax);
    // Closed by the clients: the places come free for the next round.
    for (auto& clients : held) {
      for (auto& client : clients) {
        beast::error_code ec;
        // This closes the layer beneath the WebSocket without a close frame, so the server has to
        // free the place on the lost connection alone.
        client->ws().next_layer().close(ec);
      }
    }
    // The next round counts from zero, so a place still held from this one would make its numbers
    // wrong. That is why this is an ASSERT.
    ASSERT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  }
  server->Shutdown();
}

// Connections that never finish their upgrade hold at most max_handshakes
// places; each one past it closes the one that has waited longest, so a
// real client behind them is served while the newest of them still hold.
TEST(ServerTest, ConnectionsInTheHandshakeAreBoundedByCount) {
  ServerConfig config = BaseConfig();
  config.max_handshakes = 3;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  net::io_context ioc;
  // Nothing is ever sent on these sockets, which leaves their upgrades unfinished. Holding them
  // here keeps them open on the client's side, so a close that is seen later came from the server.
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<tcp::socket>(ioc));
    stalled.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    // In order, so that "oldest" is well defined.
    ASSERT_TRUE(WaitUntil([&] { return server->Handshakes() == static_cast<size_t>(std::min(i + 1, 3)); }));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(wstest::ClosedByPeer(*stalled[i], std::chrono::seconds(10))) << "stalled " << i;
  }
  // This has to run before the real client connects. That client is itself a newcomer in the
  // handshake and may push out stalled connection 3, the oldest one left.
  for (int i = 3; i < 6; ++i) {
    EXPECT_FALSE(wstest::ClosedByPeer(*stalled[i], std::chrono::milliseconds(0))) << "stalled " << i;
  }
  Client c(server->port());
  EXPECT_EQ(c.Connect(std::string("Bearer ") + kKey), 101);
  // The client has left the handshake for a session by now, so the count may be below 3; only the
  // upper bound is fixed.
  EXPECT_LE(server->Handshakes(), 3u);
  server->Shutdown();
}

TEST(ServerTest, ProtocolFailuresCloseWithTheirCodes) {
  std::unique_ptr<Server> server = StartServer(BaseConfig());
  const std::string auth = std::string("Bearer ") + kKey;
  struct Case {
    const char* name;
    bool start_first;
    std::string frame;
    bool binary;
    int code;  // failed.code, 0 when none is expected
    int close;
  };
  // The two oversized cases start the session first, so that it is the size that is refused and
  // not a frame sent before the start. 70000 bytes exceed 65536, and the quoted text of 1100002
  // bytes exceeds 1048576 while still being valid JSON.
  const Case cases[] = {
      {"not json", false, "{oops", false, kFailProtocol, kClosePolicy},
      {"binary first", false, std::string(100, '\0'), true, kFailProtocol, kClosePolicy},
      {"binary over 64 KiB", true, std::string(70000, '\x01'), true, kFailTooLarge, kCloseTooBig},
      // Over the read limit Beast closes at once, with no failed first.
      {"text over 1 MiB", true, "\"" + std::string(1100000, 'x') + "\"", false, 0, kCloseTooBig},
  };
  for (const Case& c : cases) {
    // Each case ends its connection, so each gets a client of its own.
    Client client(server->port());
    ASSERT_EQ(client.Connect(auth), 101);
    if (c.start_first) {
      client.Text(StartMessage("push_to_talk"));
      EXPECT_EQ(client.Next()["type"], "started");
    }
    if (c.binary) {
      client.Binary(c.frame);
    } else {
      client.Text(c.frame);
    }
    if (c.code != 0) {
      const Json::Value failed = client.NextOf("failed");
      EXPECT_EQ(failed["code"], c.code) << c.name;
    }
    // No message has the type "never", so this reads on past whatever is left until the connection
    // ends. Only then is the close code there to compare.
    EXPECT_TRUE(client.NextOf("never").isNull()) << c.name;
    EXPECT_EQ(client.CloseCode(), c.close) << c.name;
  }
  server->Shutdown();
}

TEST(ServerTest, StopIsAnsweredAndTheRecordIsWritten) {
  ServerConfig config = BaseConfig();
  config.record_dir = TempDir();
  // The config is moved into the server below, so the path is copied out first for reading the
  // record afterwards.
  const std::string record_dir = config.record_dir;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  Client client(server->port());
  ASSERT_EQ(client.Connect(std::string("Bearer ") + kKey), 101);
  // The large figure lets the answer come quickly; the shutdown test passes 1000 to stretch an
  // answer over a minute.
  client.Text(StartMessage("push_to_talk", 1000000));
  EXPECT_EQ(client.Next()["type"], "started");
  EXPECT_EQ(client.Next()["state"], 0);
  client.Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
  // Next takes the messages strictly in turn, so these two lines also fix their order: the new
  // state comes before the action's result.
  EXPECT_EQ(client.Next()["state"], 1);
  EXPECT_EQ(client.Next()["result"], "accept");
  client.Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
  // No audio was sent between start and stop, which is why the record below must hold the answer
  // for unheard speech. The service still speaks that answer, hence the lower bound on its bytes.
  const Json::Value completed = client.NextOf("output_completed");
  EXPECT_GT(completed["bytes"].asUInt64(), 10000u);
  // The client counts the audio it has received so far, so this also requires that
  // output_completed comes after the last audio frame.
  EXPECT_EQ(client.binary_bytes(), completed["bytes"].asUInt64());
  client.Text(R"({"type":"stop"})");
  EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
  client.ws().close(websocket::close_code::normal);
  server->Shutdown();

  // The record is read only after Shutdown, when the session can no longer add to it.
  std::ifstream in(record_dir + "/session-1.jsonl");
  std::string line, all;
  while (std::getline(in, line)) all += line + "\n";
  // The search is in the raw text, so it depends on the records being written without spaces
  // around the colon.
  EXPECT_NE(all.find("\"event\":\"answer\""), std::string::npos) << all;
  EXPECT_NE(all.find("I did not hear you say anything."), std::string::npos);
  EXPECT_NE(all.find("\"event\":\"stopped\""), std::string::npos);
}

TEST(ServerTest, ShutdownEndsLiveSessionsWithFailed1009) {
  std::unique_ptr<Server> server = StartServer(BaseConfig());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_EQ(clients.back()->Connect(std::string("Bearer ") + kKey), 101);
    clients.back()->Text(StartMessage("full_duplex"));
    EXPECT_EQ(clients.back()->Next()["type"], "started");
  }
  const auto begin = std::chrono::steady_clock::now();
  // Shutdown waits for the sessions, and their clients are read by this thread, so it needs a
  // thread of its own; called here it would hold up the very reads that let the sessions end.
  std::thread stopper([&] { server->Shutdown(); });
  for (auto& client : clients) {
    // NextOf skips the dialog messages still waiting ahead of the failure. After it nothing but
    // the close may follow, which the null from Next shows.
    EXPECT_EQ(client->NextOf("failed")["code"], kFailShuttingDown);
    EXPECT_TRUE(client->Next().isNull());
    EXPECT_EQ(client->CloseCode(), kCloseGoingAway);
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(server->ActiveSessions(), 0u);
}

// Clients that answer the service's close, or close themselves on `failed`
// (their close crossing the service's): Shutdown ends once the sessions are
// gone, not at its bound (31 s here, far above what the test allows).
TEST(ServerTest, ShutdownEndsAsSoonAsTheSessionsAreDone) {
  for (const bool client_closes : {false, true}) {
    SCOPED_TRACE(client_closes ? "client closes on failed" : "client answers the close");
    ServerConfig config = BaseConfig();
    config.close_wait_ms = 30000;
    std::unique_ptr<Server> server = StartServer(std::move(config));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(server->port()));
      ASSERT_EQ(clients.back()->Connect(std::string("Bearer ") + kKey), 101);
      // The first session idles; the others are in a turn, the last one
      // in an answer paced to last a minute.
      clients.back()->Text(StartMessage("push_to_talk", i == 2 ? 1000 : 0));
      EXPECT_EQ(clients.back()->NextOf("dialog_state")["state"], 0);
      // The second session sends its two actions without waiting for replies, so the shutdown may
      // meet it at any point of the turn. Only the third waits for output_started, which makes
      // sure that its long answer is under way.
      if (i == 0) continue;
      clients.back()->Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
      clients.back()->Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
      if (i == 2) {
        EXPECT_EQ(clients.back()->NextOf("output_started")["type"], "output_started");
      }
    }
    const auto begin = std::chrono::steady_clock::now();
    std::thread stopper([&] { server->Shutdown(); });
    for (auto& client : clients) {
      // Replies to the earlier actions may still be unread, so NextOf passes over them to reach
      // the failure.
      EXPECT_EQ(client->NextOf("failed")["code"], kFailShuttingDown);
      if (client_closes) {
        beast::error_code ec;
        // The two closes may cross, so an error here is a possible outcome and is deliberately not
        // checked.
        client->ws().close(websocket::close_code::going_away, ec);
      } else {
        EXPECT_TRUE(client->Next().isNull());  // Beast answers the close here
        EXPECT_EQ(client->CloseCode(), kCloseGoingAway);
      }
    }
    stopper.join();
    // 15 s lies between an end without waiting and the 31 s bound: a slow machine has room, yet a
    // Shutdown that sat out its bound would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
    EXPECT_EQ(server->ActiveSessions(), 0u);
  }
}

// The same over wss://, where the close ends with TLS's own close.
TEST(ServerTest, ShutdownEndsAsSoonAsTheWssSessionsAreDone) {
  std::string cert;
  ServerConfig config = TlsConfig(&cert);
  ASSERT_FALSE(cert.empty());
  config.close_wait_ms = 30000;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  ASSERT_TRUE(server);
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(cert);
  using WssStream = websocket::stream<beast::ssl_stream<tcp::socket>>;
  std::vector<std::unique_ptr<WssStream>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WssStream>(ioc, ctx));
    WssStream& ws = *clients.back();
    tcp::socket& socket = beast::get_lowest_layer(ws);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    LimitReads(socket);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    // The layers come up from the bottom: TCP, then TLS, then the WebSocket upgrade. The decorator
    // below must be set before that last handshake, since it adds the key to the upgrade request.
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::authorization, std::string("Bearer ") + kKey);
    }));
    ws.handshake("localhost", kInferencePath);
    ws.text(true);
    // The replies to this start are not read here; they are collected along with the failure in
    // the loop after the shutdown begins.
    ws.write(net::buffer(StartMessage("push_to_talk")));
  }
  const auto begin = std::chrono::steady_clock::now();
  std::thread stopper([&] { server->Shutdown(); });
  for (auto& ws : clients) {
    std::string all;
    beast::error_code ec;
    // Beast answers the server's close inside read and then reports it as an error, so the loop
    // ends with the close handled and its code available from reason(). A session not yet read has
    // not answered its close, so Shutdown can finish only after the last client's loop.
    while (!ec) {
      beast::flat_buffer buffer;
      ws->read(buffer, ec);
      if (!ec) all += beast::buffers_to_string(buffer.data());
    }
    EXPECT_NE(all.find("\"code\":1009"), std::string::npos) << all;
    EXPECT_EQ(ws->reason().code, kCloseGoingAway);
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_EQ(server->ActiveSessions(), 0u);
}

// A stalled standard error (a pipe nobody reads) must not stall sessions:
// turns complete while the log's lines are dropped and counted.
TEST(ServerTest, StalledLogOutputDoesNotStallSessions) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // full after a few sessions' lines
  // This holds for the whole process and is not undone, so later tests run with SIGPIPE ignored
  // too.
  signal(SIGPIPE, SIG_IGN);
  // The output is switched before the server starts, so its lines go to the pipe from the first
  // one on.
  SetLogOutput(fds[1]);
  std::unique_ptr<Server> server = StartServer(BaseConfig());
  int turns = 0;
  for (int i = 0; i < 20; ++i) {
    Client client(server->port());
    ASSERT_EQ(client.Connect(std::string("Bearer ") + kKey), 101);
    client.Text(StartMessage("push_to_talk", 1000000));
    // Refused actions and pictures that do not decode: log lines galore.
    for (int j = 0; j < 50; ++j) {
      // No speech has been started, so this stop is refused. With the picture below it makes 100
      // such messages in each session and 2000 over the 20 sessions.
      client.Text(R"({"type":"action","request_id":"r","action":"stop_speech"})");
      client.Text(R"({"type":"update_info","payload":{"parameters":{"images":[{"type":"url"}]}}})");
    }
    client.Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
    client.Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
    if (!client.NextOf("output_completed").isNull()) ++turns;
    client.Text(R"({"type":"stop"})");
    client.NextOf("stopped");
    client.ws().close(websocket::close_code::normal);
  }
  EXPECT_EQ(turns, 20);
  server->Shutdown();
  // The server must be gone before the count below. The sum there is exact, and a server line
  // dropped in the meantime would be counted as a lost filler.
  server.reset();

  // Every line is either written or counted as dropped.
  constexpr int kLines = 20000;
  // The sessions above may already have caused drops, so only the difference from this value
  // belongs to the filler lines.
  const uint64_t dropped_before = LogLinesDropped();
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines / 2; ++i) Log(LogLevel::kInfo, "filler " + std::to_string(t));
    });
  }
  for (std::thread& t : loggers) t.join();
  const uint64_t dropped = LogLinesDropped() - dropped_before;
  EXPECT_GT(dropped, 0u);
  // Drain the pipe so the writer gets through what it holds.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string written;
  char chunk[65536];
  // The read end is non-blocking by now, so read fails once the pipe is empty and the loop ends;
  // on a blocking pipe it would hang there.
  auto drain = [&] {
    for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;) written.append(chunk, n);
  };
  // The writer can go on only when the pipe has room, so each flush that does not finish within 10
  // ms is followed by emptying the pipe. 3000 rounds of 10 ms bound the whole wait at about 30 s.
  for (int i = 0; i < 3000 && !FlushLog(std::chrono::milliseconds(10)); ++i) drain();
  // The loop stops on a successful flush without draining again, so the last lines may still be in
  // the pipe.
  drain();
  // The log goes back to standard error, and is flushed, before the pipe is closed. Otherwise the
  // writer could still be using a descriptor that is closed or already reused.
  SetLogOutput(2);
  EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));
  size_t fillers = 0;
  for (size_t at = 0; (at = written.find(" filler ", at)) != std::string::npos; ++at) ++fillers;
  // If 300 fillers were found in the pipe, exactly 19700 must have been counted as dropped; a line
  // lost without being counted breaks the sum.
  EXPECT_EQ(fillers + dropped, static_cast<uint64_t>(kLines));
  EXPECT_NE(written.find("line(s) dropped, the output was too slow"), std::string::npos);
  close(fds[0]);
  close(fds[1]);
}

TEST(ServerTest, WssWithTheMadeCertificate) {
  const std::string dir = TempDir();
  std::string cert, key;
  bool made = false;
  ASSERT_TRUE(EnsureLocalhostCertificate(dir + "/tls", &cert, &key, &made).ok());
  EXPECT_TRUE(made);
  // A second start keeps the pair, so a client's trust stays valid.
  const std::string first = [&] {
    std::ifstream in(cert);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_TRUE(EnsureLocalhostCertificate(dir + "/tls", &cert, &key, &made).ok());
  EXPECT_FALSE(made);
  // A damaged pair is made anew.
  std::ofstream(cert) << "garbage";
  // The temporary stream above closes at the end of its own statement, so the garbage is on disk
  // when this call looks at the pair.
  ASSERT_TRUE(EnsureLocalhostCertificate(dir + "/tls", &cert, &key, &made).ok());
  EXPECT_TRUE(made);
  (void)first;

  ServerConfig config = BaseConfig();
  config.cert_file = cert;
  config.key_file = key;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  ASSERT_TRUE(server);

  for (bool trust : {true, false}) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    // Without this the context trusts no certificate at all, so the second pass must fail in the
    // TLS handshake.
    if (trust) ctx.load_verify_file(cert);
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
    tcp::socket& socket = beast::get_lowest_layer(ws);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    LimitReads(socket);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (!trust) {
      EXPECT_TRUE(ec) << "an untrusted certificate must fail";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::authorization, std::string("Bearer ") + kKey);
    }));
    ws.handshake("localhost", kInferencePath, ec);
    ASSERT_FALSE(ec) << ec.message();
    ws.text(true);
    ws.write(net::buffer(StartMessage("full_duplex")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_NE(beast::buffers_to_string(buffer.data()).find("\"started\""), std::string::npos);
  }
  // The plain client is served on the same port.
  Client plain(server->port());
  EXPECT_EQ(plain.Connect(std::string("Bearer ") + kKey), 101);
  server->Shutdown();
}

TEST(ServerTest, ManySessionsCompleteTurnsOnTwoThreads) {
  ServerConfig config = BaseConfig();
  // The limit is well above the 60 sessions, so none of them is turned away as busy. The number of
  // server threads is left as BaseConfig gives it.
  config.max_sessions = 200;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  constexpr int kSessions = 60;
  std::atomic<int> completed{0};
  std::atomic<size_t> audio_bytes{0};
  std::vector<std::thread> threads;
  const auto begin = std::chrono::steady_clock::now();
  // Each client thread opens its share of sessions, starts a turn on all of
  // them, then reads them: all sessions are live at once.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kSessions / 6; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        // A failed connection ends this thread's whole share, and its sessions stay out of the
        // count, so the check for 60 completed turns fails.
        if (clients.back()->Connect(std::string("Bearer ") + kKey) != 101) return;
        clients.back()->Text(StartMessage("push_to_talk", 200000));
        clients.back()->Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
        clients.back()->Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
      }
      for (auto& client : clients) {
        const Json::Value done = client->NextOf("output_completed");
        // A turn counts only if the byte total the service reports matches what this client
        // received, which would show audio lost or sent to the wrong session.
        if (!done.isNull() && done["bytes"].asUInt64() == client->binary_bytes()) ++completed;
        audio_bytes += client->binary_bytes();
        client->Text(R"({"type":"stop"})");
        client->NextOf("stopped");
        client->ws().close(websocket::close_code::normal);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The time is only printed, not checked, so a slow machine cannot fail the test.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(completed.load(), kSessions);
  std::printf("%d concurrent push-to-talk turns in %.2f s, %zu answer bytes\n",
              kSessions, seconds, audio_bytes.load());
  server->Shutdown();
}

// Sessions that send pictures and vanish at once leave their looks ahead
// queued or running on the answer threads; those looks end after their
// sessions, touch nothing of them, and the service goes on answering. Under
// the sanitizers this is the test of the look ahead's lifetime.
TEST(ServerTest, LooksAheadOfSessionsThatEndedAreHarmless) {
  ServerConfig config = BaseConfig();
  config.record_dir = TempDir();
  const std::string record_dir = config.record_dir;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  auto picture = [](uint32_t rgb) {
    return R"({"type":"update_info","payload":{"parameters":{"images":[{"type":"base64",)"
           R"("value":")" +
           zorvik_test::Base64(zorvik_test::MakeJpeg(480, 720, rgb, 0x101010, 0.5)) +
           R"("}]}}})";
  };
  // The pictures differ in their main colour: red, green and blue. The last session sends the blue
  // one and its answer is checked for that word, so the order matters.
  const std::vector<std::string> pictures = {picture(0xC02020), picture(0x20C020),
                                             picture(0x2020C0)};
  constexpr int kGone = 12;
  for (int i = 0; i < kGone; ++i) {
    Client client(server->port());
    ASSERT_EQ(client.Connect(std::string("Bearer ") + kKey), 101);
    client.Text(StartMessage("push_to_talk", 1000000));
    EXPECT_EQ(client.Next()["type"], "started");
    for (const std::string& p : pictures) client.Text(p);
    // Half of the 12 sessions end with an answered stop and half vanish right after sending, so
    // the looks ahead outlive both kinds of ending.
    if (i % 2 == 0) {
      client.Text(R"({"type":"stop"})");
      EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
    }
    // Odd ones just go: the socket closes with the client.
  }
  // A session after them still gets its answer from its own picture.
  Client client(server->port());
  ASSERT_EQ(client.Connect(std::string("Bearer ") + kKey), 101);
  client.Text(StartMessage("push_to_talk", 1000000));
  EXPECT_EQ(client.Next()["type"], "started");
  client.Text(pictures[2]);
  client.Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
  // The audio goes out only once the start is accepted, so none of it arrives while the session is
  // not listening.
  EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
  // A tone is sound without words, which leads to the answer for unrecognized speech that the end
  // of the test relies on.
  client.Binary(zorvik_test::Tone(800, 8000) + zorvik_test::Silence(200));
  client.Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
  EXPECT_GT(client.NextOf("output_completed")["bytes"].asUInt64(), 0u);
  client.Text(R"({"type":"stop"})");
  EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
  client.ws().close(websocket::close_code::normal);
  // The count also covers the sessions whose clients vanished, so it reaches zero only if those
  // were cleaned up too.
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  server->Shutdown();

  // Sessions are numbered from 1: the last one is kGone + 1.
  std::ifstream in(record_dir + "/session-" + std::to_string(kGone + 1) + ".jsonl");
  std::string line;
  Json::Value answer;
  // Lines that do not parse are passed over, and a later answer replaces an earlier one. With no
  // answer line at all the value stays null, which the ASSERT below catches before its fields are
  // read.
  while (std::getline(in, line)) {
    Json::Value value;
    if (ParseJsonObject(line, &value) && value["event"] == "answer") answer = value;
  }
  ASSERT_TRUE(answer.isObject());
  // Unrecognized speech is answered from the picture's colours.
  EXPECT_NE(answer["text"].asString().find("blue"), std::string::npos) << answer;
  // The session sent a single picture, so the facts must refer to number 1.
  EXPECT_EQ(answer["picture_facts"]["picture"], 1) << answer;
}

}  // namespace
}  // namespace zorvik
