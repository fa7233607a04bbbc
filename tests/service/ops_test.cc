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

const char kKey[] = "ops-test-key-1234567";

std::string Auth() { return std::string("Bearer ") + kKey; }

ServerConfig OpsConfig() {
  ServerConfig config = wstest::LoopbackConfig(kKey);
  config.ops_port = 0;
  return config;
}

struct HttpResult {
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
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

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
  config.ops_port = -1;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  EXPECT_EQ(server->ops_port(), 0);
  EXPECT_EQ(Get(server->port(), "/healthz").status, 200);
  EXPECT_EQ(Get(server->port(), "/metrics").status, 404);
  server->Shutdown();
}

TEST(OpsTest, HealthSaysNotReadyAtTheSessionLimitAndDrainingAfterDrain) {
  ServerConfig config = OpsConfig();
  config.max_sessions = 1;
  std::unique_ptr<Server> server = StartServer(std::move(config));
  {
    Client full(server->port());
    ASSERT_EQ(full.Connect(Auth()), 101);
    const HttpResult r = Get(server->port(), "/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "not ready\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  EXPECT_EQ(Get(server->port(), "/healthz").status, 200);
  server->Drain();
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
  EXPECT_EQ(RawUpgrade(server->port(), "Bearer wrong-key-123456", kInferencePath, &body), 401);
  Client client(server->port());
  ASSERT_EQ(client.Connect(Auth()), 101);
  client.Text(StartMessage("push_to_talk"));
  EXPECT_EQ(client.Next()["type"], "started");
  PushToTalkTurn(client);
  EXPECT_EQ(client.NextOf("output_completed")["type"], "output_completed");

  const HttpResult during = Get(server->ops_port(), "/metrics");
  ASSERT_EQ(during.status, 200);
  EXPECT_EQ(during.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = during.body;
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
  EXPECT_EQ(Sample(m, R"(zorvik_stage_seconds_bucket{stage="compose",le="+Inf"})"), 1);
  EXPECT_EQ(Sample(m, R"(zorvik_refusals_total{reason="key"})"), 1);
  EXPECT_GT(Sample(m, "zorvik_sent_bytes_total"), 0);
  EXPECT_GT(Sample(m, "zorvik_received_bytes_total"), 0);
  EXPECT_GT(Sample(m, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(m, "process_open_fds"), 0);
  EXPECT_EQ(m.find(kKey), std::string::npos);
  EXPECT_EQ(m.find("wrong-key"), std::string::npos);

  client.Text(R"({"type":"stop"})");
  EXPECT_EQ(client.NextOf("stopped")["type"], "stopped");
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveSessions() == 0; }));
  const std::string after = Get(server->ops_port(), "/metrics").body;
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
  ASSERT_EQ(talking.NextOf("output_started")["type"], "output_started");

  server->Drain();
  EXPECT_EQ(idle.NextOf("failed")["code"], kFailShuttingDown);
  EXPECT_TRUE(idle.Next().isNull());
  EXPECT_EQ(idle.CloseCode(), kCloseGoingAway);

  std::string body;
  EXPECT_EQ(RawUpgrade(server->port(), Auth(), kInferencePath, &body), 503);
  EXPECT_NE(body.find(std::to_string(kFailShuttingDown)), std::string::npos);
  V2Client fresh(server->port(), Auth());
  ASSERT_EQ(fresh.Connect(), 101);
  fresh.Text(StartMessage("push_to_talk"));
  EXPECT_EQ(fresh.Next()["code"], kFailShuttingDown);

  // The answer in progress goes out whole, then the session ends.
  std::vector<std::string> events;
  for (Json::Value e = talking.Next(); !e.isNull(); e = talking.Next()) {
    events.push_back(e["type"].asString());
    if (e["type"] == "output_completed") {
      EXPECT_FALSE(e.isMember("cut"));
    }
  }
  const std::vector<std::string> tail = {"output_completed", "dialog_state", "failed"};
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

  server->Drain();
  client.Cut();
  ASSERT_EQ(client.Connect(), 101);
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
  EXPECT_FALSE(server->WaitUntilDrained(std::chrono::milliseconds(300)));
  EXPECT_EQ(server->ActiveSessions(), 1u);
  server->Shutdown();
  const Json::Value completed = client.NextOf("output_completed");
  EXPECT_EQ(completed["cut"], true);
  EXPECT_EQ(client.NextOf("failed")["code"], kFailShuttingDown);
}

TEST(OpsTest, AdminDrainBeginsTheDrainOnce) {
  std::atomic<int> requested{0};
  ServerConfig config = OpsConfig();
  config.on_drain_requested = [&requested] { ++requested; };
  std::unique_ptr<Server> server = StartServer(std::move(config));
  EXPECT_EQ(Request(server->ops_port(), http::verb::post, "/admin/drain").status, 202);
  EXPECT_EQ(Request(server->ops_port(), http::verb::post, "/admin/drain").status, 202);
  EXPECT_EQ(requested.load(), 1);
  EXPECT_EQ(Get(server->port(), "/healthz").body, "draining\n");
  const std::string m = Get(server->ops_port(), "/metrics").body;
  EXPECT_EQ(Sample(m, "zorvik_draining"), 1);
  server->Shutdown();
}

}  // namespace
}  // namespace zorvik
