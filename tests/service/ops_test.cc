// The service as a node behind a balancer: /healthz, /metrics and
// /admin/drain over real HTTP, and the drain of live sessions (each ends
// after its turn, a resume still finds its session, new ones are refused).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dialog/protocol.h"
#include "net/server.h"
#include "v2_test_client.h"
#include "test_server.h"
#include "ws_test_client.h"

namespace zorvik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using wstest::WaitUntil;
using wstest::StartServer;
using wstest::Client;
using wstest::RawUpgrade;
using wstest::StartMessage;
using wstest::V2Client;

// The server is configured with this key and Auth() sends it; the metrics test also searches the
// metrics page to see that it does not appear.
const char kKey[] = "ops-test-key-1234567";

std::string Auth() { return std::string("Bearer ") + kKey; }

ServerConfig OpsConfig() {
  ServerConfig config = wstest::LoopbackConfig(kKey);
  // Port 0 lets the system pick a free port, which tests read back through ops_port(). A value of
  // -1 means no ops listener at all.
  config.ops_port = 0;
  return config;
}

struct HttpResult {
  // Stays -1 until a reply fills it, so it cannot pass for a real HTTP status.
  int status = -1;
  std::string body;
  std::string content_type;
};

HttpResult Request(uint16_t port, http::verb method, const std::string& target) {
  wstest::HttpResponse reply = wstest::Http(port, method, target);
  HttpResult result;
  result.status = reply.status;
  result.body = std::move(reply.body);
  result.content_type = reply.headers["Content-Type"];
  return result;
}

HttpResult Get(uint16_t port, const std::string& target) {
  return Request(port, http::verb::get, target);
}

// The value of the sample `name{labels}` (labels as written), -1 if absent.
double Sample(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  std::string line;
  while (std::getline(lines, line)) {
    // The blank after the series is part of the comparison, so "zorvik_sent_bytes_total" cannot
    // match a longer name that starts the same way, and the value begins right behind it. HELP and
    // TYPE lines start with '#' and do not match.
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // No sample expected here is negative, so a missing series fails both the checks for an exact
  // count, 0 included, and the checks for more than 0.
  return -1;
}

// Runs a turn in which no audio is sent. It waits for the start to be accepted before sending the
// stop, but returns without waiting for the answer, so callers can act while that is still going
// out.
void PushToTalkTurn(Client& client) {
  client.Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
  EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
  client.Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
}

TEST(OpsTest, RoutesByListenerAndMethod) {
  std::unique_ptr<Server> server = StartServer(OpsConfig());
  ASSERT_NE(server->ops_port(), 0);
  struct Case {
    const char* name;
    bool ops;
    http::verb method;
    const char* target;
    int status;
  };
  // A path that a listener serves answers 405 to the wrong method; a path it does not serve
  // answers 404. That is why GET /admin/drain is 405 on the ops port, while a POST there is 404 on
  // the public one.
  const Case cases[] = {
      {"health, public", false, http::verb::get, "/healthz", 200},
      {"health, ops", true, http::verb::get, "/healthz", 200},
      {"health with a query", false, http::verb::get, "/healthz?probe=1", 200},
      {"metrics stay off the public listener", false, http::verb::get, "/metrics", 404},
      {"admin stays off the public listener", false, http::verb::post, "/admin/drain", 404},
      {"metrics, ops", true, http::verb::get, "/metrics", 200},
      {"metrics need GET", true, http::verb::post, "/metrics", 405},
      {"drain needs POST", true, http::verb::get, "/admin/drain", 405},
      {"health needs GET", false, http::verb::delete_, "/healthz", 405},
      {"unknown, ops", true, http::verb::get, "/nothing", 404},
      {"no upgrade on the ops listener", true, http::verb::get, kInferencePath, 404},
  };
  for (const Case& c : cases) {
    const HttpResult r = Request(c.ops ? server->ops_port() : server->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(Get(server->port(), "/healthz").body, "ready\n");
  // The public listener still upgrades.
  Client client(server->port());
  EXPECT_EQ(client.Connect(Auth()), 101);
  server->Shutdown();
}

TEST(OpsTest, WithoutAnOpsListenerMetricsAreNotServed) {
  ServerConfig config = OpsConfig();
  // -1 turns the listener off, unlike 0, which asks for any free port; ops_port() then reports 0.
  config.ops_port = -1;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  EXPECT_EQ(server->ops_port(), 0);
  EXPECT_EQ(Get(server->port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server->port(), "/metrics").status, 404);
  server->Shutdown();
}

TEST(OpsTest, HealthSaysNotReadyAtTheSessionLimitAndDrainingAfterDrain) {
  ServerConfig config = OpsConfig();
  // With room for one session, a single client is enough to reach the limit.
  config.max_sessions = 1;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  {
    // The client lives only in this scope; its destruction drops the connection and frees the one
    // place.
    Client full(server->port());
    ASSERT_EQ(full.Connect(Auth()), 101);
    const HttpResult r = Get(server->port(), "/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "not ready\n");
  }
  // The server notices the lost connection in its own time, so health is asked again only once the
  // count is back to 0.
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  EXPECT_EQ(Get(server->port(), "/healthz").status, 200);
  server->Drain();
  // Both listeners have to report the drain. The status is 503 as at the session limit, so only
  // the body tells the two apart.
  for (uint16_t port : {server->port(), server->ops_port()}) {
    const HttpResult r = Get(port, "/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "draining\n");
  }
  server->Shutdown();
}

// The text format, line by line, and the counts of one turn and one refusal.
TEST(OpsTest, MetricsCountSessionsTurnsRefusalsAndBytes) {
  std::unique_ptr<Server> server = StartServer(OpsConfig());
  std::string body;
  // The one refusal of this test. It is made before the scrape, so it must show as a count of 1
  // under the reason "key".
  EXPECT_EQ(RawUpgrade(server->port(), "Bearer wrong-key-123456", kInferencePath, &body), 401);
  Client client(server->port());
  ASSERT_EQ(client.Connect(Auth()), 101);
  client.Text(StartMessage("push_to_talk"));
  EXPECT_EQ(client.Next()["type"], "started");
  PushToTalkTurn(client);
  // The answer has to be complete before the scrape, or the turn and stage counts checked below
  // might not be there yet.
  EXPECT_EQ(client.NextOf("output_completed")["type"], "output_completed");

  // Scraped while the session is still open, so the sessions gauge must read 1.
  const HttpResult during = Get(server->ops_port(), "/metrics");
  ASSERT_EQ(during.status, 200);
  EXPECT_EQ(during.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = during.body;
  // A sample is a name, an optional label set in braces, one blank and a number. Together with the
  // comment pattern it has to account for each line, so a stray empty line fails as well.
  const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? -?[0-9.e+]+$)");
  const std::regex comment(R"(^# (HELP|TYPE) [a-z_]+ .+$)");
  std::istringstream lines(m);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
    if (line[0] != '#') ++samples;
  }
  EXPECT_GT(samples, 50);
  EXPECT_EQ(Sample(m, R"(zorvik_sessions{scheme="ws",version="1"})"), 1);
  EXPECT_EQ(Sample(m, R"(zorvik_turns_total{hearing="nothing"})"), 1);
  EXPECT_EQ(Sample(m, R"(zorvik_stage_seconds_count{stage="compose"})"), 1);
  // Histogram buckets are cumulative, so the "+Inf" bucket has to equal the count of the line
  // above.
  EXPECT_EQ(Sample(m, R"(zorvik_stage_seconds_bucket{stage="compose",le="+Inf"})"), 1);
  EXPECT_EQ(Sample(m, R"(zorvik_refusals_total{reason="key"})"), 1);
  EXPECT_GT(Sample(m, "zorvik_sent_bytes_total"), 0);
  EXPECT_GT(Sample(m, "zorvik_received_bytes_total"), 0);
  EXPECT_GT(Sample(m, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(m, "process_open_fds"), 0);
  // Neither the accepted key nor the refused one may show up in the metrics, whether as a label or
  // otherwise.
  EXPECT_EQ(m.find(kKey), std::string::npos);
  EXPECT_EQ(m.find("wrong-key"), std::string::npos);

  client.Text(R"({"type":"stop"})");
  EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
  // "stopped" reaches the client while the server may still be taking the session down; the gauge
  // is read only after that is over.
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  const std::string after = Get(server->ops_port(), "/metrics").body;
  // The gauge falls back to 0 when the session ends, while the counter of opened sessions keeps
  // its 1.
  EXPECT_EQ(Sample(after, R"(zorvik_sessions{scheme="ws",version="1"})"), 0);
  EXPECT_EQ(Sample(after, R"(zorvik_sessions_opened_total{scheme="ws",version="1"})"), 1);
  server->Shutdown();
}

// Drain: an idle session ends at once; one in a turn hears its whole answer
// first; new sessions are refused as a balancer understands (503 at the
// upgrade; failed 1009 for a version 2 connection that brings no resume).
TEST(OpsTest, DrainLetsTheTurnFinishThenClosesGoingAway) {
  std::unique_ptr<Server> server = StartServer(OpsConfig());
  Client idle(server->port());
  ASSERT_EQ(idle.Connect(Auth()), 101);
  idle.Text(StartMessage("push_to_talk"));
  ASSERT_EQ(idle.Next()["type"], "started");
  Client talking(server->port());
  ASSERT_EQ(talking.Connect(Auth()), 101);
  // About 2 s of answer at this pace: the drain comes in the middle of it.
  talking.Text(StartMessage("push_to_talk", 40000));
  ASSERT_EQ(talking.Next()["type"], "started");
  PushToTalkTurn(talking);
  // Waiting for the answer to start makes sure that the drain falls inside the turn, not before
  // it.
  ASSERT_EQ(talking.NextOf("output_started")["type"], "output_started");

  server->Drain();
  EXPECT_EQ(idle.NextOf("failed")["code"], kFailShuttingDown);
  // A null value means the connection has ended, which is when the close code can be checked.
  EXPECT_TRUE(idle.Next().isNull());
  EXPECT_EQ(idle.CloseCode(), kCloseGoingAway);

  std::string body;
  // Without a resume to hope for, the refusal can come at the upgrade itself, with the failure
  // code in the body.
  EXPECT_EQ(RawUpgrade(server->port(), Auth(), kInferencePath, &body), 503);
  EXPECT_NE(body.find(std::to_string(kFailShuttingDown)), std::string::npos);
  V2Client fresh(server->port(), Auth());
  // The upgrade succeeds even while draining, because only the first message tells whether the
  // client resumes or starts. It is the start that gets refused.
  ASSERT_EQ(fresh.Connect(), 101);
  fresh.Text(StartMessage("push_to_talk"));
  EXPECT_EQ(fresh.Next()["code"], kFailShuttingDown);

  // The answer in progress goes out whole, then the session ends.
  std::vector<std::string> events;
  // Collects event types until the connection ends. An answer that was broken off would carry
  // "cut", as the test of the long turn shows, so its absence means the answer went out whole.
  for (Json::Value e = talking.Next(); !e.isNull(); e = talking.Next()) {
    events.push_back(e["type"].asString());
    if (e["type"] == "output_completed") {
      EXPECT_FALSE(e.isMember("cut"));
    }
  }
  const std::vector<std::string> tail = {"output_completed", "dialog_state", "failed"};
  // Has to stop the test when there are too few events, because end() - 3 would otherwise point
  // before the beginning.
  ASSERT_GE(events.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()), tail);
  EXPECT_EQ(talking.CloseCode(), kCloseGoingAway);
  EXPECT_TRUE(server->WaitUntilDrained(std::chrono::seconds(30)));
  server->Shutdown();
}

// A connection lost in the middle of a turn while the node drains: the
// resume still reaches its session here, the answer completes, then the
// drain ends the session.
TEST(OpsTest, ResumeDuringTheDrainFindsItsSession) {
  ServerConfig config = OpsConfig();
  // The lost session has to outlive the gap between Cut and the new connection, so the window is
  // made far longer than that takes.
  config.resume_window_ms = 30000;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  V2Client client(server->port(), Auth());
  ASSERT_EQ(client.Connect(), 101);
  client.Text(R"({"type":"start","protocol":2,"params":{"mode":"push_to_talk",)"
              R"("downstream":{"audio_format":"pcm","sample_rate":16000,)"
              R"("transmit_rate_limit":40000}}})");
  ASSERT_EQ(client.Next()["type"], "started");
  client.Text(R"({"type":"action","request_id":"1","action":"start_speech"})");
  EXPECT_EQ(client.NextOf("action_result")["result"], "accept");
  client.Text(R"({"type":"action","request_id":"2","action":"stop_speech"})");
  ASSERT_EQ(client.NextOf("output_started")["type"], "output_started");

  // Draining begins before the connection is cut, so both the loss and the resume happen on a node
  // that already refuses new sessions.
  server->Drain();
  client.Cut();
  ASSERT_EQ(client.Connect(), 101);
  // A resume is let in where a start would be refused, because it returns to a session the node
  // already has.
  EXPECT_EQ(client.Resume()["type"], "resumed");
  const Json::Value completed = client.NextOf("output_completed");
  EXPECT_EQ(completed["type"], "output_completed");
  EXPECT_FALSE(completed.isMember("cut"));
  EXPECT_EQ(client.NextOf("failed")["code"], kFailShuttingDown);
  EXPECT_TRUE(server->WaitUntilDrained(std::chrono::seconds(30)));
  server->Shutdown();
}

// The drain's bound: a turn that outlasts it is left to Shutdown.
TEST(OpsTest, WaitUntilDrainedGivesUpOnALongTurn) {
  std::unique_ptr<Server> server = StartServer(OpsConfig());
  Client client(server->port());
  ASSERT_EQ(client.Connect(Auth()), 101);
  client.Text(StartMessage("push_to_talk", 1000));  // about a minute of answer
  ASSERT_EQ(client.Next()["type"], "started");
  PushToTalkTurn(client);
  ASSERT_EQ(client.NextOf("output_started")["type"], "output_started");
  server->Drain();
  // 300 ms is far less than the minute the answer needs, so the wait has to report failure and
  // leave the session running.
  EXPECT_FALSE(server->WaitUntilDrained(std::chrono::milliseconds(300)));
  EXPECT_EQ(server->ActiveSessions(), 1u);
  // Shutdown does not let the turn finish: the answer is completed early and marked as cut, and
  // the session then fails with the same code as in a drain.
  server->Shutdown();
  const Json::Value completed = client.NextOf("output_completed");
  EXPECT_EQ(completed["cut"], true);
  EXPECT_EQ(client.NextOf("failed")["code"], kFailShuttingDown);
}

// A client that answers the close and then keeps its socket, reading
// frames off the socket itself (no WebSocket library to close it for us).
class LaxClient {
 public:
  explicit LaxClient(uint16_t port) : client_(port) {}

  // The library does the upgrade; from then on frames are read straight off the socket. Other
  // frames are skipped until the text that reports the start, and a lost connection gives false.
  bool Start() {
    if (client_.Connect(Auth()) != 101) return false;
    client_.Text(StartMessage("push_to_talk"));
    for (Frame f; Read(&f);) {
      if (f.opcode == kText && f.payload.find("\"started\"") != std::string::npos) return true;
    }
    return false;
  }

  // Reads up to the close, answers it, and returns its code (-1 if none)
  // and the text frames before it.
  int AnswerClose(std::vector<std::string>* texts) {
    for (Frame f; Read(&f);) {
      if (f.opcode == kText) texts->push_back(f.payload);
      if (f.opcode != kClose) continue;
      // Sends the server's own payload back, which completes the closing handshake. The socket
      // stays open on this side.
      SendMaskedClose(f.payload);
      // A close may carry no code; 0 keeps that case apart from the -1 for a connection that ended
      // without a close.
      if (f.payload.size() < 2) return 0;
      // The code is sent high byte first: going away, 1001, arrives as 0x03 0xE9, and 3 * 256 +
      // 233 = 1001. The casts keep 0xE9 from being sign-extended where char is signed.
      return (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
    }
    return -1;
  }

  // The TCP socket beneath the WebSocket stream, so that the library does not see, answer or close
  // anything here.
  tcp::socket& socket() { return client_.ws().next_layer(); }

 private:
  static constexpr int kText = 1;
  static constexpr int kClose = 8;
  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  // Reads exactly one frame, header first, and returns false on any read error. The caller reuses
  // one Frame, so opcode and payload are both overwritten.
  bool Read(Frame* f) {
    beast::error_code ec;
    uint8_t head[2];
    net::read(socket(), net::buffer(head), ec);
    if (ec) return false;
    // The low four bits are the opcode. The final-fragment bit is dropped, so each frame is taken
    // on its own.
    f->opcode = head[0] & 0x0f;
    // The top bit would announce a mask; servers send unmasked frames, so no mask bytes are read.
    uint64_t length = head[1] & 0x7f;
    // Lengths up to 125 fit in the header byte; 126 says that two more bytes hold the length, and
    // 127 says eight.
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      uint8_t bytes[8];
      net::read(socket(), net::buffer(bytes, extra), ec);
      if (ec) return false;
      length = 0;
      // Builds the length from its high byte down: a payload of 300 arrives as 0x01 0x2C, giving 1
      // * 256 + 44.
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
    }
    f->payload.assign(length, '\0');
    // Skipped for an empty payload, which has no bytes to wait for.
    if (length > 0) net::read(socket(), net::buffer(&f->payload[0], length), ec);
    return !ec;
  }

  // The protocol requires client frames to be masked; any mask will do, so a fixed one serves.
  void SendMaskedClose(const std::string& payload) {
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    // 0x88 is a final frame with the close opcode, and 0x80 marks it as masked. The length shares
    // that second byte, which is enough because a close payload is at most 125 bytes.
    std::string frame = {'\x88', static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Each byte is XORed with the mask byte at its position modulo 4, which the receiver undoes in
    // the same way.
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    net::write(socket(), net::buffer(frame));
  }

  Client client_;
};

// Clients that answer the going-away close but keep their sockets do not
// hold the drain: each session is gone within the close wait.
TEST(OpsTest, DrainEndsSessionsWhoseClientsKeepTheirSockets) {
  ServerConfig config = OpsConfig();
  // Copied out now because the configuration is moved into the server below.
  const int close_wait_ms = config.close_wait_ms;
  // Keeps the bound used below under the handshake timeout. Otherwise sessions ended only by that
  // longer timeout could pass for ones ended by the close wait.
  ASSERT_LT(close_wait_ms + 1000, config.handshake_timeout_ms);
  std::unique_ptr<Server> server = StartServer(std::move(config));
  std::vector<std::unique_ptr<LaxClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<LaxClient>(server->port()));
    ASSERT_TRUE(clients.back()->Start());
  }
  server->Drain();
  for (auto& client : clients) {
    std::vector<std::string> texts;
    EXPECT_EQ(client->AnswerClose(&texts), kCloseGoingAway);
    // back() on an empty vector is undefined, so the test stops here if no text came before the
    // close.
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("\"failed\""), std::string::npos) << texts.back();
  }
  // The clients still hold their sockets, so only the server's own close wait can end these
  // sessions; the extra second allows for scheduling.
  EXPECT_TRUE(server->WaitUntilDrained(std::chrono::milliseconds(close_wait_ms + 1000)));
  for (auto& client : clients) {
    // The session count alone would not show it: the server must also have closed its end of each
    // connection.
    EXPECT_TRUE(wstest::ClosedByPeer(client->socket(), std::chrono::milliseconds(1000)));
  }
  server->Shutdown();
}

TEST(OpsTest, AdminDrainBeginsTheDrainOnce) {
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> requested{0};
  ServerConfig config = OpsConfig();
  config.on_drain_requested = [&requested] { ++requested; };
  std::unique_ptr<Server> server = StartServer(std::move(config));
  EXPECT_EQ(Request(server->ops_port(), http::verb::post, "/admin/drain").status, 202);
  // Repeating the request is harmless: it gets the same 202, but the callback has run only once.
  EXPECT_EQ(Request(server->ops_port(), http::verb::post, "/admin/drain").status, 202);
  EXPECT_EQ(requested.load(), 1);
  // The callback merely counts and the test does not call Drain() itself, so the request alone
  // must have put the server into draining.
  EXPECT_EQ(Get(server->port(), "/healthz").body, "draining\n");
  const std::string m = Get(server->ops_port(), "/metrics").body;
  EXPECT_EQ(Sample(m, "zorvik_draining"), 1);
  server->Shutdown();
}

}  // namespace
}  // namespace zorvik
