// The shipped libconversation.so itself: its version, a whole turn through
// the public API only, and that nothing but the API is exported.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "conversation.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;

TEST(LibraryTest, VersionIsTheProjects) {
  Recorder recorder;
  // The log callback may be null; the event callback may not, as the last check of this test
  // shows.
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&Recorder::OnEvent, nullptr, &recorder);
  ASSERT_NE(conversation, nullptr);
  EXPECT_STREQ(conversation->GetVersion(), ZORVIK_PROJECT_VERSION);
  EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
  // Without an event callback no conversation is made, so there is nothing to destroy here.
  EXPECT_EQ(convsdk::Conversation::CreateConversation(nullptr, nullptr, nullptr), nullptr);
}

TEST(LibraryTest, PlaysATurnThroughThePublicApi) {
  TestPeer peer(PeerOptions(), StandardService({}));
  Recorder recorder;
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&Recorder::OnEvent, &Recorder::OnLog, &recorder);
  ASSERT_NE(conversation, nullptr);
  ASSERT_EQ(conversation->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  const uint8_t audio[3200] = {};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(conversation->SendAudioData(audio, sizeof(audio), convsdk::kEncoderNone, 0),
              convsdk::kSuccess);
  }
  // The whole turn, up to the listening that follows the answer, is delivered
  // before Disconnect: events still queued at DestroyConversation are dropped.
  const std::vector<int> turn = FullDuplexTurnTypes(5);
  // The wait goes by the number of state changes: once as many have come as a full turn holds, the
  // closing return to listening is among them.
  const auto states = std::count(turn.begin(), turn.end(), ConvEvent::kDialogStateChanged);
  EXPECT_TRUE(recorder.WaitFor([&](const std::vector<RecordedEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const RecordedEvent& e) {
             return e.type == ConvEvent::kDialogStateChanged;
           }) >= states;
  }));
  EXPECT_EQ(conversation->Disconnect(), convsdk::kSuccess);
  EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
  // IsSupersetOf ignores order and allows extra events, but a type listed twice must also have
  // come twice.
  EXPECT_THAT(recorder.Types(), ::testing::IsSupersetOf(FullDuplexTurnTypes(5)));
}

TEST(LibraryTest, ExportsTheApiOnly) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so a null here means
  // that the test runs without it.
  void* library = dlopen(ZORVIK_SDK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the test runs with the real library loaded";
  // dlsym knows C++ functions by their mangled names, which spell out the parameter types:
  // changing a signature changes the name to look for.
  const char* kExported[] = {
      "_ZN7convsdk12Conversation18CreateConversationEPFvPNS_9ConvEventEPvEPFvNS_"
      "12ConvLogLevelEPKcS3_ES3_",
      "_ZN7convsdk17ConversationUtils10RandomUUIDB5cxx11Ev",
  };
  for (const char* name : kExported) EXPECT_NE(dlsym(library, name), nullptr) << name;
  // dlsym on a handle also searches the libraries that this one depends on, so these names must be
  // absent there too.
  const char* kHidden[] = {
      "_ZN5boost4asio10io_context3runEv",  // Asio, compiled in
      "_ZN7convsdk22MakeWebSocketTransportEPNS_10NetContextENS_15TransportConfigEPNS_"
      "17TransportListenerE",  // the SDK's insides
  };
  for (const char* name : kHidden) EXPECT_EQ(dlsym(library, name), nullptr) << name;
  // This gives back the reference that dlopen took, which it does even with RTLD_NOLOAD.
  dlclose(library);
}

}  // namespace
}  // namespace convsdk_test
