// Barge-in in the SDK: voice_interrupt delivered as its two events, and the
// cut answer's audio that still waits for the callback dropped, nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conversation_impl.h"
#include "event_dispatcher.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;
using ::testing::ElementsAreArray;

const uint8_t kAudio[3200] = {1, 2, 3};

// A service that answers the first audio with ten chunks, then, once the
// client's callback holds the first chunk, says the user cut in (accepted or
// not).
PeerScript InterruptingService(bool accepted, std::shared_ptr<std::atomic<bool>> first_held) {
  return [accepted, first_held](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      connection.SendText(Event("dialog_state", Fields({{"state", 1}})));
    } else if (message.binary && message.data.size() == sizeof(kAudio)) {
      connection.SendText(Event("output_started", Fields({{"audio_format", "pcm"}})));
      for (int i = 0; i < 10; ++i) connection.SendBinary(AnswerChunk(i));
      const auto limit = std::chrono::steady_clock::now() + kWait;
      while (!first_held->load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      connection.SendText(Event("voice_interrupt", Fields({{"accepted", accepted}})));
      connection.SendText(Event("transcript", Fields({{"text", "what"}, {"final", false}})));
      if (accepted) {
        connection.SendText(Event("output_completed", Fields({{"bytes", 1000}, {"cut", true}})));
        connection.SendText(Event("dialog_state", Fields({{"state", 1}}), "R2"));
      } else {
        connection.SendText(Event("output_completed", Fields({{"bytes", 1000}})));
      }
    }
  };
}

class VoiceInterruptTest : public ::testing::TestWithParam<bool> {};

TEST_P(VoiceInterruptTest, MappedToItsEventAndCutAudioDropped) {
  const bool accepted = GetParam();
  auto first_held = std::make_shared<std::atomic<bool>>(false);
  TestPeer peer(PeerOptions(), InterruptingService(accepted, first_held));
  Recorder recorder;
  // The first chunk holds the callback while the interrupt comes in (it is
  // sent once the callback has the chunk), so that the rest of the answer
  // is still queued then.
  recorder.hook = [first_held](const RecordedEvent& event) {
    if (event.type != ConvEvent::kBinary || first_held->load()) return;
    first_held->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  };
  auto* conversation =
      convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog, &recorder, {});
  ASSERT_EQ(conversation->Connect(InitParams(peer.Url(), Fields({{"barge_in", true}})).c_str()),
            convsdk::kSuccess);
  ASSERT_EQ(conversation->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ASSERT_TRUE(recorder.WaitForType(ConvEvent::kDataOutputCompleted));
  if (accepted) {
    ASSERT_TRUE(recorder.WaitFor([](const std::vector<RecordedEvent>& events) {
      return events.back().type == ConvEvent::kDialogStateChanged;
    }));
  }
  EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);

  std::vector<int> want = {ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                           ConvEvent::kDataOutputStarted};
  // Accepted: the first chunk was in the callback; the other nine were
  // dropped. Denied: all ten play.
  want.insert(want.end(), accepted ? 1 : 10, ConvEvent::kBinary);
  want.push_back(accepted ? ConvEvent::kVoiceInterruptAccepted
                          : ConvEvent::kVoiceInterruptDenied);
  want.push_back(ConvEvent::kHumanSpeakingDetail);
  want.push_back(ConvEvent::kDataOutputCompleted);
  if (accepted) want.push_back(ConvEvent::kDialogStateChanged);
  EXPECT_THAT(recorder.Types(), ElementsAreArray(want));
  int chunk = 0;  // the chunks delivered are the first ones, in order
  for (const RecordedEvent& event : recorder.Events()) {
    if (event.type == ConvEvent::kBinary) {
      EXPECT_TRUE(std::string(event.binary.begin(), event.binary.end()) == AnswerChunk(chunk++));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AcceptedOrDenied, VoiceInterruptTest, ::testing::Bool());

TEST(VoiceInterruptTest, BargeInSettingsThatAreNoBooleansAreRefusedAtConnect) {
  const Json::Value kRefused[] = {Fields({{"barge_in", "yes"}}),
                                  Fields({{"uplink_echo_free", "true"}}),
                                  Fields({{"uplink_echo_free", 1}})};
  for (const Json::Value& extra : kRefused) {
    Recorder recorder;
    auto* conversation =
        convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog, &recorder, {});
    EXPECT_EQ(conversation->Connect(InitParams("ws://127.0.0.1:9/", extra).c_str()),
              convsdk::kInvalidParameter)
        << extra.toStyledString();
    EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
  }
}

// The service learns from `start` whether the microphone carries the
// answer's echo; absent, it is not said at all (the service assumes echo).
TEST(VoiceInterruptTest, UplinkEchoFreeTravelsInStart) {
  for (const bool set : {true, false}) {
    TestPeer peer(PeerOptions(), StandardService(ServiceBehaviour()));
    Recorder recorder;
    auto* conversation =
        convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog, &recorder, {});
    const Json::Value extra = set ? Fields({{"uplink_echo_free", true}}) : Json::Value();
    ASSERT_EQ(conversation->Connect(InitParams(peer.Url(), extra).c_str()), convsdk::kSuccess);
    EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
    const std::vector<PeerMessage> received = peer.Received();
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(received[0].Type(), "start");
    const Json::Value params = received[0].Json()["params"];
    if (set) {
      EXPECT_TRUE(params["uplink_echo_free"].isBool());
      EXPECT_TRUE(params["uplink_echo_free"].asBool());
    } else {
      EXPECT_FALSE(params.isMember("uplink_echo_free"));
    }
  }
}

}  // namespace
}  // namespace convsdk_test
