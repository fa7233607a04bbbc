// zorvikDemo and zorvik-service under faults, as whole processes over
// loopback: a service that is killed or stalls mid-turn, one out of reach or
// with a certificate the demo must not trust, a peer that breaks the
// protocol, and clients that send the service what it must refuse. Each case
// ends by itself; the measured times are printed for the reliability notes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "process.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"
#include "ws_test_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zorvike2e::Count;
using zorvike2e::kEventWait;
using zorviktest::Process;
using zorviktest::ProcessResult;
using Clock = std::chrono::steady_clock;

const char kSessionListening[] = "session 1: round 1 ";

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A loopback port that nothing listens on: bound by the kernel's choice,
// then closed.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// SSL_CERT_FILE for a demo that trusts the test certificates (the bundle
// Certificates() made and named in this process's environment).
std::string TrustTestCertificates() {
  return "SSL_CERT_FILE=" + std::string(getenv("SSL_CERT_FILE"));
}

// The demo ended by itself, not by a signal or the time limit: status 0, or
// status 1 with its summary line when its one instance failed.
void ExpectCleanExit(const ProcessResult& result, bool instance_failed) {
  EXPECT_FALSE(result.timed_out) << result.out;
  EXPECT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.out;
  EXPECT_EQ(result.exit_code, instance_failed ? 1 : 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("1 of 1 instances failed\n") != std::string::npos, instance_failed)
      << result.err;
}

class FaultTest : public zorvike2e::ServiceFixture {
 protected:
  void SetUp() override {
    // Made (and SSL_CERT_FILE set) before any thread exists.
    ASSERT_FALSE(convsdk_test::Certificates().dir.empty());
    ServiceFixture::SetUp();
  }

  // A demo in a turn over `scheme`, once the service listens to it and the
  // demo's Connect has returned (an emulated demo can still be reading
  // "started" when the service already listens).
  std::unique_ptr<Process> DemoInATurn(const char* scheme) {
    std::unique_ptr<Process> demo = StartDemo({"--url", Url(scheme)});
    EXPECT_TRUE(WaitForServiceLog(kSessionListening, kEventWait)) << ServiceLog();
    EXPECT_TRUE(demo->WaitForOutput("connect success", kEventWait));
    return demo;
  }
};

// ---- the service dies or stalls under a live turn ---------------------------------

// How long the service keeps a session whose connection is lost, and the
// code the instance then fails with: with resuming off (protocol version 1)
// the loss itself ends the conversation; with it on, the SDK tries to resume
// until the window is over.
struct LossCase {
  const char* name;
  const char* resume_window_ms;
  const char* code;
};

class KilledServiceTest : public FaultTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  void SetUp() override {
    extra_service_args_ = {"--resume-window-ms", GetParam().resume_window_ms};
    FaultTest::SetUp();
  }
};

TEST_P(KilledServiceTest, ServiceKilledMidTurnEndsTheInstanceThroughConversationFailed) {
  const LossCase& c = GetParam();
  std::unique_ptr<Process> demo = DemoInATurn("wss");
  service_->Signal(SIGKILL);
  const ProcessResult killed = service_->Wait(kEventWait);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  service_.reset();
  const Clock::time_point start = Clock::now();

  const ProcessResult result = demo->Wait(kEventWait);
  ExpectCleanExit(result, true);
  std::cout << "[ measured ] demo ended " << MillisSince(start) << " ms after the kill ("
            << c.name << ")\n";
  EXPECT_EQ(Count(result.out, "messge type: ConnectionDisconnected"), 1) << result.out;
  EXPECT_EQ(Count(result.out, "messge type: ConnectionConnected"), 0) << result.out;
  EXPECT_EQ(Count(result.out, "messge type: ConversationFailed"), 1) << result.out;
  EXPECT_NE(result.out.find(std::string("\"code\":") + c.code), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ThreadFunc exit."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledServiceTest,
                         ::testing::Values(LossCase{"ResumeOff", "0", "2001"},
                                           LossCase{"WindowPasses", "2000", "2004"}),
                         [](const ::testing::TestParamInfo<LossCase>& param_info) {
                           return param_info.param.name;
                         });

struct StallCase {
  const char* name;
  const char* scheme;
  bool interrupt_during_stall;  // SIGINT before the keep-alive gives up
  LossCase loss;
};

class StalledServiceTest : public FaultTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    extra_service_args_ = {"--resume-window-ms", GetParam().loss.resume_window_ms};
    FaultTest::SetUp();
  }
};

TEST_P(StalledServiceTest, KeepAliveNoticesAndSigintEndsTheRunCleanly) {
  const StallCase& c = GetParam();
  std::unique_ptr<Process> demo = DemoInATurn(c.scheme);
  // Stopped, the service's kernel still accepts bytes (and connections) but
  // nothing answers: a resume gets no further than TCP.
  service_->Signal(SIGSTOP);
  const Clock::time_point start = Clock::now();
  if (c.interrupt_during_stall) {
    std::this_thread::sleep_for(seconds(1));
  } else {
    EXPECT_TRUE(demo->WaitForOutput(std::string("\"code\":") + c.loss.code, kEventWait));
    std::cout << "[ measured ] conversation failed " << MillisSince(start)
              << " ms after the service stalled (" << c.name << ")\n";
  }
  demo->Signal(SIGINT);
  const Clock::time_point interrupted = Clock::now();
  const ProcessResult result = demo->Wait(kEventWait);
  std::cout << "[ measured ] demo ended " << MillisSince(interrupted) << " ms after SIGINT\n";
  service_->Signal(SIGCONT);
  // A keep-alive failure fails the instance; a run interrupted before it does not.
  ExpectCleanExit(result, !c.interrupt_during_stall);
  EXPECT_NE(result.out.find("ConversationMultiInstances exit."), std::string::npos);
  if (!c.interrupt_during_stall) {
    EXPECT_EQ(Count(result.out, "messge type: ConnectionDisconnected"), 1) << result.out;
    EXPECT_EQ(Count(result.out, "messge type: ConversationFailed"), 1) << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledServiceTest,
    ::testing::Values(StallCase{"KeepAliveWssResuming", "wss", false, {"", "2000", "2004"}},
                      StallCase{"KeepAliveWs", "ws", false, {"", "0", "2002"}},
                      StallCase{"SigintDuringStall", "wss", true, {"", "30000", ""}}),
    [](const ::testing::TestParamInfo<StallCase>& param_info) { return param_info.param.name; });

// ---- out of reach, or not to be trusted --------------------------------------------

struct ReachCase {
  const char* name;
  int code;  // what "connect failed: " prints
};

class ConnectFaultTest : public FaultTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ConnectFaultTest, ConnectFailsWithItsCodeAndNoFallback) {
  const std::string name = GetParam().name;
  const convsdk_test::TestCertificates& certs = convsdk_test::Certificates();
  std::unique_ptr<convsdk_test::TestPeer> peer;  // a stand-in with another certificate
  std::string url = Url("wss");
  std::string trust = "SSL_CERT_FILE=" + dir_ + "/tls/cert.pem";
  if (name == "ClosedPort") {
    url = "ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/api-ws/v1/inference";
  } else if (name == "UntrustedCertificate") {
    zorviktest::WriteFile(dir_ + "/empty.pem", "");
    trust = "SSL_CERT_FILE=" + dir_ + "/empty.pem";
  } else {
    convsdk_test::PeerOptions options;
    if (name == "WrongHostCertificate") {
      options.tls = true;
      options.cert_file = certs.wrong_name_cert;
      options.key_file = certs.wrong_name_key;
    }  // else a plain ws:// peer that a wss:// URL reaches
    peer = std::make_unique<convsdk_test::TestPeer>(options,
                                                    convsdk_test::StandardService({}));
    url = "wss://localhost:" + std::to_string(peer->port()) + "/api-ws/v1/inference";
    trust = TrustTestCertificates();
  }

  const Clock::time_point start = Clock::now();
  const ProcessResult result =
      StartDemo({"--url", url}, zorvike2e::kKey, {trust})->Wait(kEventWait);
  ExpectCleanExit(result, true);
  std::cout << "[ measured ] " << name << ": run ended after " << MillisSince(start) << " ms\n";
  EXPECT_NE(result.out.find("connect failed: " + std::to_string(GetParam().code)),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("connect success"), std::string::npos);
  // Nothing reached a service: no session, no key, no message.
  EXPECT_EQ(ServiceLog().find("open (w"), std::string::npos);
  if (peer) {
    EXPECT_TRUE(peer->Received().empty());
    EXPECT_EQ(peer->LastAuthorization(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectFaultTest,
                         ::testing::Values(ReachCase{"ClosedPort", 10},
                                           ReachCase{"UntrustedCertificate", 11},
                                           ReachCase{"WrongHostCertificate", 11},
                                           ReachCase{"PlainServiceBehindWss", 11}),
                         [](const ::testing::TestParamInfo<ReachCase>& param_info) {
                           return param_info.param.name;
                         });

// ---- a service that breaks the protocol ---------------------------------------------

struct BrokenCase {
  const char* name;
  bool before_started;  // sent instead of `started`
  bool binary;
  std::string payload;
  const char* demo_says;  // in the demo's output
  int close_code;         // the SDK's close frame; 0 when it need not send one
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class BrokenServiceTest : public FaultTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenServiceTest, TheDemoEndsCleanlyWithTheProtocolFailure) {
  const BrokenCase c = GetParam();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto send = [c](convsdk_test::PeerConnection& connection) {
    if (c.binary) {
      connection.SendBinary(c.payload);
    } else {
      connection.SendText(c.payload);
    }
  };
  convsdk_test::TestPeer peer(
      convsdk_test::PeerOptions{},
      [c, sent, send](convsdk_test::PeerConnection& connection,
                      const convsdk_test::PeerMessage& message) {
        if (message.Type() == "start") {
          if (c.before_started) return send(connection);
          connection.SendText(R"({"type":"started","protocol":1,"task_id":"T1"})");
          connection.SendText(R"({"type":"dialog_state","state":1,"task_id":"T1"})");
        } else if (message.binary && !sent->exchange(true)) {
          send(connection);  // mid-turn, on the first audio
        }
      });
  const ProcessResult result =
      StartDemo({"--url", peer.Url()}, zorvike2e::kKey, {TrustTestCertificates()})
          ->Wait(kEventWait);
  ExpectCleanExit(result, true);
  EXPECT_NE(result.out.find(c.demo_says), std::string::npos) << result.out;
  ASSERT_TRUE(peer.WaitForConnectionEnd(kEventWait));
  if (c.close_code != 0) {
    EXPECT_EQ(peer.ClientCloseCode(), c.close_code);
  }
}

const std::string kTooLargeText =
    R"({"type":"transcript","text":")" + std::string(1024 * 1024, 'a') + "\"}";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenServiceTest,
    ::testing::Values(
        BrokenCase{"AudioBeforeStarted", true, true, "abcd", "connect failed: 15", 0},
        BrokenCase{"NotJson", false, false, "{oops", "\"code\":2003", 1002},
        BrokenCase{"SecondStarted", false, false, R"({"type":"started","protocol":1})",
                   "\"code\":2003", 1002},
        BrokenCase{"StateOutOfRange", false, false, R"({"type":"dialog_state","state":9})",
                   "\"code\":2003", 1002},
        BrokenCase{"AudioOver64KiB", false, true, std::string(64 * 1024 + 1, 'a'),
                   "\"code\":2003", 1009},
        BrokenCase{"TextOver1MiB", false, false, kTooLargeText, "\"code\":2003", 1009}),
    [](const ::testing::TestParamInfo<BrokenCase>& param_info) { return param_info.param.name; });

// ---- clients that break the protocol do not hurt the service -------------------------

TEST_F(FaultTest, BadClientsAreRefusedAndTheServiceStillServesATurn) {
  namespace ws = zorvik::wstest;
  const std::string auth = std::string("Bearer ") + zorvike2e::kKey;
  const uint16_t port = static_cast<uint16_t>(port_);
  {  // Not HTTP at all.
    ws::net::io_context ioc;
    ws::tcp::socket socket(ioc);
    socket.connect(ws::tcp::endpoint(ws::net::ip::make_address("127.0.0.1"), port));
    ws::LimitReads(socket);
    ws::net::write(socket, ws::net::buffer(std::string("\x16\x03\x01garbage\r\n\r\n", 14)));
    char byte;
    boost::system::error_code ec;
    socket.read_some(ws::net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the service must close a connection that is not HTTP";
  }
  EXPECT_EQ(ws::RawUpgrade(port, "", "/api-ws/v1/inference", nullptr), 401);
  EXPECT_EQ(ws::RawUpgrade(port, auth, "/api-ws/v1/inference", nullptr, false), 426);

  struct Case {
    const char* name;
    bool start_first;
    std::string frame;
    bool binary;
    int close;
  };
  const Case cases[] = {
      {"not json", false, "{oops", false, 1008},
      {"audio first", false, std::string(640, '\0'), true, 1008},
      {"action first", false, R"({"type":"action","action":"start_speech"})", false, 1008},
      {"second start", true, ws::StartMessage("full_duplex"), false, 1008},
      {"audio over 64 KiB", true, std::string(70000, '\x01'), true, 1009},
      {"text over 1 MiB", true, "\"" + std::string(1100000, 'x') + "\"", false, 1009},
  };
  for (const Case& c : cases) {
    ws::Client client(port);
    ASSERT_EQ(client.Connect(auth), 101) << c.name;
    if (c.start_first) {
      client.Text(ws::StartMessage("full_duplex"));
      EXPECT_EQ(client.Next()["type"], "started") << c.name;
    }
    if (c.binary) {
      client.Binary(c.frame);
    } else {
      client.Text(c.frame);
    }
    EXPECT_TRUE(client.NextOf("never").isNull()) << c.name;
    EXPECT_EQ(client.CloseCode(), c.close) << c.name;
  }

  const ProcessResult demo = RunDemo({"--url", Url("ws")});
  ExpectCleanExit(demo, false);
  const std::vector<std::vector<Json::Value>> records = Records();
  int answered = 0;
  for (const std::vector<Json::Value>& record : records) {
    for (const Json::Value& answer : zorvike2e::Answers(record)) {
      ExpectStoredAnswer(answer);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 1);
}

}  // namespace
