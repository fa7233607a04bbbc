// The SDK against a WebSocket peer inside the test, over loopback: whole
// turns in ws and wss, connect failures, speech actions, lost connections,
// teardown and backpressure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "conversation_impl.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;
using convsdk::Conversation;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Drives conversations against a TestPeer whose script, a function called with the messages the
// peer receives, plays the service. A Session ties a conversation to the Recorder that its
// callbacks fill. A typical test connects, sends, waits until the recorder holds an expected
// event, and then compares the recorded events with what the peer received. Hooks on the recorder
// run inside the callback and slow or block it, to force orders of events that would otherwise
// depend on timing. Connect has to succeed before calls can send, and destroying the conversation
// ends its callbacks.
const uint8_t kAudio[3200] = {1, 2, 3};

// A conversation and its recorder; destroyed at the end of the test at the latest.
struct Session {
  // The conversation gets the address of this object's recorder as its callback context, so the
  // recorder has to stay where it is until the conversation is destroyed. The limits size the
  // event queue; the backpressure test passes small ones.
  explicit Session(const convsdk::EventDispatcher::Limits& limits = {}) {
    conversation = convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog,
                                                     &recorder, limits);
  }
  ~Session() { Destroy(); }
  // May be called more than once: the pointer is cleared after the first call, so the destructor
  // does nothing for a test that destroyed its conversation itself.
  void Destroy() {
    if (conversation == nullptr) return;
    EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
    conversation = nullptr;
    // Set after DestroyConversation has returned and not before, since callbacks may still run
    // while it waits. Tests read calls_after_destroy once this is set.
    recorder.destroyed = true;
  }
  // Hands out the Conversation interface, so the tests call what an application calls. After
  // Destroy the pointer is null and must not be used.
  Conversation* operator->() { return conversation; }

  Recorder recorder;  // first: outlives the conversation
  convsdk::ConversationImpl* conversation = nullptr;
};

PeerOptions Plain() { return PeerOptions(); }

PeerOptions Tls(const std::string& cert, const std::string& key) {
  PeerOptions options;
  options.tls = true;
  options.cert_file = cert;
  options.key_file = key;
  return options;
}

// Sends audio until `done` holds (or kWait passed), as the demo does while
// it listens.
bool StreamAudioUntil(Session& session, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is asked before each send, so nothing is sent if it already holds.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0) !=
        convsdk::kSuccess) {
      // A refused send ends the wait at once, so the caller's assertion fails without sitting out
      // the whole of kWait.
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Asks once more, so a condition that came true during the last pause still counts although the
  // deadline has passed.
  return done();
}

// Borrows the peer's own JSON reader by wrapping the text in a message, so events and received
// frames are parsed in the same way.
Json::Value ParseJson(const std::string& text) {
  PeerMessage message;
  message.data = text;
  return message.Json();
}

// The code sits at the top level of the failure document, whether the service sent it or the SDK
// made it. With JsonCpp an absent code reads as 0, which equals none of the codes expected here.
int FailureCode(const RecordedEvent& event) { return ParseJson(event.response)["code"].asInt(); }

// The service message behind each event type of a turn.
std::string ProtocolTypeOf(int type) {
  switch (type) {
    case ConvEvent::kConversationStarted:
      return "started";
    case ConvEvent::kDialogStateChanged:
      return "dialog_state";
    case ConvEvent::kSentenceBegin:
      return "speech_started";
    case ConvEvent::kSentenceEnd:
      return "speech_ended";
    case ConvEvent::kDataOutputStarted:
      return "output_started";
    case ConvEvent::kDataOutputCompleted:
      return "output_completed";
    case ConvEvent::kHumanSpeakingDetail:
      return "transcript";
    case ConvEvent::kRespondingDetail:
      return "responding_text";
    case ConvEvent::kConversationCompleted:
      return "stopped";
    case ConvEvent::kConversationFailed:
      return "failed";
  }
  // No service message has this name, so an event type without an entry above makes the comparison
  // in the turn test fail instead of slipping through.
  return "?";
}

// ---- a whole turn -----------------------------------------------------------

class TurnTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Certificates(); }
  PeerOptions Options() const {
    return GetParam() ? Tls(Certificates().trusted_cert, Certificates().trusted_key) : Plain();
  }
};

// One whole turn seen from both ends: first the recorder's events with their order, ids and bytes,
// then the peer's list of received messages. The order of the calls matters, because the later
// checks take the start document and the two JSON documents by their position in that list.
TEST_P(TurnTest, FullDuplexTurnDeliversEveryEventInOrderAndEveryByte) {
  ServiceBehaviour behaviour;
  TestPeer peer(Options(), StandardService(behaviour));
  Session session;
  ASSERT_NE(session.conversation, nullptr);
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);

  const std::string video_command = "{\"type\":\"prompt\",\"parameters\":{\"x\":1}}";
  const std::string picture = "{\"type\":\"update_info\",\"parameters\":{\"images\":[]}}\n";
  // Sent ahead of the audio, so that this and the next document are messages 1 and 2 at the peer,
  // right after the start.
  EXPECT_EQ(session->SendResponseData(video_command.c_str()), convsdk::kSuccess);
  EXPECT_EQ(session->UpdateMessage(picture.c_str()), convsdk::kSuccess);
  ASSERT_TRUE(StreamAudioUntil(session, [&] {
    return session.recorder.Count(ConvEvent::kSentenceEnd) > 0;
  }));
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kDataOutputCompleted));
  EXPECT_EQ(session->SetAction(convsdk::kPlayerStarted, nullptr, 0), convsdk::kSuccess);
  EXPECT_EQ(session->SetAction(convsdk::kPlayerStopped, nullptr, 0), convsdk::kSuccess);
  // Waits for a number of events and not for a type, because kDialogStateChanged comes four times
  // in a turn and waiting for the type would be satisfied by the first of them.
  ASSERT_TRUE(session.recorder.WaitFor([](const std::vector<RecordedEvent>& events) {
    return events.size() >= FullDuplexTurnTypes(5).size();
  }));
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
  // Events on their way may still arrive after Disconnect returned.
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationCompleted));

  std::vector<int> expected = FullDuplexTurnTypes(behaviour.answer_chunks);
  expected.push_back(ConvEvent::kConversationCompleted);
  EXPECT_THAT(session.recorder.Types(), ElementsAreArray(expected));
  // Counts callbacks that ran at the same time as another one; the application is promised one at
  // a time.
  EXPECT_EQ(session.recorder.overlapping_calls.load(), 0);

  const std::vector<RecordedEvent> events = session.recorder.Events();
  // The index of the next expected chunk. As it grows by one per binary event, a chunk lost,
  // repeated or swapped makes the contents differ from there on, and the total is compared after
  // the loop.
  int chunk = 0;
  std::vector<int> states;
  for (const RecordedEvent& event : events) {
    if (event.type == ConvEvent::kBinary) {
      EXPECT_EQ(std::string(event.binary.begin(), event.binary.end()), AnswerChunk(chunk++));
      EXPECT_EQ(event.response, "");
      EXPECT_EQ(event.round_id, "R1");
    } else {
      // GetAllResponse is the service's own frame.
      EXPECT_EQ(ParseJson(event.response)["type"].asString(), ProtocolTypeOf(event.type))
          << event.type_name;
    }
    if (event.type == ConvEvent::kDialogStateChanged) states.push_back(event.state);
    EXPECT_EQ(event.task_id, "T1");
  }
  EXPECT_EQ(chunk, behaviour.answer_chunks);
  EXPECT_THAT(states, ElementsAreArray({convsdk::kDialogListening, convsdk::kDialogThinking,
                                        convsdk::kDialogResponding, convsdk::kDialogListening}));
  EXPECT_EQ(events.back().round_id, "R1") << "stopped carries the ids the service sent";
  // With kConversationCompleted last, size() - 2 is the event that closed the turn. It already
  // belongs to the next round, R2, while the audio belonged to R1.
  EXPECT_EQ(events[events.size() - 2].round_id, "R2");

  // What the service received: the key only in the header, the documents
  // byte for byte, the audio unchanged, the stop last.
  EXPECT_EQ(peer.LastAuthorization(), std::string("Bearer ") + kApiKey);
  const std::vector<PeerMessage> received = peer.Received();
  ASSERT_GE(received.size(), 6u);
  const Json::Value start = received[0].Json();
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["protocol"], 1);
  EXPECT_FALSE(start["params"].isMember("apikey"));
  EXPECT_EQ(start["params"]["client_info"]["location"]["city_name"], "杭州市");
  // Searches the raw text of the start, so the key would be found under any name or nesting, not
  // just as params.apikey.
  EXPECT_EQ(received[0].data.find(kApiKey), std::string::npos);
  // The application's document is placed into the envelope as text, not parsed and written again.
  // The picture document below shows it: its final newline is still there, in front of the closing
  // brace.
  EXPECT_EQ(received[1].data, "{\"type\":\"response_data\",\"payload\":" + video_command + "}");
  EXPECT_EQ(received[2].data, "{\"type\":\"update_info\",\"payload\":" + picture + "}");
  // PCM chunks sent back to back may arrive joined: compare the stream.
  std::string audio;
  std::vector<std::string> actions;
  for (const PeerMessage& message : received) {
    if (message.binary) {
      audio += message.data;
    } else if (message.Type() == "action") {
      actions.push_back(message.Json()["action"].asString());
    }
  }
  const std::string sent_chunk(reinterpret_cast<const char*>(kAudio), sizeof(kAudio));
  // Three sends may come as one frame of 9600 bytes or as three of 3200. Both give a multiple of
  // 3200, and the loop then compares the stream at 0, 3200 and 6400.
  ASSERT_EQ(audio.size() % sent_chunk.size(), 0u);
  for (size_t at = 0; at < audio.size(); at += sent_chunk.size()) {
    EXPECT_EQ(audio.compare(at, sent_chunk.size(), sent_chunk), 0) << "at byte " << at;
  }
  EXPECT_GE(audio.size(), behaviour.audio_bytes_per_turn);
  EXPECT_THAT(actions, ElementsAreArray({"player_started", "player_stopped"}));
  EXPECT_EQ(received.back().Type(), "stop");
  // The client's close code is known once the connection has ended, so this wait has to come
  // first. 1000 is WebSocket's code for a normal close.
  ASSERT_TRUE(peer.WaitForConnectionEnd(kWait));
  EXPECT_EQ(peer.ClientCloseCode(), 1000);
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, TurnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Wss" : "Ws";
                         });

// ---- Connect's answers --------------------------------------------------------

struct ConnectCase {
  const char* name;
  PeerOptions options;
  PeerScript script;
  std::string path;
  // Merged into the init parameters. A url in here takes the place of the peer's address, which is
  // how the cases with a bad or unreachable address are made.
  Json::Value extra;
  convsdk::ConvRetCode expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

// Says one thing in answer to the start and ignores other messages. The text is captured by value,
// as the script is run after this function has returned.
PeerScript AnswerStartWith(const std::string& text) {
  return [text](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") connection.SendText(text);
  };
}

// After a completed upgrade this leaves the start unanswered, which is the NoAnswerToStart case.
// In rows that fail earlier it is merely a filler.
PeerScript Ignore() {
  return [](PeerConnection&, const PeerMessage&) {};
}

class ConnectTest : public ::testing::TestWithParam<ConnectCase> {};

// Connect can fail at four stages: on the parameters, on the TCP connection, on the HTTP upgrade
// and on the answer to the start. Whatever the stage, the result comes back as the return value,
// and the callback hears neither a start nor a failure.
TEST_P(ConnectTest, ReturnsTheCodeForWhatWentWrong) {
  const ConnectCase& c = GetParam();
  TestPeer peer(c.options, c.script);
  Session session;
  // A copy, since the test parameter is const and the timeout has to be added to it.
  Json::Value extra = c.extra;
  // Short only where the timeout is the answer; elsewhere long enough for a
  // handshake under emulation or a sanitizer, which would otherwise time out.
  extra["connect_timeout_ms"] = c.expected == convsdk::kConnectTimeout ? 1000 : 20000;
  EXPECT_EQ(session->Connect(InitParams(peer.Url(c.path), extra).c_str()), c.expected);
  if (c.expected != convsdk::kSuccess) {
    // A failed Connect leaves a conversation that refuses to send and goes quietly.
    EXPECT_NE(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
              convsdk::kSuccess);
    EXPECT_EQ(session.recorder.Count(ConvEvent::kConversationStarted), 0);
    EXPECT_EQ(session.recorder.Count(ConvEvent::kConversationFailed), 0);
  }
  // Destroyed here and not by the destructor, so that the count of late callbacks can still be
  // read afterwards.
  session.Destroy();
  EXPECT_EQ(session.recorder.calls_after_destroy.load(), 0);
}

PeerOptions WithKey(const std::string& key) {
  PeerOptions options;
  options.required_key = key;
  return options;
}

// Answers the upgrade with this HTTP status. The table expects 403 to read as a refused key and
// 503 as an unreachable service.
PeerOptions Refusing(int status) {
  PeerOptions options;
  options.refuse_status = status;
  return options;
}

// Gives no answer even to the HTTP request, so Connect times out one stage earlier than with
// Ignore(), which leaves just the start unanswered. Both have to give kConnectTimeout.
PeerOptions Silent() {
  PeerOptions options;
  options.silent = true;
  return options;
}

// The path the peer serves. The WrongPath case asks for another one and expects kProtocolError,
// not kConnectUnreachable.
const char kPath[] = "/api-ws/v1/inference";

// Shows how the service's failure codes become return codes: 1001 a refused key, 1002 refused
// parameters, 1003 a protocol error and 1007 an unreachable service. An answer that is no JSON,
// announces protocol 2 or is another event than started counts as a protocol error too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTest,
    ::testing::Values(
        ConnectCase{"Accepted", WithKey(kApiKey), StandardService({}), kPath, {},
                    convsdk::kSuccess},
        ConnectCase{"WrongKeyRefusedAtUpgrade", WithKey("another-key"), StandardService({}),
                    kPath, {}, convsdk::kConnectKeyRefused},
        ConnectCase{"Forbidden", Refusing(403), Ignore(), kPath, {}, convsdk::kConnectKeyRefused},
        ConnectCase{"Busy", Refusing(503), Ignore(), kPath, {}, convsdk::kConnectUnreachable},
        ConnectCase{"WrongPath", Plain(), Ignore(), "/elsewhere", {}, convsdk::kProtocolError},
        ConnectCase{"KeyRefusedByFailed",
                    Plain(),
                    AnswerStartWith(Event("failed", Fields({{"code", 1001}}), "")),
                    kPath,
                    {},
                    convsdk::kConnectKeyRefused},
        ConnectCase{"ParamsRefused", Plain(),
                    AnswerStartWith(Event("failed",
                                          Fields({{"code", 1002}, {"message", "bad mode"}}), "")),
                    kPath, {}, convsdk::kConnectParamsRefused},
        ConnectCase{"VersionRefused", Plain(),
                    AnswerStartWith(Event("failed", Fields({{"code", 1003}}), "")), kPath, {},
                    convsdk::kProtocolError},
        ConnectCase{"ServiceBusy", Plain(),
                    AnswerStartWith(Event("failed", Fields({{"code", 1007}}), "")), kPath, {},
                    convsdk::kConnectUnreachable},
        ConnectCase{"OtherVersionStarted", Plain(),
                    AnswerStartWith(Event("started", Fields({{"protocol", 2}}), "")), kPath, {},
                    convsdk::kProtocolError},
        ConnectCase{"EventBeforeStarted", Plain(),
                    AnswerStartWith(Event("dialog_state", Fields({{"state", 1}}))), kPath, {},
                    convsdk::kProtocolError},
        ConnectCase{"NotJson", Plain(), AnswerStartWith("started"), kPath, {},
                    convsdk::kProtocolError},
        ConnectCase{"NoAnswerToStart", Plain(), Ignore(), kPath, {}, convsdk::kConnectTimeout},
        ConnectCase{"NoHttpAnswer", Silent(), Ignore(), kPath, {}, convsdk::kConnectTimeout},
        ConnectCase{"NotAnUrl", Plain(), Ignore(), kPath, Fields({{"url", "http://localhost/"}}),
                    convsdk::kInvalidUrl},
        ConnectCase{"NoHost", Plain(), Ignore(), kPath, Fields({{"url", "ws:///path"}}),
                    convsdk::kInvalidUrl},
        ConnectCase{"BadLogLevel", Plain(), Ignore(), kPath, Fields({{"log_level", "loud"}}),
                    convsdk::kInvalidParameter},
        ConnectCase{"NothingListens", Plain(), Ignore(), kPath,
                    // Port 1 on loopback: nobody listens there in a test machine.
                    Fields({{"url", "ws://127.0.0.1:1/api-ws/v1/inference"}}),
                    convsdk::kConnectUnreachable}),
    [](const ::testing::TestParamInfo<ConnectCase>& param_info) { return param_info.param.name; });

// The four refusals run on one session, which shows that a refused document leaves the
// conversation as unconnected as it was. They cover a null pointer, broken JSON, an array in place
// of an object, and a string where a boolean belongs.
TEST(ConnectArgumentsTest, MalformedInitParametersAreRefusedBeforeAnyNetworkStep) {
  Session session;
  EXPECT_EQ(session->Connect(nullptr), convsdk::kInvalidParameter);
  EXPECT_EQ(session->Connect("{not json"), convsdk::kInvalidParameter);
  EXPECT_EQ(session->Connect("[1,2]"), convsdk::kInvalidParameter);
  EXPECT_EQ(session->Connect("{\"url\":\"ws://localhost:1/\",\"save_log\":\"yes\"}"),
            convsdk::kInvalidParameter);
  // Still unconnected: sending is a state error, not a lost connection.
  EXPECT_EQ(session->SendAudioData(kAudio, 1, convsdk::kEncoderNone, 0), convsdk::kInvalidState);
  EXPECT_EQ(session->Disconnect(), convsdk::kInvalidState);
}

TEST(ConnectArgumentsTest, SecondConnectIsAStateError) {
  TestPeer peer(Plain(), StandardService({}));
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  // The same parameters worked a moment ago, so the refusal is due to the state and not to the
  // document.
  EXPECT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kInvalidState);
}

// ---- TLS ----------------------------------------------------------------------

struct TlsCase {
  const char* name;
  int which;  // 0 untrusted, 1 wrong name, 2 no TLS at all
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class TlsFailureTest : public ::testing::TestWithParam<TlsCase> {
 protected:
  // Without certificates the handshake could fail for the wrong reason and the test would still
  // pass. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(Certificates().dir.empty()); }
};

// The url asks for wss whatever the peer speaks. The connection has to fail before the upgrade
// request goes out, because that request carries the key in its Authorization header.
TEST_P(TlsFailureTest, ConnectFailsWithTlsFailureAndNothingIsSent) {
  const TestCertificates& certs = Certificates();
  PeerOptions options = Plain();
  // With which at 2 neither condition applies and the peer stays a plain ws one, so the client's
  // TLS handshake meets a server that does not speak TLS.
  if (GetParam().which == 0) options = Tls(certs.untrusted_cert, certs.untrusted_key);
  if (GetParam().which == 1) options = Tls(certs.wrong_name_cert, certs.wrong_name_key);
  TestPeer peer(options, StandardService({}));
  Session session;
  const std::string url = "wss://localhost:" + std::to_string(peer.port()) + kPath;
  // Twenty seconds leave room for a slow handshake, which might otherwise be reported as
  // kConnectTimeout.
  EXPECT_EQ(session->Connect(InitParams(url, Fields({{"connect_timeout_ms", 20000}})).c_str()),
            convsdk::kConnectTlsFailure);
  EXPECT_TRUE(peer.Received().empty());
  EXPECT_EQ(peer.LastAuthorization(), "") << "the key must not reach an unverified peer";
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsFailureTest,
                         ::testing::Values(TlsCase{"Untrusted", 0}, TlsCase{"WrongName", 1},
                                           TlsCase{"PlainPeer", 2}),
                         [](const ::testing::TestParamInfo<TlsCase>& param_info) {
                           return param_info.param.name;
                         });

// Certificates list IP addresses apart from host names, so an address in the url has to be
// compared with the address entries. Matching it as a host name would refuse this valid
// certificate.
TEST(TlsTest, AnIpAddressUrlIsVerifiedAgainstTheAddressInTheCertificate) {
  const TestCertificates& certs = Certificates();
  TestPeer peer(Tls(certs.trusted_cert, certs.trusted_key), StandardService({}));
  Session session;
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + kPath;
  EXPECT_EQ(session->Connect(InitParams(url).c_str()), convsdk::kSuccess);
}

// ---- speech actions -------------------------------------------------------------

class SpeechActionTest : public ::testing::Test {
 protected:
  // Sets the mode on the peer's side; PushToTalkParams sets it on the client's. A test needs both,
  // so that the peer's script acts in the mode the client asked for.
  ServiceBehaviour PushToTalk() {
    ServiceBehaviour behaviour;
    behaviour.push_to_talk = true;
    return behaviour;
  }
  std::string PushToTalkParams(const TestPeer& peer, int action_timeout_ms = 5000) {
    return InitParams(peer.Url(), Fields({{"mode", "push_to_talk"},
                                          {"action_timeout_ms", action_timeout_ms}}));
  }
};

// SetAction has two things to wait for: the service's answer, and the delivery of the events that
// came before it. If it returned on the answer alone, last_state would still hold an older state,
// as the hook stores the new one after its 300 ms of sleep.
TEST_F(SpeechActionTest, ReturnsOnlyAfterTheEventsBeforeTheAnswerWereDelivered) {
  TestPeer peer(Plain(), StandardService(PushToTalk()));
  // Declared before the session: the callback may use it until the end.
  std::atomic<int> last_state{-1};
  Session session;
  // A slow callback: the answer arrives long before the listening event is
  // through the callback, and the demo streams only once it is.
  session.recorder.hook = [&](const RecordedEvent& event) {
    if (event.type == ConvEvent::kDialogStateChanged) {
      std::this_thread::sleep_for(milliseconds(300));
      // Stored after the sleep and not before, so the value shows that the callback is nearly
      // through, not just that it has begun.
      last_state = event.state;
    }
  };
  ASSERT_EQ(session->Connect(PushToTalkParams(peer).c_str()), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kDialogStateChanged));

  ASSERT_EQ(session->SetAction(convsdk::kStartHumanSpeech, nullptr, 0), convsdk::kSuccess);
  EXPECT_EQ(last_state.load(), convsdk::kDialogListening);
  EXPECT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ASSERT_EQ(session->SetAction(convsdk::kStopHumanSpeech, nullptr, 0), convsdk::kSuccess);
  EXPECT_EQ(last_state.load(), convsdk::kDialogThinking);
  const std::vector<int> types = session.recorder.Types();
  // The end of the sentence also precedes the answer to stop_speech, so it has to be recorded by
  // the time SetAction returns.
  EXPECT_NE(std::find(types.begin(), types.end(), ConvEvent::kSentenceEnd), types.end());

  std::vector<std::string> actions;
  for (const PeerMessage& message : peer.Received()) {
    if (message.Type() == "action") actions.push_back(message.Json()["action"].asString());
  }
  EXPECT_THAT(actions, ElementsAreArray({"start_speech", "stop_speech"}));
}

// Three outcomes are kept apart: a service that says no, one that says nothing, and an action the
// SDK itself rejects. The second peer answers the start and then stays silent.
TEST_F(SpeechActionTest, RefusalAndSilenceGiveTheirCodes) {
  ServiceBehaviour refusing = PushToTalk();
  refusing.refuse_speech = true;
  TestPeer refuser(Plain(), StandardService(refusing));
  Session refused;
  ASSERT_EQ(refused->Connect(PushToTalkParams(refuser).c_str()), convsdk::kSuccess);
  EXPECT_EQ(refused->SetAction(convsdk::kStartHumanSpeech, nullptr, 0), convsdk::kActionRefused);

  TestPeer mute(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    }
  });
  Session unanswered;
  // A limit of 300 ms in place of the helper's 5000 keeps the wait for the silent peer short.
  ASSERT_EQ(unanswered->Connect(PushToTalkParams(mute, 300).c_str()), convsdk::kSuccess);
  EXPECT_EQ(unanswered->SetAction(convsdk::kStartHumanSpeech, nullptr, 0),
            convsdk::kActionTimeout);
  // Player actions never wait for an answer.
  EXPECT_EQ(unanswered->SetAction(convsdk::kPlayerStarted, nullptr, 0), convsdk::kSuccess);
  // Seven is cast in as a value that is no known action; it is refused as a parameter, although
  // the conversation is connected.
  EXPECT_EQ(unanswered->SetAction(static_cast<convsdk::ConvAction>(7), nullptr, 0),
            convsdk::kInvalidParameter);
}

// Called from the callback, SetAction cannot wait for earlier events to be delivered: the callback
// it runs in is what holds them up, and the wait would never end. It still has to bring back the
// service's answer, here kSuccess.
TEST_F(SpeechActionTest, AnActionFromInsideACallbackDoesNotWaitForItself) {
  TestPeer peer(Plain(), StandardService(PushToTalk()));
  std::atomic<int> result{-1};
  Session session;
  Conversation* conversation = session.conversation;
  session.recorder.hook = [&result, conversation](const RecordedEvent& event) {
    // Acts on the idle state that the push-to-talk conversation begins with. The check of result
    // against -1 makes it act once, even if the idle state comes again.
    if (event.type == ConvEvent::kDialogStateChanged && event.state == convsdk::kDialogIdle &&
        result.load() == -1) {
      result = conversation->SetAction(convsdk::kStartHumanSpeech, nullptr, 0);
    }
  };
  ASSERT_EQ(session->Connect(PushToTalkParams(peer).c_str()), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitFor([&](const std::vector<RecordedEvent>&) {
    return result.load() != -1;
  }));
  EXPECT_EQ(result.load(), convsdk::kSuccess);
}

// ---- the connection ends --------------------------------------------------------

// The last two events after an unexpected end, and their failure code.
void ExpectLostWith(const Recorder& recorder, int code) {
  // An ASSERT here returns from this helper and not from the test, so the caller goes on with its
  // own checks after a failure.
  ASSERT_TRUE(recorder.WaitForType(ConvEvent::kConversationFailed));
  const std::vector<RecordedEvent> events = recorder.Events();
  // Guards the access to size() - 2. The order is fixed: first the disconnect, then the failure as
  // the last event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].type, ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(events.back().type, ConvEvent::kConversationFailed);
  EXPECT_EQ(FailureCode(events.back()), code);
  // The two checks above look at the end of the list; these counts rule out a second copy further
  // up.
  EXPECT_EQ(recorder.Count(ConvEvent::kConnectionDisconnected), 1);
  EXPECT_EQ(recorder.Count(ConvEvent::kConversationFailed), 1);
}

// The peer sends speech_started and drops the connection straight after it. The event had already
// arrived, so it must still be delivered, ahead of the two that report the loss.
TEST(ConnectionEndTest, PeerDropsMidTurn) {
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      connection.SendText(Event("dialog_state", Fields({{"state", 1}})));
    } else if (message.binary) {
      connection.SendText(Event("speech_started"));
      connection.Drop();
    }
  });
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ExpectLostWith(session.recorder, convsdk::kSdkConnectionLost);
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                                ConvEvent::kSentenceBegin, ConvEvent::kConnectionDisconnected,
                                ConvEvent::kConversationFailed}));
  // A connection that was lost gives kNotConnected, also from Disconnect. A conversation that
  // never connected gives kInvalidState for the same calls.
  EXPECT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kNotConnected);
  EXPECT_EQ(session->SetAction(convsdk::kStartHumanSpeech, nullptr, 0), convsdk::kNotConnected);
  EXPECT_EQ(session->Disconnect(), convsdk::kNotConnected);
}

// While the peer hangs, the TCP connection stays open, so no read or write error tells the client.
// Only the pings that go unanswered do, and the failure code says so.
TEST(ConnectionEndTest, APeerThatStopsAnsweringIsFoundByTheKeepAlive) {
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    } else if (message.binary) {
      connection.Hang(std::chrono::seconds(30));  // reads nothing, answers no ping
    }
  });
  Session session;
  // The 1200 ms of quiet below are more than twice the 500 ms timeout. The conversation survives
  // them only if answered pings count as life, since the service sends no events in that time.
  const Json::Value keepalive =
      Fields({{"keepalive_interval_ms", 100}, {"keepalive_timeout_ms", 500}});
  ASSERT_EQ(session->Connect(InitParams(peer.Url(), keepalive).c_str()), convsdk::kSuccess);
  // Quiet for a while first: with pings answered, silence of the service is fine.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(session.recorder.Count(ConvEvent::kConnectionDisconnected), 0);
  ASSERT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ExpectLostWith(session.recorder, convsdk::kSdkKeepAliveTimeout);
}

// The service announces the failure and then closes. The announcement is the one event the
// application gets: the close behind it must add neither a disconnect nor a second failure.
TEST(ConnectionEndTest, AFailedMessageEndsTheConversationWithTheServicesCode) {
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    } else if (message.binary) {
      connection.SendText(Event("failed", Fields({{"code", 1006}, {"message", "timed out"}})));
      connection.Close(1000);
    }
  });
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationFailed));
  // The late events this test looks for would follow from the close, so the pause starts after the
  // connection has ended.
  ASSERT_TRUE(peer.WaitForConnectionEnd(kWait));
  std::this_thread::sleep_for(milliseconds(200));  // room for a wrong extra event
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted, ConvEvent::kConversationFailed}));
  const RecordedEvent failed = session.recorder.Events().back();
  // The service's own code is passed on unchanged. This 1006 is a value inside the failed message,
  // not a WebSocket close code.
  EXPECT_EQ(FailureCode(failed), 1006);
  EXPECT_NE(failed.response.find("timed out"), std::string::npos);
}

struct BrokenCase {
  const char* name;
  // Chooses between SendBinary and SendText for the payload. The size bound differs between the
  // two, so the kind of frame is part of the case.
  bool binary;
  std::string payload;
  // What the client's close frame has to carry. In the WebSocket standard 1002 stands for a
  // protocol error and 1009 for a message that is too big.
  int close_code;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class BrokenPeerTest : public ::testing::TestWithParam<BrokenCase> {};

// The tolerated messages go out right after started and the broken one after the first audio.
// Connect has therefore succeeded before the protocol breaks, and the break is reported by events
// and not by a return code.
TEST_P(BrokenPeerTest, ClosesTheConnectionAndReportsAProtocolFailure) {
  const BrokenCase c = GetParam();
  TestPeer peer(Plain(), [c](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      // Unknown types and answers to no action are tolerated...
      connection.SendText(Event("future_event"));
      connection.SendText(Event("action_result",
                                Fields({{"request_id", "99"}, {"result", "accept"}})));
    } else if (message.binary) {
      // ...but this is not.
      if (c.binary) {
        connection.SendBinary(c.payload);
      } else {
        connection.SendText(c.payload);
      }
    }
  });
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  ExpectLostWith(session.recorder, convsdk::kSdkProtocolBroken);
  EXPECT_EQ(session.recorder.Types().front(), ConvEvent::kConversationStarted);
  // Started, disconnected and failed make three, so the unknown event and the answer to no action
  // reached the application in no form.
  EXPECT_EQ(session.recorder.Types().size(), 3u);
  ASSERT_TRUE(peer.WaitForConnectionEnd(kWait));
  EXPECT_EQ(peer.ClientCloseCode(), c.close_code);
}

// The large audio is 64 * 1024 + 1 = 65537 bytes, one more than 64 KiB. The large text holds 1 MiB
// of letters, and the JSON around them takes the message above that size. The second started is
// well formed and is refused because of when it comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenPeerTest,
    ::testing::Values(BrokenCase{"NotJson", false, "{oops", 1002},
                      BrokenCase{"NoType", false, "{\"task_id\":\"T1\"}", 1002},
                      BrokenCase{"StateOutOfRange", false, Event("dialog_state",
                                                                 Fields({{"state", 9}})),
                                 1002},
                      BrokenCase{"SecondStarted", false,
                                 Event("started", Fields({{"protocol", 1}})), 1002},
                      BrokenCase{"AudioTooLarge", true, std::string(64 * 1024 + 1, 'a'), 1009},
                      BrokenCase{"TextTooLarge", false,
                                 Event("transcript",
                                       Fields({{"text", std::string(1024 * 1024, 'a')}})),
                                 1009}),
    [](const ::testing::TestParamInfo<BrokenCase>& param_info) { return param_info.param.name; });

// The connection ends for a broken protocol while the outgoing queue is full
// and the peer reads nothing, so that the close takes its whole limit: from
// the moment the close began, sends say kNotConnected, not kSendQueueFull.
class ForcedCloseTest : public ::testing::TestWithParam<BrokenCase> {};

// Runs in steps: the first audio makes the peer stop reading, the loop fills the client's queue,
// the peer then breaks the protocol, and the client starts a close that cannot finish. The sends
// in the middle meet both a full queue and a closing connection, and the closing has to win.
TEST_P(ForcedCloseTest, SendsSayNotConnectedOnceTheCloseBegan) {
  const BrokenCase c = GetParam();
  // Set by the peer once the broken message is out. Both flags are shared pointers captured by
  // value, so the script keeps them alive for as long as it exists.
  auto broke = std::make_shared<std::atomic<bool>>(false);
  // Set by the test to let the peer go on. The peer looks at it every 50 ms for at most 1200
  // rounds, which is 60 s, so a test that fails early does not leave it waiting for good.
  auto full = std::make_shared<std::atomic<bool>>(false);
  TestPeer peer(Plain(), [c, broke, full](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    } else if (message.binary && !broke->load()) {
      // Reads nothing until the client's queue is full (the test says when):
      // a sanitized build on a loaded machine takes seconds to fill it.
      for (int i = 0; i < 1200 && !full->load(); ++i) connection.Hang(milliseconds(50));
      if (c.binary) {
        connection.SendBinary(c.payload);
      } else {
        connection.SendText(c.payload);
      }
      broke->store(true);
      connection.Hang(std::chrono::seconds(30));  // no answer to the close either
    }
  });
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  const std::vector<uint8_t> chunk(64 * 1024, 5);
  convsdk::ConvRetCode result = convsdk::kSuccess;
  // Stops at the first refusal. The bound of 4000 chunks of 64 KiB, 250 MiB in all, merely ends
  // the loop should the queue never fill.
  for (int i = 0; i < 4000 && result == convsdk::kSuccess; ++i) {
    result = session->SendAudioData(chunk.data(), chunk.size(), convsdk::kEncoderNone, 0);
  }
  ASSERT_EQ(result, convsdk::kSendQueueFull);
  ASSERT_FALSE(broke->load()) << "the queue must be full before the peer breaks the protocol";
  full->store(true);
  const Clock::time_point limit = Clock::now() + kWait;
  while (!broke->load() && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(broke->load());
  // Well within the close's limit of 2 s.
  std::this_thread::sleep_for(milliseconds(500));
  // The queue was full a moment ago and the peer still reads nothing, so a check for room made
  // before the check of the state would answer kSendQueueFull here.
  EXPECT_EQ(session->SendAudioData(kAudio, 320, convsdk::kEncoderNone, 0),
            convsdk::kNotConnected);
  EXPECT_EQ(session->UpdateMessage("{\"type\":\"update_info\"}"), convsdk::kNotConnected);
  EXPECT_EQ(session->SetAction(convsdk::kPlayerStarted, nullptr, 0), convsdk::kNotConnected);
  ExpectLostWith(session.recorder, convsdk::kSdkProtocolBroken);
  // Asked again after the failure was reported, so the code is seen to stay the same during the
  // close and after it.
  EXPECT_EQ(session->SendAudioData(kAudio, 320, convsdk::kEncoderNone, 0),
            convsdk::kNotConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedCloseTest,
    ::testing::Values(BrokenCase{"NotJson", false, "{oops", 1002},
                      BrokenCase{"AudioTooLarge", true, std::string(64 * 1024 + 1, 'a'), 1009}),
    [](const ::testing::TestParamInfo<BrokenCase>& param_info) { return param_info.param.name; });

// Answers to one speech action: the first counts, repeats are dropped, and a
// flood of them ends the connection as a protocol error.
struct RepeatCase {
  const char* name;
  std::vector<std::string> answers;  // results sent for the one request, in order
  // What SetAction returns. It is separate from ends_connection, because a flood that begins with
  // an accept lets the action succeed and still costs the connection.
  convsdk::ConvRetCode expected;
  bool ends_connection;
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

class RepeatedAnswerTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedAnswerTest, TheFirstAnswerCounts) {
  const RepeatCase c = GetParam();
  TestPeer peer(Plain(), [c](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    } else if (message.Type() == "action") {
      // Answers are matched to the action by this id, so it is echoed. An id that belongs to no
      // action, such as the 99 in the broken peer test, would not end the wait.
      const std::string id = message.Json()["request_id"].asString();
      // The slow callback holds this event, so every answer is in before the
      // action's wait for the delivery ends.
      connection.SendText(Event("dialog_state", Fields({{"state", 1}})));
      for (const std::string& result : c.answers) {
        connection.SendText(Event("action_result", Fields({{"request_id", id},
                                                           {"action", "start_speech"},
                                                           {"result", result}})));
      }
    }
  });
  Session session;
  session.recorder.hook = [](const RecordedEvent& event) {
    if (event.type == ConvEvent::kDialogStateChanged) {
      std::this_thread::sleep_for(milliseconds(300));
    }
  };
  ASSERT_EQ(session->Connect(InitParams(peer.Url(), Fields({{"mode", "push_to_talk"}})).c_str()),
            convsdk::kSuccess);
  // In AcceptThenRefuse the accept is in and SetAction still waits for the held event when the
  // refusal arrives. If a later answer replaced an earlier one, the result would be kActionRefused
  // and not kSuccess.
  EXPECT_EQ(session->SetAction(convsdk::kStartHumanSpeech, nullptr, 0), c.expected);
  if (c.ends_connection) {
    ExpectLostWith(session.recorder, convsdk::kSdkProtocolBroken);
  } else {
    std::this_thread::sleep_for(milliseconds(300));  // room for a wrong end
    EXPECT_EQ(session.recorder.Count(ConvEvent::kConversationFailed), 0);
    EXPECT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
              convsdk::kSuccess);
  }
}

// Five accepts are one answer and four repeats, which are dropped. Five hundred are 499 repeats,
// which end the connection. The bound lies between the two, and the cases do not fix its exact
// place.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedAnswerTest,
    ::testing::Values(
        RepeatCase{"RefuseThenAccept", {"refuse", "accept"}, convsdk::kActionRefused, false},
        RepeatCase{"AcceptThenRefuse", {"accept", "refuse"}, convsdk::kSuccess, false},
        RepeatCase{"AFewRepeats", std::vector<std::string>(5, "accept"), convsdk::kSuccess,
                   false},
        RepeatCase{"AFlood", std::vector<std::string>(500, "accept"), convsdk::kSuccess, true}),
    [](const ::testing::TestParamInfo<RepeatCase>& param_info) { return param_info.param.name; });

// ---- teardown -----------------------------------------------------------------------

struct DisconnectCase {
  const char* name;
  bool answer_stop;
  bool hang;  // the peer stops reading after the start
};

void PrintTo(const DisconnectCase& c, std::ostream* out) { *out << c.name; }

class DisconnectTest : public ::testing::TestWithParam<DisconnectCase> {};

// Disconnect gives kSuccess whether or not the service answers the stop. The answer decides just
// one thing, whether kConversationCompleted is delivered.
TEST_P(DisconnectTest, EndsInBoundedTime) {
  const DisconnectCase c = GetParam();
  ServiceBehaviour behaviour;
  behaviour.answer_stop = c.answer_stop;
  PeerScript standard = StandardService(behaviour);
  TestPeer peer(Plain(), [c, standard](PeerConnection& connection, const PeerMessage& message) {
    // The standard script runs first, so started is sent before the peer hangs; otherwise Connect
    // would fail and there would be nothing to disconnect.
    standard(connection, message);
    if (c.hang && message.Type() == "start") connection.Hang(std::chrono::seconds(30));
  });
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
  if (c.answer_stop) {
    EXPECT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationCompleted));
  }
  session.Destroy();
  // Two limits of 2 s each in the worst case; the bound here only catches a hang.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
  // An end the application asked for is not a loss, even when the service never answers and the
  // connection has to be cut.
  EXPECT_EQ(session.recorder.Count(ConvEvent::kConnectionDisconnected), 0);
  EXPECT_EQ(session.recorder.Count(ConvEvent::kConversationCompleted), c.answer_stop ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisconnectTest,
                         ::testing::Values(DisconnectCase{"ServiceAnswersStop", true, false},
                                           DisconnectCase{"ServiceIgnoresStop", false, false},
                                           DisconnectCase{"ServiceHangs", false, true}),
                         [](const ::testing::TestParamInfo<DisconnectCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(DestroyTest, WaitsForTheCallbackAndNoneFollows) {
  // A flood of events and a slow callback that keeps sending: Destroy must
  // wait for the running callback, drop the rest and not deadlock on the
  // sending calls the callback makes.
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      // With started before them these make 301 events, which is where the bound at the end of the
      // test comes from. A callback sleeps for at least 20 ms, so delivering them all would take
      // over 6 s.
      for (int i = 0; i < 300; ++i) connection.SendBinary(AnswerChunk(i % 7));
    }
  });
  std::atomic<int> callbacks{0};
  Session session;
  Conversation* conversation = session.conversation;
  session.recorder.hook = [&callbacks, conversation](const RecordedEvent&) {
    callbacks.fetch_add(1);
    const std::string document = "{\"type\":\"update_info\"}";
    for (int i = 0; i < 20; ++i) {
      // The return codes of these three calls are ignored on purpose of the setup: once the
      // destruction has begun they may be refused, and the test is about them returning at all.
      conversation->UpdateMessage(document.c_str());
      conversation->SendAudioData(kAudio, 320, convsdk::kEncoderNone, 0);
      conversation->SetAction(convsdk::kPlayerStarted, nullptr, 0);
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  // Five recorded events show that the flood is running, with many more still to come, before
  // Destroy is called.
  ASSERT_TRUE(session.recorder.WaitFor([](const std::vector<RecordedEvent>& events) {
    return events.size() >= 5;
  }));
  session.Destroy();
  // Read after Destroy returned, then compared again after 300 ms: a callback that started late
  // would have raised the count.
  const int at_destroy = callbacks.load();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(callbacks.load(), at_destroy);
  EXPECT_EQ(session.recorder.calls_after_destroy.load(), 0);
  EXPECT_LT(at_destroy, 301) << "queued events were delivered instead of dropped";
}

TEST(DestroyTest, EndsASpeechActionWaitingInsideACallback) {
  // The service never answers; the callback is stuck in SetAction when the
  // application destroys the conversation.
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
    }
  });
  std::atomic<bool> in_action{false};
  std::atomic<int> result{-1};
  Session session;
  Conversation* conversation = session.conversation;
  session.recorder.hook = [&in_action, &result, conversation](const RecordedEvent& event) {
    if (event.type != ConvEvent::kConversationStarted) return;
    // Raised before the call, because the call does not return until the conversation is
    // destroyed. The 50 ms the test sleeps after seeing it let the callback get from here into its
    // wait.
    in_action = true;
    result = conversation->SetAction(convsdk::kStartHumanSpeech, nullptr, 0);
  };
  // A minute for the action, so the timeout cannot be what ends the wait; a result of
  // kActionTimeout would mean that Destroy had sat it out.
  ASSERT_EQ(session->Connect(
                InitParams(peer.Url(), Fields({{"action_timeout_ms", 60000}})).c_str()),
            convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationStarted));
  while (!in_action.load()) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(50));
  session.Destroy();
  EXPECT_EQ(result.load(), convsdk::kNotConnected);
}

TEST(DestroyTest, ACallbackMayGoOnCallingWhileDestroyWaitsForIt) {
  TestPeer peer(Plain(), StandardService({}));
  std::atomic<bool> destroying{false};
  std::atomic<int> sent{-1};
  std::atomic<int> disconnected{-1};
  std::atomic<int> destroyed{-1};
  Session session;
  Conversation* conversation = session.conversation;
  // Holds the callback until the test thread is about to destroy, then 100 ms longer so that
  // DestroyConversation is already waiting. Calls made from here must return: sending says
  // kNotConnected, and Disconnect and a second destroy say kInvalidState.
  session.recorder.hook = [&](const RecordedEvent& event) {
    if (event.type != ConvEvent::kConversationStarted) return;
    while (!destroying.load()) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(100));  // DestroyConversation waits for this callback
    sent = conversation->SendAudioData(kAudio, 320, convsdk::kEncoderNone, 0);
    disconnected = conversation->Disconnect();
    destroyed = conversation->DestroyConversation();
  };
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationStarted));
  destroying = true;
  // The destroy on the test thread still succeeds, as Session checks, although the callback called
  // DestroyConversation as well in the meantime.
  session.Destroy();
  EXPECT_EQ(sent.load(), convsdk::kNotConnected);
  EXPECT_EQ(disconnected.load(), convsdk::kInvalidState);
  EXPECT_EQ(destroyed.load(), convsdk::kInvalidState);
}

// What a callback may call on its own conversation, and what it is refused
// because it would wait (and every later event with it).
struct CallbackCallCase {
  const char* name;
  // Runs inside the callback for kConversationStarted, on the conversation that delivers the
  // event.
  std::function<convsdk::ConvRetCode(Conversation*)> call;
  convsdk::ConvRetCode expected;
};

void PrintTo(const CallbackCallCase& c, std::ostream* out) { *out << c.name; }

class CallbackCallTest : public ::testing::TestWithParam<CallbackCallCase> {};

TEST_P(CallbackCallTest, SendingIsAllowedAndWaitingCallsAreRefused) {
  const CallbackCallCase c = GetParam();
  TestPeer peer(Plain(), StandardService({}));
  std::atomic<int> result{-1};
  std::atomic<long long> took_ms{-1};
  Session session;
  Conversation* conversation = session.conversation;
  session.recorder.hook = [&](const RecordedEvent& event) {
    if (event.type != ConvEvent::kConversationStarted) return;
    const Clock::time_point before = Clock::now();
    result = c.call(conversation);
    // Written after result, and the test waits for this value to leave -1, so result is set by the
    // time it is read.
    took_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - before).count();
  };
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitFor([&](const std::vector<RecordedEvent>&) {
    return took_ms.load() >= 0;
  }));
  EXPECT_EQ(result.load(), c.expected);
  // A right code that came after a wait would still hold up later events, so the duration is
  // checked as well.
  EXPECT_LT(took_ms.load(), 1000);
  // A refused call changed nothing: the conversation goes on.
  EXPECT_EQ(session->SendAudioData(kAudio, sizeof(kAudio), convsdk::kEncoderNone, 0),
            convsdk::kSuccess);
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
}

// The first four calls hand something over and return; the last three would have to wait and are
// refused. Speech actions have their own test above, as they do wait for an answer inside a
// callback.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackCallTest,
    ::testing::Values(
        CallbackCallCase{"SendAudioData",
                         [](Conversation* c) {
                           return c->SendAudioData(kAudio, 320, convsdk::kEncoderNone, 0);
                         },
                         convsdk::kSuccess},
        CallbackCallCase{"UpdateMessage",
                         [](Conversation* c) {
                           return c->UpdateMessage("{\"type\":\"update_info\"}");
                         },
                         convsdk::kSuccess},
        CallbackCallCase{"SendResponseData",
                         [](Conversation* c) { return c->SendResponseData("{\"type\":\"x\"}"); },
                         convsdk::kSuccess},
        CallbackCallCase{"PlayerAction",
                         [](Conversation* c) {
                           return c->SetAction(convsdk::kPlayerStarted, nullptr, 0);
                         },
                         convsdk::kSuccess},
        CallbackCallCase{"Connect",
                         [](Conversation* c) {
                           return c->Connect("{\"url\":\"ws://localhost:1/\"}");
                         },
                         convsdk::kInvalidState},
        CallbackCallCase{"Disconnect", [](Conversation* c) { return c->Disconnect(); },
                         convsdk::kInvalidState},
        CallbackCallCase{"DestroyConversation",
                         [](Conversation* c) { return c->DestroyConversation(); },
                         convsdk::kInvalidState}),
    [](const ::testing::TestParamInfo<CallbackCallCase>& param_info) {
      return param_info.param.name;
    });

TEST(DestroyTest, WithoutDisconnectAndWithAVanishedPeer) {
  // Held by pointer so that the service can be taken away in the middle of the test, while the
  // second session is still connected to it.
  auto peer = std::make_unique<TestPeer>(Plain(), StandardService({}));
  Session connected;
  Session lost;
  ASSERT_EQ(connected->Connect(InitParams(peer->Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(lost->Connect(InitParams(peer->Url()).c_str()), convsdk::kSuccess);
  connected.Destroy();  // no Disconnect first
  peer.reset();         // the service vanishes under the other one
  ASSERT_TRUE(lost.recorder.WaitForType(ConvEvent::kConversationFailed));
  lost.Destroy();
  EXPECT_EQ(lost.recorder.calls_after_destroy.load(), 0);
}

// ---- backpressure ---------------------------------------------------------------------

TEST(BackpressureTest, ASlowConsumerBoundsTheQueueAndLosesNothing) {
  // With started in front and output_completed behind, 400 chunks make the 402 events checked
  // below. Chunk i is event i + 1, as started is event 0.
  constexpr int kChunks = 400;
  TestPeer peer(Plain(), [](PeerConnection& connection, const PeerMessage& message) {
    if (message.Type() == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      // The contents repeat after 50 chunks. A single lost chunk shifts the rest and fails the
      // comparison at its place; a loss of exactly 50 would show in the count.
      for (int i = 0; i < kChunks; ++i) connection.SendBinary(AnswerChunk(i % 50));
      connection.SendText(Event("output_completed"));
    }
  });
  convsdk::EventDispatcher::Limits limits;
  // Eight places for 402 events: the peer sends at once while the callback takes at least half a
  // millisecond per event, so the queue runs into its bound and has to hold back the sender.
  limits.max_events = 8;
  limits.resume_events = 2;
  Session session(limits);
  session.recorder.hook = [](const RecordedEvent&) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  };
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kDataOutputCompleted));
  const std::vector<RecordedEvent> events = session.recorder.Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kChunks + 2));
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(std::string(events[i + 1].binary.begin(), events[i + 1].binary.end()),
              AnswerChunk(i % 50))
        << "chunk " << i;
  }
  // Asked before the session is destroyed, as the pointer is null afterwards. All 402 events
  // arriving while the peak stays within the bound means that nothing was dropped to keep it.
  EXPECT_LE(session.conversation->EventQueueHighWater(), limits.max_events);
}

// ---- many threads on one conversation ----------------------------------------------------

TEST(ConcurrencyTest, SendingCallsFromManyThreadsAllArrive) {
  TestPeer peer(Plain(), StandardService({}));
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url(), Fields({{"log_level", "verbose"}})).c_str()),
            convsdk::kSuccess);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The session is shared by reference, which is what the test is about. The thread's number is
    // copied, because the loop goes on changing t.
    threads.emplace_back([&session, t] {
      const std::string document = "{\"thread\":" + std::to_string(t) + "}";
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(session->SendAudioData(kAudio, 100, convsdk::kEncoderNone, 0),
                  convsdk::kSuccess);
        EXPECT_EQ(session->UpdateMessage(document.c_str()), convsdk::kSuccess);
        EXPECT_EQ(session->SetAction(convsdk::kPlayerStopped, nullptr, 0), convsdk::kSuccess);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Text messages one for one; audio as bytes (queued PCM may come joined).
  auto all_arrived = [](const std::vector<PeerMessage>& received) {
    size_t texts = 0;
    size_t audio_bytes = 0;
    for (const PeerMessage& message : received) {
      if (message.binary) {
        audio_bytes += message.data.size();
      } else {
        ++texts;
      }
    }
    // Four threads with 50 rounds give 200 audio sends, 200 documents and 200 actions. With the
    // start that is 1 + 400 = 401 text messages and 100 * 200 = 20000 bytes of audio. The audio
    // has to match exactly, so a chunk sent twice would fail too.
    return texts >= static_cast<size_t>(1 + 2 * kThreads * kEach) &&
           audio_bytes == static_cast<size_t>(100 * kThreads * kEach);
  };
  EXPECT_TRUE(peer.WaitUntil(all_arrived, kWait));
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
}


// ---- audio that queues up ------------------------------------------------------------------

struct JoinCase {
  const char* name;
  const char* upstream_format;
  bool frames_stay_whole;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class QueuedAudioTest : public ::testing::TestWithParam<JoinCase> {};

// A burst of chunks faster than the network thread writes them: PCM may be
// joined into fewer frames, but every byte arrives once and in order; a
// packetised format keeps one frame per call.
TEST_P(QueuedAudioTest, EveryByteArrivesInOrderAndPacketsStayWhole) {
  const JoinCase c = GetParam();
  TestPeer peer(Plain(), StandardService({}));
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url(),
                                        Fields({{"upstream", Fields({{"audio_format",
                                                                      c.upstream_format}})}}))
                                 .c_str()),
            convsdk::kSuccess);
  constexpr int kChunks = 400;
  std::string sent;
  for (int i = 0; i < kChunks; ++i) {
    // Sizes go round 640, 641 and 642, so the length of a frame tells which call it came from. The
    // 400 chunks add up to 256399 bytes.
    std::vector<uint8_t> chunk(640 + i % 3);
    // Chunk i starts at i * 7 modulo 256 and counts up, so neighbouring chunks differ and swapping
    // them would change the stream.
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 7 + j);
    sent.append(chunk.begin(), chunk.end());
    ASSERT_EQ(session->SendAudioData(chunk.data(), chunk.size(), convsdk::kEncoderNone, 0),
              convsdk::kSuccess);
  }
  auto binary_bytes = [](const std::vector<PeerMessage>& received) {
    size_t n = 0;
    for (const PeerMessage& m : received) n += m.binary ? m.data.size() : 0;
    return n;
  };
  // Waits for at least the bytes sent; bytes beyond them would still fail the exact comparison of
  // the contents below.
  ASSERT_TRUE(peer.WaitUntil(
      [&](const std::vector<PeerMessage>& received) {
        return binary_bytes(received) >= sent.size();
      },
      kWait)) << binary_bytes(peer.Received()) << " of " << sent.size() << " bytes, "
               << peer.Received().size() << " messages";
  std::string arrived;
  size_t frames = 0;
  for (const PeerMessage& m : peer.Received()) {
    if (!m.binary) continue;
    ++frames;
    // Joining stops at 64 KiB, so the 256399 bytes need at least four frames however fast the
    // queue fills.
    EXPECT_LE(m.data.size(), 64u * 1024);
    if (c.frames_stay_whole) {
      // The counter has already been raised for this frame, hence the minus one: the third frame
      // gives (3 - 1) % 3 = 2 and has to be 642 bytes long.
      EXPECT_EQ(m.data.size(), 640u + (frames - 1) % 3);
    }
    arrived += m.data;
  }
  EXPECT_EQ(arrived, sent);
  if (c.frames_stay_whole) {
    EXPECT_EQ(frames, static_cast<size_t>(kChunks));
  }
  // Joining can lower the number of frames, but a call's chunk is never spread over more frames
  // than there were calls.
  EXPECT_LE(frames, static_cast<size_t>(kChunks));
  // How many chunks are joined depends on timing, so the number is printed and not compared.
  std::cout << "[ measured ] " << c.name << ": " << kChunks << " calls, " << frames
            << " frames\n";
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
}

// PCM is a plain run of samples and can be cut anywhere. An Opus packet does not hold its own
// length, so the frame around it is what marks its end and two packets must not share one.
INSTANTIATE_TEST_SUITE_P(Cases, QueuedAudioTest,
                         ::testing::Values(JoinCase{"Pcm", "pcm", false},
                                           JoinCase{"RawOpus", "raw-opus", true}),
                         [](const ::testing::TestParamInfo<JoinCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace convsdk_test
