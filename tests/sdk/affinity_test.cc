// Cookies a balancer sets on the upgrade's answer: the SDK sends them back
// on its resumes only, and only to the host they came from. The jar's rules
// as a table; the link's use of them against the test peer over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "affinity_cookies.h"
#include "conversation.h"
#include "conversation_impl.h"
#include "resumable_service.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::AffinityCookies;
using convsdk::ConvEvent;

TEST(AffinityCookiesTest, KeepsNameAndValueOnlyUnderItsRules) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    const char* header;
  };
  const std::string too_long = "big=" + std::string(AffinityCookies::kMaxCookieBytes, 'x');
  const Case cases[] = {
      {"attributes dropped", {"node=n2; Path=/; HttpOnly; Secure"}, "node=n2"},
      {"several, in order", {"a=1", "b=2"}, "a=1; b=2"},
      {"blanks around", {"  node = n2 ;Path=/"}, "node=n2"},
      {"quoted value kept as sent", {"node=\"n2\""}, "node=\"n2\""},
      {"empty value", {"node="}, "node="},
      {"same name replaces", {"node=n1", "node=n2"}, "node=n2"},
      {"max-age 0 removes", {"node=n1", "node=x; Max-Age=0"}, ""},
      {"max-age in the future keeps", {"node=n1; max-age=3600"}, "node=n1"},
      {"no equals sign", {"node"}, ""},
      {"empty name", {"=n2"}, ""},
      {"separator in the name", {"no de=n2", "a(b=1"}, ""},
      {"control byte in the value", {std::string("node=n\x01" "2")}, ""},
      {"comma in the value", {"node=a,b"}, ""},
      {"over the size bound", {too_long}, ""},
  };
  for (const Case& c : cases) {
    AffinityCookies jar;
    jar.Take("lb:443", c.set_cookies);
    EXPECT_EQ(jar.HeaderFor("lb:443"), c.header) << c.name;
  }
}

TEST(AffinityCookiesTest, OnlyToTheOriginTheyCameFromAndBoundedInCount) {
  AffinityCookies jar;
  jar.Take("lb.example:443", {"node=n2"});
  EXPECT_EQ(jar.HeaderFor("lb.example:443"), "node=n2");
  EXPECT_EQ(jar.HeaderFor("other.example:443"), "");
  EXPECT_EQ(jar.HeaderFor("lb.example:8443"), "");
  // Another origin's answer starts the jar afresh.
  jar.Take("other.example:443", {"x=1"});
  EXPECT_EQ(jar.HeaderFor("lb.example:443"), "");
  EXPECT_EQ(jar.HeaderFor("other.example:443"), "x=1");

  AffinityCookies many;
  std::vector<std::string> set;
  for (size_t i = 0; i < AffinityCookies::kMaxCookies + 5; ++i) {
    set.push_back("c" + std::to_string(i) + "=v");
  }
  many.Take("lb:443", set);
  const std::string header = many.HeaderFor("lb:443");
  EXPECT_NE(header.find("c0=v"), std::string::npos);
  EXPECT_EQ(header.find("c" + std::to_string(AffinityCookies::kMaxCookies) + "="),
            std::string::npos);
}

struct Session {
  Session() {
    conversation = convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog,
                                                     &recorder, {});
  }
  ~Session() { EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess); }
  convsdk::ConversationImpl* operator->() { return conversation; }

  Recorder recorder;  // first: outlives the conversation
  convsdk::ConversationImpl* conversation = nullptr;
};

constexpr char kCutRequest[] = "{\"cut\":true}";

// A balancer's cookie on every 101; the connection is cut when the client
// asks, and the resume is answered as a node that holds the session would.
TEST(AffinityTest, TheCookieGoesBackOnTheResumeAndNowhereElse) {
  ResumableService service({}, [](ResumableService& resumable, PeerConnection& connection,
                                  const PeerMessage& message) {
    if (message.Type() == "start") {
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}})));
    } else if (!message.binary && message.Json()["payload"]["cut"] == true) {
      resumable.Detach();
      connection.Drop();
    }
  });
  PeerOptions options;
  options.subprotocol = "zorvik.v2";
  options.set_cookies = {"ZNODE=node2; Path=/; HttpOnly", "other=1; Max-Age=60"};
  TestPeer peer(options, service.Script());

  Session first;
  ASSERT_EQ(first->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(first->UpdateMessage(kCutRequest), convsdk::kSuccess);
  ASSERT_TRUE(first.recorder.WaitForType(ConvEvent::kConnectionConnected));
  // A second conversation from the same process starts free of them: the
  // balancer may place it anywhere.
  Session second;
  ASSERT_EQ(second->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);

  const std::vector<std::string> cookies = peer.UpgradeCookies();
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], "");                         // the first upgrade
  EXPECT_EQ(cookies[1], "ZNODE=node2; other=1");     // its resume
  EXPECT_EQ(cookies[2], "");                         // another conversation
  ASSERT_EQ(service.ResumePositions().size(), 1u);
}

// Without a cookie on the answer the resume carries none: nothing is made up.
TEST(AffinityTest, NoCookieSetNoCookieSent) {
  ResumableService service({}, [](ResumableService& resumable, PeerConnection& connection,
                                  const PeerMessage& message) {
    if (!message.binary && message.Json()["payload"]["cut"] == true) {
      resumable.Detach();
      connection.Drop();
    }
  });
  PeerOptions options;
  options.subprotocol = "zorvik.v2";
  TestPeer peer(options, service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(session->UpdateMessage(kCutRequest), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConnectionConnected));
  EXPECT_EQ(peer.UpgradeCookies(), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace convsdk_test
