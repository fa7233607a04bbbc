// Host name lookups that hang (a DNS server that never answers): neither
// DestroyConversation nor other conversations' connects may wait for one.
// getaddrinfo is replaced in this test program by one that holds lookups of
// one name until the test lets them go; other names are looked up as usual.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "conversation.h"
#include "transport.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace {

constexpr char kStuckHost[] = "stuck-dns.zorvik.test";

struct StuckDns {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int entered = 0;
  int returned = 0;
};

// Never freed: a lookup may still be on its way out when the program ends.
StuckDns& Dns() {
  static auto* dns = new StuckDns();
  return *dns;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || std::strcmp(node, kStuckHost) != 0) {
    return real(node, service, hints, result);
  }
  StuckDns& dns = Dns();
  std::unique_lock<std::mutex> lock(dns.mu);
  ++dns.entered;
  dns.cv.notify_all();
  dns.cv.wait(lock, [&dns] { return dns.released; });
  ++dns.returned;
  dns.cv.notify_all();
  return EAI_AGAIN;
}

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(HostLookupTest, NeitherDestroyNorOtherConnectsWaitForALookupThatHangs) {
  StuckDns& dns = Dns();
  {
    std::lock_guard<std::mutex> lock(dns.mu);  // a run before this one released it
    dns.released = false;
    dns.entered = dns.returned = 0;
  }
  Recorder recorder;
  convsdk::Conversation* stuck =
      convsdk::Conversation::CreateConversation(&Recorder::OnEvent, &Recorder::OnLog, &recorder);
  ASSERT_NE(stuck, nullptr);
  const std::string url = std::string("ws://") + kStuckHost + ":8080/api-ws/v1/inference";
  EXPECT_EQ(stuck->Connect(InitParams(url, Fields({{"connect_timeout_ms", 500}})).c_str()),
            convsdk::kConnectTimeout);
  {
    std::unique_lock<std::mutex> lock(dns.mu);
    ASSERT_TRUE(dns.cv.wait_for(lock, kWait, [&dns] { return dns.entered > 0; }));
  }

  // Another conversation resolves its own host meanwhile.
  {
    TestPeer peer(PeerOptions(), StandardService({}));
    Recorder other_recorder;
    convsdk::Conversation* other = convsdk::Conversation::CreateConversation(
        &Recorder::OnEvent, &Recorder::OnLog, &other_recorder);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Connect(InitParams(peer.Url(), Fields({{"connect_timeout_ms", 10000}})).c_str()),
              convsdk::kSuccess);
    EXPECT_EQ(other->DestroyConversation(), convsdk::kSuccess);
  }

  // The last conversation goes while its lookup still hangs.
  std::atomic<bool> destroyed{false};
  const Clock::time_point before = Clock::now();
  std::thread destroyer([stuck, &destroyed] {
    stuck->DestroyConversation();
    destroyed = true;
  });
  // The stuck lookup is released only after this wait, so any bound tells
  // a teardown that waits for it from one that does not.
  while (!destroyed.load() && Clock::now() - before < kWait) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const bool in_time = destroyed.load();
  const auto took = Clock::now() - before;
  {
    // The DNS answers at last (before the fix, this is what let teardown end).
    std::lock_guard<std::mutex> lock(dns.mu);
    dns.released = true;
    dns.cv.notify_all();
  }
  destroyer.join();
  EXPECT_TRUE(in_time) << "DestroyConversation waited for the host lookup";
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(recorder.Count(ConvEvent::kConversationStarted), 0);

  // The lookup's thread finds nobody waiting for its answer, and ends.
  const Clock::time_point limit = Clock::now() + kWait;
  while (convsdk::HostLookupsInProgress() > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(convsdk::HostLookupsInProgress(), 0);
  std::lock_guard<std::mutex> lock(dns.mu);
  EXPECT_EQ(dns.returned, dns.entered);
}

}  // namespace
}  // namespace convsdk_test
