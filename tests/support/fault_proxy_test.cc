// The fault proxy between a real client socket and a real target server on
// loopback: what passes, where a cut or reset lands, stalls, refusals, limits.
#include "fault_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fault_proxy_test_peers.h"

namespace zorviktest {
namespace {

using namespace std::chrono_literals;

// Checks the proxy from three sides at once: what the client read, what the target recorded and
// what the proxy counted. A typical test starts the target and the proxy through StartAll, queues
// rules with AddRule before connecting or changes live connections with ApplyNow, then sends
// Pattern bytes. The target and the proxy work on their own threads, so the tests wait for a state
// through the WaitFor helpers before they compare. kLimit bounds those waits and the client's
// reads; it is a ceiling for failures, not a delay that a passing test sits through.
constexpr std::chrono::milliseconds kLimit = 10s;

class FaultProxyTest : public ::testing::Test {
 protected:
  // The target starts first because the proxy needs its port. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void StartAll(bool echo, FaultProxy::Options options = {}) {
    server_ = std::make_unique<TargetServer>(echo);
    ASSERT_TRUE(server_->Start());
    proxy_ = std::make_unique<FaultProxy>("127.0.0.1", server_->port(), options);
    ASSERT_TRUE(proxy_->Start());
    ASSERT_NE(proxy_->port(), 0);
  }

  // Connects through the proxy and waits until the target has the `nth`
  // connection (counted from 1).
  void Connect(TestClient& client, size_t nth) {
    // The client's connect can succeed before the proxy has reached the target. Without the wait
    // below, a Send to that peer could find no session yet and be dropped.
    ASSERT_TRUE(client.Connect(proxy_->port()));
    ASSERT_TRUE(server_->WaitFor([&](const auto& peers) { return peers.size() >= nth; }, kLimit));
  }

  // Also returns true when the stream ended short of `bytes`, since a reset may lose data and the
  // count would then never be reached. Callers still have to compare what was received. `peer`
  // counts from 0, unlike `nth` in Connect.
  bool WaitForReceived(size_t peer, size_t bytes) {
    return server_->WaitFor(
        [&](const auto& peers) {
          return peers.size() > peer &&
                 (peers[peer].received.size() >= bytes || peers[peer].end != StreamEnd::kOpen);
        },
        kLimit);
  }

  bool WaitForServerEnd(size_t peer) {
    return server_->WaitFor(
        [&](const auto& peers) { return peers.size() > peer && peers[peer].end != StreamEnd::kOpen; },
        kLimit);
  }

  // Waits for the proxy's own verdict, which can come later than the ends the two peers see. After
  // it, the connection's counts no longer change.
  bool WaitForProxyEnd(size_t connection) {
    return proxy_->WaitFor(
        [&](const ProxyStats& stats) {
          return stats.connections.size() > connection &&
                 stats.connections[connection].end != ConnectionEnd::kOpen;
        },
        kLimit);
  }

  std::unique_ptr<TargetServer> server_;
  std::unique_ptr<FaultProxy> proxy_;  // after server_: stops first
};

TEST_F(FaultProxyTest, PassesBytesUnchangedBothWaysAndEachSidesEnd) {
  StartAll(/*echo=*/true);
  TestClient client;
  Connect(client, 1);
  // Many times the proxy's buffer, sent while the echo comes back.
  const std::string up = Pattern(300 * 1024);
  std::thread sender([&] { EXPECT_TRUE(client.SendAll(up)); });
  TestClient::ReadResult back = client.Read(up.size(), kLimit);
  sender.join();
  EXPECT_EQ(back.data.size(), up.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300 KiB.
  EXPECT_TRUE(back.data == up);

  // A half close passes on: the target sees the end, closes, and so does the
  // client's side.
  client.ShutdownSend();
  TestClient::ReadResult rest = client.ReadToEnd(kLimit);
  EXPECT_EQ(rest.end, StreamEnd::kEof);
  EXPECT_TRUE(rest.data.empty());
  ASSERT_TRUE(WaitForServerEnd(0));
  // The target closes only after reading the end and writing out its queued echo, which is why no
  // byte of the echo is lost to the half close.
  EXPECT_EQ(server_->Peers()[0].end, StreamEnd::kEof);
  EXPECT_TRUE(server_->Peers()[0].received == up);

  ASSERT_TRUE(WaitForProxyEnd(0));
  ProxyStats stats = proxy_->Stats();
  EXPECT_EQ(stats.accepted, 1u);
  EXPECT_EQ(stats.refused, 0u);
  EXPECT_EQ(stats.client_to_server, up.size());
  EXPECT_EQ(stats.server_to_client, up.size());
  ASSERT_EQ(stats.connections.size(), 1u);
  // kClosed needs the end passed on in both directions; one half close alone leaves the connection
  // open.
  EXPECT_EQ(stats.connections[0].end, ConnectionEnd::kClosed);
  EXPECT_FALSE(stats.connections[0].fault_fired);
}

struct CutCase {
  // Becomes part of the test's name, so it has to be unique and hold only characters that gtest
  // accepts there.
  const char* name;
  FaultRule rule;
  size_t up_sent;    // by the client, first
  size_t down_sent;  // by the target, once the uplink part is through
  // What the proxy must have counted towards the target. In UplinkCut that is 1000 of the 5000
  // sent; in DownlinkCut all 300 pass, because only the other direction is counted.
  size_t up_through;
  // The same towards the client. In EitherWayCut the uplink uses 600 of the shared 1000, which
  // leaves 400.
  size_t down_through;
};

class FaultProxyCutTest : public FaultProxyTest, public ::testing::WithParamInterface<CutCase> {};

// Runs one CutCase from connect to end, then checks the exact proxy counts and what each peer saw.
// Cuts and resets share the steps and differ only in how strict the comparison of the received
// bytes can be.
TEST_P(FaultProxyCutTest, LetsTheCountThroughThenEndsBothSides) {
  const CutCase& c = GetParam();
  const bool reset = c.rule.action == FaultAction::kReset;
  StartAll(/*echo=*/false);
  // Queued before the client connects, so the rule is there for the connection that follows.
  proxy_->AddRule(c.rule);
  TestClient client;
  Connect(client, 1);

  // Different seeds give the two directions different bytes at the same position, so data sent
  // back the wrong way would not match.
  const std::string up = Pattern(c.up_sent, 'a');
  const std::string down = Pattern(c.down_sent, 'A');
  if (!up.empty()) client.SendAll(up);  // may fail once reset
  // The uplink part is in before the downlink starts, so a count over both
  // ways is spent in a known order.
  ASSERT_TRUE(WaitForReceived(0, c.up_through));
  if (!down.empty()) server_->Send(0, down);

  TestClient::ReadResult got = client.ReadToEnd(kLimit);
  // After a cut the proxy drains until both sides have closed. The target closes by itself, but
  // the client has to do it here, or the proxy would wait out its drain limit.
  client.Close();
  ASSERT_TRUE(WaitForServerEnd(0));
  ASSERT_TRUE(WaitForProxyEnd(0));
  const PeerRecord peer = server_->Peers()[0];
  const ConnectionStats connection = proxy_->Stats().connections[0];

  EXPECT_TRUE(connection.fault_fired);
  // The proxy's own counts are exact whichever way it ends.
  EXPECT_EQ(connection.client_to_server, c.up_through);
  EXPECT_EQ(connection.server_to_client, c.down_through);
  if (reset) {
    // A reset may drop what was in flight: a prefix arrives, then the error.
    EXPECT_EQ(connection.end, ConnectionEnd::kReset);
    EXPECT_EQ(got.end, StreamEnd::kReset);
    EXPECT_EQ(peer.end, StreamEnd::kReset);
    EXPECT_LE(got.data.size(), c.down_through);
    EXPECT_EQ(got.data, down.substr(0, got.data.size()));
    EXPECT_LE(peer.received.size(), c.up_through);
    EXPECT_EQ(peer.received, up.substr(0, peer.received.size()));
  } else {
    EXPECT_EQ(connection.end, ConnectionEnd::kCut);
    EXPECT_EQ(got.end, StreamEnd::kEof);
    EXPECT_EQ(peer.end, StreamEnd::kEof);
    EXPECT_EQ(got.data, down.substr(0, c.down_through));
    EXPECT_EQ(peer.received, up.substr(0, c.up_through));
  }
}

// The four numbers are up_sent, down_sent, up_through and down_through. CutOnConnect has neither a
// count nor a time, so it fires while being armed, before anything is read. The two timed cases
// send nothing, so only the 50 ms timer can end them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultProxyCutTest,
    ::testing::Values(
        CutCase{"UplinkCut", FaultRule::AfterBytes(FaultAction::kClose, Direction::kClientToServer, 1000),
                5000, 0, 1000, 0},
        // The other way is not counted: all of the uplink passes.
        CutCase{"DownlinkCut",
                FaultRule::AfterBytes(FaultAction::kClose, Direction::kServerToClient, 1000), 300,
                5000, 300, 1000},
        // Cut inside a later read, past several buffers.
        CutCase{"DownlinkCutAcrossBuffers",
                FaultRule::AfterBytes(FaultAction::kClose, Direction::kServerToClient, 40'000), 0,
                100'000, 0, 40'000},
        CutCase{"EitherWayCut", FaultRule::AfterBytes(FaultAction::kClose, Direction::kEither, 1000),
                600, 5000, 600, 400},
        CutCase{"CutOnConnect", FaultRule::AtOnce(FaultAction::kClose), 0, 0, 0, 0},
        CutCase{"CutAfterTime", FaultRule::AfterTime(FaultAction::kClose, 50ms), 0, 0, 0, 0},
        CutCase{"UplinkReset",
                FaultRule::AfterBytes(FaultAction::kReset, Direction::kClientToServer, 1000), 5000,
                0, 1000, 0},
        CutCase{"DownlinkReset",
                FaultRule::AfterBytes(FaultAction::kReset, Direction::kServerToClient, 1000), 300,
                5000, 300, 1000},
        CutCase{"ResetAfterTime", FaultRule::AfterTime(FaultAction::kReset, 50ms), 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CutCase>& test) { return std::string(test.param.name); });

TEST_F(FaultProxyTest, RulesGoToSuccessiveConnectionsInOrder) {
  StartAll(/*echo=*/false);
  proxy_->AddRule(FaultRule::AfterBytes(FaultAction::kClose, Direction::kClientToServer, 10));
  proxy_->AddRule(FaultRule::AfterBytes(FaultAction::kClose, Direction::kServerToClient, 20));
  // Neither rule is taken yet, as no connection has been made.
  EXPECT_EQ(proxy_->Stats().rules_pending, 2u);
  const std::string bytes = Pattern(100);

  TestClient first;
  Connect(first, 1);
  first.SendAll(bytes);
  EXPECT_EQ(first.ReadToEnd(kLimit).end, StreamEnd::kEof);
  ASSERT_TRUE(WaitForServerEnd(0));
  // The rule lets 10 of the 100 bytes through; the proxy reads the other 90 and drops them.
  EXPECT_EQ(server_->Peers()[0].received, bytes.substr(0, 10));

  TestClient second;
  Connect(second, 2);
  server_->Send(1, bytes);
  TestClient::ReadResult got = second.ReadToEnd(kLimit);
  EXPECT_EQ(got.end, StreamEnd::kEof);
  EXPECT_EQ(got.data, bytes.substr(0, 20));

  // No rule left: the third passes everything.
  TestClient third;
  Connect(third, 3);
  ASSERT_TRUE(third.SendAll(bytes));
  server_->Send(2, bytes);
  EXPECT_EQ(third.Read(bytes.size(), kLimit).data, bytes);
  ASSERT_TRUE(WaitForReceived(2, bytes.size()));
  EXPECT_EQ(server_->Peers()[2].received, bytes);

  ProxyStats stats = proxy_->Stats();
  EXPECT_EQ(stats.rules_pending, 0u);
  ASSERT_EQ(stats.connections.size(), 3u);
  // The first two clients have not closed, so their connections may still be draining. Only the
  // fired flag is certain at this point, not their end.
  EXPECT_TRUE(stats.connections[0].fault_fired);
  EXPECT_TRUE(stats.connections[1].fault_fired);
  EXPECT_FALSE(stats.connections[2].fault_fired);
  EXPECT_EQ(stats.connections[2].end, ConnectionEnd::kOpen);
}

TEST_F(FaultProxyTest, RuleAppliedToALiveConnectionCountsFromTheCall) {
  StartAll(/*echo=*/true);
  TestClient client;
  Connect(client, 1);
  const std::string before = Pattern(500, 'a');
  ASSERT_TRUE(client.SendAll(before));
  // Reading the whole echo shows that all 500 bytes have left the proxy, so none of them can be
  // charged to the budget of the rule applied next.
  ASSERT_EQ(client.Read(before.size(), kLimit).data, before);

  proxy_->ApplyNow(FaultRule::AfterBytes(FaultAction::kClose, Direction::kServerToClient, 50));
  const std::string after = Pattern(200, 'A');
  client.SendAll(after);
  TestClient::ReadResult got = client.ReadToEnd(kLimit);
  EXPECT_EQ(got.end, StreamEnd::kEof);
  EXPECT_EQ(got.data, after.substr(0, 50));
  client.Close();
  ASSERT_TRUE(WaitForProxyEnd(0));
  // The budget starts at the call but the statistics cover the whole connection: 500 + 50 = 550.
  EXPECT_EQ(proxy_->Stats().connections[0].server_to_client, before.size() + 50);
}

TEST_F(FaultProxyTest, StallHoldsBothWaysThenDeliversInOrder) {
  StartAll(/*echo=*/false);
  // Far longer than the checks made while it lasts.
  proxy_->AddRule(
      FaultRule::AfterBytes(FaultAction::kStall, Direction::kClientToServer, 100, 3s));
  TestClient client;
  Connect(client, 1);
  const std::string up = Pattern(3100, 'a');
  ASSERT_TRUE(client.SendAll(up));
  ASSERT_TRUE(WaitForReceived(0, 100));
  // The target can read the 100th byte before the proxy has handled that write's completion.
  // Without this wait, the downlink bytes sent next could slip through before the stall begins.
  ASSERT_TRUE(proxy_->WaitFor(
      [](const ProxyStats& stats) { return stats.connections[0].fault_fired; }, kLimit));
  const std::string down = Pattern(700, 'A');
  server_->Send(0, down);

  // Nothing moves either way while stalled; both sockets stay open.
  TestClient::ReadResult during = client.Read(down.size(), 300ms);
  EXPECT_TRUE(during.data.empty());
  EXPECT_EQ(during.end, StreamEnd::kOpen);
  EXPECT_EQ(server_->Peers()[0].received.size(), 100u);

  // Then all of it, in order.
  TestClient::ReadResult after = client.Read(down.size(), kLimit);
  EXPECT_EQ(after.data, down);
  ASSERT_TRUE(WaitForReceived(0, up.size()));
  EXPECT_EQ(server_->Peers()[0].received, up);
  EXPECT_EQ(server_->Peers()[0].end, StreamEnd::kOpen);
  // The proxy counts a write once done, which may be just after the peer read it.
  EXPECT_TRUE(proxy_->WaitFor(
      [&](const ProxyStats& stats) {
        return stats.client_to_server == up.size() && stats.server_to_client == down.size();
      },
      kLimit));
  EXPECT_EQ(proxy_->Stats().connections[0].end, ConnectionEnd::kOpen);
}

TEST_F(FaultProxyTest, BlackholeDropsWhatComesThenResets) {
  StartAll(/*echo=*/false);
  proxy_->AddRule(
      FaultRule::AfterBytes(FaultAction::kBlackhole, Direction::kClientToServer, 100, 200ms));
  TestClient client;
  Connect(client, 1);
  const std::string up = Pattern(3100);
  client.SendAll(up);
  TestClient::ReadResult got = client.ReadToEnd(kLimit);
  EXPECT_EQ(got.end, StreamEnd::kReset);
  // Dropping covers both directions, and the connection ends in a reset, never in a clean end of
  // stream.
  EXPECT_TRUE(got.data.empty());
  ASSERT_TRUE(WaitForServerEnd(0));
  EXPECT_EQ(server_->Peers()[0].end, StreamEnd::kReset);
  // An exact match is possible here, unlike in the reset cases above: the 200 ms between the last
  // forwarded byte and the reset leave the target time to read.
  EXPECT_EQ(server_->Peers()[0].received, up.substr(0, 100));
  ASSERT_TRUE(WaitForProxyEnd(0));
  EXPECT_EQ(proxy_->Stats().connections[0].end, ConnectionEnd::kReset);
  // The 3000 dropped bytes are not counted, because the proxy reports only completed writes.
  EXPECT_EQ(proxy_->Stats().client_to_server, 100u);
}

TEST_F(FaultProxyTest, RefusalWindowResetsNewConnectionsThenAcceptsAgain) {
  StartAll(/*echo=*/true);
  // Taken before the call, so the window ends slightly later than one second after this point.
  // Sleeping until 1200 ms leaves about 200 ms of margin.
  const auto window_start = std::chrono::steady_clock::now();
  proxy_->RefuseFor(1s);
  TestClient refused;
  ASSERT_TRUE(refused.Connect(proxy_->port()));  // the kernel completes the handshake
  EXPECT_EQ(refused.ReadToEnd(kLimit).end, StreamEnd::kReset);
  EXPECT_EQ(proxy_->Stats().refused, 1u);
  EXPECT_EQ(proxy_->Stats().accepted, 0u);

  std::this_thread::sleep_until(window_start + 1200ms);
  TestClient client;
  Connect(client, 1);
  ASSERT_TRUE(client.SendAll("ping"));
  EXPECT_EQ(client.Read(4, kLimit).data, "ping");
  EXPECT_EQ(proxy_->Stats().refused, 1u);
  EXPECT_EQ(proxy_->Stats().accepted, 1u);
  // The refused connection never reached the target.
  EXPECT_EQ(server_->Peers().size(), 1u);
}

TEST_F(FaultProxyTest, ConnectionsPastTheCapAreResetUntilOneCloses) {
  FaultProxy::Options options;
  options.max_connections = 2;
  StartAll(/*echo=*/true, options);
  TestClient first;
  TestClient second;
  Connect(first, 1);
  Connect(second, 2);

  TestClient third;
  // The connect itself succeeds even over the cap; the refusal shows only as a reset on the first
  // read.
  ASSERT_TRUE(third.Connect(proxy_->port()));
  EXPECT_EQ(third.ReadToEnd(kLimit).end, StreamEnd::kReset);
  EXPECT_EQ(proxy_->Stats().refused, 1u);

  // The end travels through the proxy to the target, which closes in turn, so the first connection
  // ends as kClosed.
  first.Close();
  ASSERT_TRUE(WaitForProxyEnd(0));
  EXPECT_EQ(proxy_->Stats().connections[0].end, ConnectionEnd::kClosed);
  // The slot frees just after the end is counted: a few tries at most.
  TestClient fourth;
  bool through = false;
  for (int attempt = 0; attempt < 50 && !through; ++attempt) {
    ASSERT_TRUE(fourth.Connect(proxy_->port()));
    // A send can succeed before the reset arrives, so only the echoed reply proves that the
    // connection was let in.
    through = fourth.SendAll("ping") && fourth.Read(4, kLimit).data == "ping";
  }
  EXPECT_TRUE(through);
  // Counts first, second and the one successful try of fourth. The refused count is left alone
  // here, as failed tries may raise it.
  EXPECT_EQ(proxy_->Stats().accepted, 3u);
}

TEST_F(FaultProxyTest, UnreachableTargetResetsTheClient) {
  // No target is started, so the proxy's connect finds no listener on this port.
  proxy_ = std::make_unique<FaultProxy>("127.0.0.1", UnusedPort());
  ASSERT_TRUE(proxy_->Start());
  TestClient client;
  // The proxy accepts the client before its own connect to the target has failed, so this succeeds
  // and the failure arrives as a reset.
  ASSERT_TRUE(client.Connect(proxy_->port()));
  EXPECT_EQ(client.ReadToEnd(kLimit).end, StreamEnd::kReset);
  ASSERT_TRUE(WaitForProxyEnd(0));
  EXPECT_EQ(proxy_->Stats().connections[0].end, ConnectionEnd::kUnreachable);
}

TEST_F(FaultProxyTest, StopEndsLiveAndStalledConnections) {
  StartAll(/*echo=*/true);
  TestClient first;
  TestClient second;
  Connect(first, 1);
  Connect(second, 2);
  ASSERT_TRUE(first.SendAll("ping"));
  ASSERT_EQ(first.Read(4, kLimit).data, "ping");
  // The 60 s are far beyond kLimit, so a connection that ends in time was ended by Stop and not by
  // the stall running out.
  proxy_->ApplyNow(FaultRule::AtOnce(FaultAction::kStall, 60s));
  ASSERT_TRUE(second.SendAll("held"));

  proxy_->Stop();
  // Either kind of end is accepted: closing a socket with unread data sends a reset, closing one
  // without it sends a normal end.
  EXPECT_NE(first.ReadToEnd(kLimit).end, StreamEnd::kOpen);
  EXPECT_NE(second.ReadToEnd(kLimit).end, StreamEnd::kOpen);
  ProxyStats stats = proxy_->Stats();
  ASSERT_EQ(stats.connections.size(), 2u);
  // A stalled connection is still in the forwarding state, so Stop reports kStopped and not kCut.
  EXPECT_EQ(stats.connections[0].end, ConnectionEnd::kStopped);
  EXPECT_EQ(stats.connections[1].end, ConnectionEnd::kStopped);
  // New connections find nobody, and the calls stay harmless.
  TestClient late;
  EXPECT_FALSE(late.Connect(proxy_->port()));
  proxy_->ApplyNow(FaultRule::AtOnce(FaultAction::kReset));
  proxy_->Stop();
}

}  // namespace
}  // namespace zorviktest
