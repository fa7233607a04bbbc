// The front door under a flood: connections that never finish their
// handshake (silent, half-sent, trickling) are shed oldest first, so a new
// client still starts a session while they hold, and open sessions are
// never touched. Real server, real sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/protocol.h"
#include "net/server.h"
#include "test_server.h"
#include "ws_test_client.h"

namespace zorvik {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using wstest::WaitUntil;
using wstest::Client;
using wstest::StartMessage;

const char kKey[] = "front-door-test-key";

std::unique_ptr<Server> StartServer(size_t max_handshakes) {
  ServerConfig config = wstest::LoopbackConfig(kKey);
  config.max_handshakes = max_handshakes;
  // Far longer than the test: no flood connection goes by timing out.
  config.handshake_timeout_ms = 120000;
  return wstest::StartServer(std::move(config));
}

// How a flood connection behaves once connected.
enum class Flood { kSilent, kHalfSent, kTrickling };

const char kHalfRequest[] =
    "GET /api-ws/v1/inference HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";

class Flooder {
 public:
  Flooder(uint16_t port, int silent, int half_sent, int trickling) {
    auto open = [&](Flood kind) {
      auto socket = std::make_unique<tcp::socket>(ioc_);
      boost::system::error_code ec;
      socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (kind == Flood::kHalfSent && !ec) {
        net::write(*socket, net::buffer(std::string(kHalfRequest)), ec);
      }
      sockets_.push_back({std::move(socket), kind});
    };
    for (int i = 0; i < silent; ++i) open(Flood::kSilent);
    for (int i = 0; i < half_sent; ++i) open(Flood::kHalfSent);
    for (int i = 0; i < trickling; ++i) open(Flood::kTrickling);
    // One header byte per connection every 100 ms: never a whole request
    // within the test's time.
    trickler_ = std::thread([this] {
      const std::string header = "GET /api-ws/v1/inference HTTP/1.1\r\nX-Slow: ";
      size_t at = 0;
      while (!stop_) {
        for (auto& c : sockets_) {
          if (c.kind != Flood::kTrickling) continue;
          boost::system::error_code ec;
          const char byte = at < header.size() ? header[at] : 'x';
          c.socket->send(net::buffer(&byte, 1), 0, ec);
        }
        ++at;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  ~Flooder() {
    stop_ = true;
    trickler_.join();
  }

  // Connections of the flood the service has closed so far.
  int Closed() {
    int closed = 0;
    for (auto& c : sockets_) {
      if (wstest::ClosedByPeer(*c.socket, std::chrono::milliseconds(0))) ++closed;
    }
    return closed;
  }
  int size() const { return static_cast<int>(sockets_.size()); }

 private:
  struct Connection {
    std::unique_ptr<tcp::socket> socket;
    Flood kind;
  };
  net::io_context ioc_;
  std::vector<Connection> sockets_;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
};

// 200 connections that never finish, against the default bound of 128: a
// new client gets its session while the newest of them still hold their
// places, and what was shed is what the bound requires.
TEST(FrontDoorTest, NewSessionStartsDuringAFloodOfUnfinishedHandshakes) {
  std::unique_ptr<Server> server = StartServer(128);
  Flooder flood(server->port(), 100, 50, 50);
  ASSERT_TRUE(WaitUntil([&] { return flood.Closed() >= flood.size() - 128; }));
  EXPECT_LE(server->Handshakes(), 128u);

  const auto begin = std::chrono::steady_clock::now();
  Client client(server->port());
  ASSERT_EQ(client.Connect(std::string("Bearer ") + kKey), 101);
  client.Text(StartMessage("push_to_talk"));
  EXPECT_EQ(client.Next()["type"], "started");
  std::cout << "[ measured ] session started "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - begin)
                   .count()
            << " ms into a flood of " << flood.size() << " connections\n";
  // The flood still holds: the client was not let in by flood connections
  // going away on their own.
  EXPECT_LT(flood.Closed(), flood.size());
  EXPECT_LE(server->Handshakes(), 128u);
  server->Shutdown();
}

// Shedding reaches only connections in their handshake: open sessions, even
// the oldest connections of all, go on through a flood.
TEST(FrontDoorTest, OpenSessionsAreNeverShed) {
  std::unique_ptr<Server> server = StartServer(8);
  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(std::make_unique<Client>(server->port()));
    ASSERT_EQ(sessions.back()->Connect(std::string("Bearer ") + kKey), 101);
    sessions.back()->Text(StartMessage("push_to_talk"));
    ASSERT_EQ(sessions.back()->Next()["type"], "started");
  }
  Flooder flood(server->port(), 40, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return flood.Closed() >= flood.size() - 8; }));
  EXPECT_EQ(server->ActiveSessions(), 4u);
  for (auto& session : sessions) {
    session->Text(R"({"type":"stop"})");
    EXPECT_EQ(session->NextOf("stopped")["type"], "stopped");
  }
  server->Shutdown();
}

}  // namespace
}  // namespace zorvik
