// The SDK resuming a conversation after a lost connection (protocol version
// 2) against the test peer over loopback: negotiation, cuts in the middle of
// either stream, acks and the bound on what is kept, refused resumes, the
// window, backoff, and Disconnect or teardown while reconnecting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "conversation_impl.h"
#include "resumable_service.h"
#include "sdk_test_support.h"
#include "service_scripts.h"
#include "test_peer.h"

namespace convsdk_test {
namespace {

using convsdk::ConvEvent;
using ::testing::ElementsAreArray;
using std::chrono::milliseconds;

// Runs a real conversation against a scripted peer, breaks the link between them, and compares
// what the application saw with what the service counted. A Session holds the conversation and the
// Recorder of its events; a ResumableService drives the TestPeer and keeps positions, bytes and
// acks. Each test declares the service, then the peer, then the session, so that they are torn
// down in the opposite order and no callback or script outlives what it uses. Audio goes up in
// chunks of kChunk bytes whose contents depend on their number, so a lost, repeated or shifted
// byte shows when the streams are compared.
constexpr size_t kChunk = 3200;

// Owns one conversation and ends it with the scope. The callbacks get a plain pointer to
// `recorder`, which is why a Session must stay where it was built while the conversation exists.
struct Session {
  Session() {
    conversation = convsdk::ConversationImpl::Create(&Recorder::OnEvent, &Recorder::OnLog,
                                                     &recorder, {});
  }
  ~Session() { Destroy(); }
  // Can be called twice: a test that wants to look at things after the teardown calls it early,
  // and the destructor then finds nullptr and does nothing.
  void Destroy() {
    if (conversation == nullptr) return;
    EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);
    conversation = nullptr;
    // Set once DestroyConversation has returned, so that callbacks made during the call are not
    // taken for late ones.
    recorder.destroyed = true;
  }
  // Not to be used after Destroy, when the pointer is null.
  convsdk::ConversationImpl* operator->() { return conversation; }

  Recorder recorder;  // first: outlives the conversation
  convsdk::ConversationImpl* conversation = nullptr;
};

// With false the options keep their default subprotocol, which stands for a peer that knows only
// version 1.
PeerOptions Peer(bool version2 = true) {
  PeerOptions options;
  if (version2) options.subprotocol = "zorvik.v2";
  return options;
}

// Uplink chunk `i`: bytes that tell chunks and offsets apart.
std::string UplinkChunk(int i) {
  std::string chunk(kChunk, '\0');
  for (size_t j = 0; j < chunk.size(); ++j) {
    // Chunk 0 starts 0, 13, 26 and chunk 1 starts 7, 20, 33. The i * 7 part repeats after 256
    // chunks, so the i >> 8 part moves on the next round: chunk 256 starts with 3, not with 0
    // again. Long runs of several hundred chunks depend on that.
    chunk[j] = static_cast<char>((static_cast<size_t>(i) * 7 + (i >> 8) * 3 + j * 13) & 0xff);
  }
  return chunk;
}

// Hands the result back instead of checking it, because some tests send until the queue is full.
convsdk::ConvRetCode SendChunk(Session& session, int i) {
  const std::string chunk = UplinkChunk(i);
  return session->SendAudioData(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                                convsdk::kEncoderNone, 0);
}

// `end` is not included: Chunks(0, 15) is chunks 0 to 14, 48000 bytes.
std::string Chunks(int first, int end) {
  std::string all;
  for (int i = first; i < end; ++i) all += UplinkChunk(i);
  return all;
}

// Borrows the peer's own message type for its JSON parsing, so tests and scripts read text the
// same way.
Json::Value ParseJson(const std::string& text) {
  PeerMessage message;
  message.data = text;
  return message.Json();
}

// The client asks for a cut with UpdateMessage(kCutRequest).
constexpr char kCutRequest[] = "{\"cut\":true}";

bool IsCutRequest(const PeerMessage& message) {
  // The document given to UpdateMessage travels as the payload of a message, so the mark is one
  // level down. Audio is ruled out first and never reaches the JSON parser; a text without a
  // payload compares as null and is no cut request.
  return !message.binary && ParseJson(message.data)["payload"]["cut"] == true;
}

// Cuts on request; otherwise listens (full duplex) once started.
ResumableService::Hook CutOnRequest(uint64_t forget = 0) {
  // `forget` is captured by value because the hook is called long after this function has
  // returned.
  return [forget](ResumableService& resumable, PeerConnection& connection,
                  const PeerMessage& message) {
    if (message.Type() == "start") {
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}})));
    } else if (IsCutRequest(message)) {
      // Detaching before the drop also keeps OnMessage from acking the cut request after the hook
      // returns, so the client still holds that request as unacknowledged when the gap begins.
      resumable.Detach(forget);
      connection.Drop();
    }
  };
}

// Returns once the client has noticed the loss. The first reconnect attempt goes at once, so
// whatever is to meet it, such as SetRefusal, must be set before this call. A failed ASSERT here
// leaves only this helper, not the test.
void Cut(Session& session) {
  ASSERT_EQ(session->UpdateMessage(kCutRequest), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConnectionDisconnected));
}

// Polls `done` (state of the service or of the link, which signal nothing).
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the deadline, so something already true succeeds without any
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

int FailureCode(const RecordedEvent& event) { return ParseJson(event.response)["code"].asInt(); }

// ---- negotiation ----------------------------------------------------------------

struct NegotiationCase {
  // Becomes part of the test's name, so it must be unique in its suite and made of letters, digits
  // and underscores only.
  std::string name;
  bool resume;   // the init parameter
  bool peer_v2;  // the peer takes the subprotocol
  int protocol;  // in force
  // The events that follow the two every case starts with. The test waits for the last one, so it
  // must be the final event of the case.
  std::vector<int> after_cut;
};

void PrintTo(const NegotiationCase& c, std::ostream* out) { *out << c.name; }

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, VersionTwoOnlyWhenBothSidesWantIt) {
  const NegotiationCase& c = GetParam();
  ResumableService service({}, CutOnRequest());
  TestPeer peer(Peer(c.peer_v2), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url(), Fields({{"resume", c.resume}})).c_str()),
            convsdk::kSuccess);
  ASSERT_EQ(peer.OfferedSubprotocols().size(), 1u);
  // What the client offers depends on its own parameter alone; what the peer makes of it shows
  // only in the version of the start message checked next.
  EXPECT_EQ(peer.OfferedSubprotocols()[0], c.resume ? "zorvik.v2" : "");
  EXPECT_EQ(peer.Received().at(0).Json()["protocol"], c.protocol);

  Cut(session);
  // Waiting for the final event first lets the exact comparison below see the complete list and
  // not a part of it.
  ASSERT_TRUE(session.recorder.WaitForType(c.after_cut.back()));
  std::vector<int> expected = {ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged};
  expected.insert(expected.end(), c.after_cut.begin(), c.after_cut.end());
  const std::vector<RecordedEvent> events = session.recorder.Events();
  EXPECT_THAT(session.recorder.Types(), ElementsAreArray(expected));
  // Index 2 because `started` and the first dialog state come before it; the connected event,
  // where there is one, is at 3.
  const Json::Value lost = ParseJson(events.at(2).response);
  EXPECT_EQ(lost["type"], "disconnected");
  EXPECT_EQ(lost["origin"], "sdk");
  EXPECT_EQ(lost["round_id"], "R1");
  if (c.protocol == 2) {
    EXPECT_EQ(lost["resuming"], true);
    const Json::Value connected = ParseJson(events.at(3).response);
    EXPECT_EQ(connected["type"], "connected");
    EXPECT_EQ(connected["task_id"], "T1");
    EXPECT_EQ(connected["origin"], "sdk");
    // Sending works again without a new Connect, which shows that the same conversation carried
    // on.
    EXPECT_EQ(session->SendAudioData(reinterpret_cast<const uint8_t*>("ab"), 2,
                                     convsdk::kEncoderNone, 0),
              convsdk::kSuccess);
  } else {
    EXPECT_FALSE(lost.isMember("resuming"));
    EXPECT_EQ(FailureCode(events.back()), convsdk::kSdkConnectionLost);
    EXPECT_EQ(peer.Accepted(), 1) << "version 1 does not reconnect";
  }
}

// The client offers version 2 in the first two cases, and the peer would take it in the first and
// third. Only the first has both, and only there does a cut end in a new connection instead of a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(
        NegotiationCase{"Version2", true, true, 2,
                        {ConvEvent::kConnectionDisconnected, ConvEvent::kConnectionConnected}},
        NegotiationCase{"PeerSpeaksVersion1", true, false, 1,
                        {ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed}},
        NegotiationCase{"ResumeOff", false, true, 1,
                        {ConvEvent::kConnectionDisconnected, ConvEvent::kConversationFailed}}),
    [](const ::testing::TestParamInfo<NegotiationCase>& param_info) { return param_info.param.name; });

// ---- a cut in the middle of either stream ----------------------------------------

TEST(ResumeTest, ACutMidAnswerLosesNoEventAndNoByteAndRepeatsNone) {
  ResumableService service({}, [](ResumableService& resumable, PeerConnection& connection,
                                  const PeerMessage& message) {
    if (message.Type() == "start") {
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}})));
      return;
    }
    // Only audio sets off the answer. The chunk was counted before the hook ran, so `resumed`
    // reports it as received and the client does not send it again; a second copy would produce a
    // second answer.
    if (!message.binary) return;
    resumable.Send(connection, Event("speech_started"));
    resumable.Send(connection, Event("speech_ended"));
    resumable.Send(connection, Event("dialog_state", Fields({{"state", 3}})));
    resumable.Send(connection, Event("output_started"));
    for (int i = 0; i < 3; ++i) resumable.SendBinary(connection, AnswerChunk(i));
    // The rest is made while the client is away, and kept for it.
    resumable.Detach();
    for (int i = 3; i < 6; ++i) resumable.SendBinary(connection, AnswerChunk(i));
    resumable.Send(connection, Event("output_completed"));
    resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}}), "R2"));
    // Dropped last, so the whole rest of the answer is stored before the client can come back and
    // ask for it.
    connection.Drop();
  });
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  ASSERT_EQ(SendChunk(session, 0), convsdk::kSuccess);
  // Sixteen is the length of the full list below: nine events before the cut, two for the cut
  // itself and five after it.
  ASSERT_TRUE(session.recorder.WaitFor(
      [](const std::vector<RecordedEvent>& events) { return events.size() >= 16; }));

  const ConvEvent::ConvEventType kBin = ConvEvent::kBinary;
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                                ConvEvent::kSentenceBegin, ConvEvent::kSentenceEnd,
                                ConvEvent::kDialogStateChanged, ConvEvent::kDataOutputStarted,
                                kBin, kBin, kBin, ConvEvent::kConnectionDisconnected,
                                ConvEvent::kConnectionConnected, kBin, kBin, kBin,
                                ConvEvent::kDataOutputCompleted,
                                ConvEvent::kDialogStateChanged}));
  std::string answer, expected;
  for (const RecordedEvent& event : session.recorder.Events()) {
    answer.append(event.binary.begin(), event.binary.end());
  }
  for (int i = 0; i < 6; ++i) expected += AnswerChunk(i);
  // The bytes are compared as one stream, so a gap, a repeat or a swap at the cut shows even when
  // the number of events is right.
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(session.recorder.Events().back().round_id, "R2");

  // The client resumed from what it had, and acknowledges all it got.
  ASSERT_EQ(service.ResumePositions().size(), 1u);
  // The five are the dialog state after start, speech_started, speech_ended, the second dialog
  // state and output_started. The `started` message is not counted, because the service sends it
  // outside the counted stream.
  EXPECT_EQ(service.ResumePositions()[0].text, 5u);
  EXPECT_EQ(service.ResumePositions()[0].audio, AnswerChunk(0).size() + AnswerChunk(1).size() +
                                                    AnswerChunk(2).size());
  // Polled because the last ack may still be on its way when the last event has been recorded.
  ASSERT_TRUE(Eventually([&] {
        return service.LastClientAck().text == service.Downlink().text &&
               service.LastClientAck().audio == service.Downlink().audio;
      }));
  EXPECT_EQ(service.BadClientAcks(), 0);
}

TEST(ResumeTest, UplinkSentBeforeAndDuringTheGapArrivesOnceAndInOrder) {
  // The service loses the last 1000 bytes it had (mid-chunk, not yet
  // acknowledged) with the connection, and takes its time to answer the resume.
  ResumableOptions options;
  // Long enough for the calls made after the disconnected event to fall into the gap, before the
  // service says what it has.
  options.resume_delay = milliseconds(300);
  // Makes the cut happen once. After the resume the service soon holds five chunks again, and
  // without the flag each later chunk would cut the new connection too. It is shared because the
  // hook is a copyable function object and an atomic cannot be copied.
  auto cut = std::make_shared<std::atomic<bool>>(false);
  ResumableService service(options, [cut](ResumableService& resumable, PeerConnection& connection,
                                          const PeerMessage& message) {
    if (message.Type() == "start") {
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}})));
    } else if (message.binary && resumable.UplinkAudio().size() >= 5 * kChunk && !cut->exchange(true)) {
      // Of 16000 bytes 15000 remain, so the client has to start again at byte 2200 of chunk 4. No
      // ack for the 16000 goes out, since OnMessage sends none once the hook has detached.
      resumable.Detach(1000);
      connection.Drop();
    }
  });
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SendChunk(session, i), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConnectionDisconnected));
  // There is no connection now, yet the calls succeed: the chunks are kept and go out after the
  // resume.
  for (int i = 5; i < 10; ++i) ASSERT_EQ(SendChunk(session, i), convsdk::kSuccess);
  ASSERT_EQ(session->UpdateMessage("{\"n\":1}"), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConnectionConnected));
  for (int i = 10; i < 15; ++i) ASSERT_EQ(SendChunk(session, i), convsdk::kSuccess);

  ASSERT_TRUE(Eventually([&] {
        return service.UplinkAudio().size() >= 15 * kChunk;
      }));
  // The wait above ends as soon as enough bytes are there; equality then shows that none of them
  // was doubled or out of place.
  EXPECT_EQ(service.UplinkAudio(), Chunks(0, 15));
  const std::vector<std::string> texts = service.UplinkTexts();
  // Read without a wait of its own: the test relies on this text, sent before chunks 10 to 14,
  // arriving before them as well.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(ParseJson(texts[0])["payload"]["n"], 1);
  // Every ack trimmed what is kept; nothing is left once all was acknowledged.
  ASSERT_TRUE(Eventually([&] { return session->UplinkUnacknowledgedBytes() == 0; }));
}

// ---- what is kept is bounded ------------------------------------------------------

struct KeptCase {
  std::string name;
  uint64_t ack_every;
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptBoundTest : public ::testing::TestWithParam<KeptCase> {};

// The same loop serves both cases. With acks it has to get through all chunks and end with nothing
// kept; without them it has to come to a stop at the bound and still deliver every chunk that was
// accepted.
TEST_P(KeptBoundTest, AcksFreeWhatIsKeptAndWithoutThemSendingStopsAtTheBound) {
  ResumableOptions options;
  options.ack_every = GetParam().ack_every;
  ResumableService service(options, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  // 2 MiB as fast as the calls go; a full queue is retried a bounded number of times.
  constexpr int kChunks = 2 * 1024 * 1024 / kChunk;
  // kChunks is 655, the whole chunks in 2 MiB, or 2,096,000 bytes.
  int sent = 0;
  int full = 0;
  size_t most_kept = 0;
  // Without acks `sent` stops growing, so the limit on `full` is what ends the loop, after 2000
  // refusals a millisecond or more apart.
  while (sent < kChunks && full < 2000) {
    const convsdk::ConvRetCode result = SendChunk(session, sent);
    // Taken after refused sends as well, so a refused chunk that was kept all the same would push
    // the figure over the bound.
    most_kept = std::max(most_kept, session->UplinkUnacknowledgedBytes());
    if (result == convsdk::kSuccess) {
      ++sent;
      continue;
    }
    // A full queue is the one failure to retry; another code ends the test at once.
    ASSERT_EQ(result, convsdk::kSendQueueFull);
    ++full;
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_LE(most_kept, convsdk::kMaxUnacknowledgedBytes);
  if (options.ack_every > 0) {
    EXPECT_EQ(sent, kChunks);
    ASSERT_TRUE(Eventually([&] {
          return session->UplinkUnacknowledgedBytes() == 0;
        }));
  } else {
    // Nothing is ever released here, so exactly the whole chunks that fit under the bound are
    // accepted, no fewer.
    EXPECT_EQ(static_cast<size_t>(sent), convsdk::kMaxUnacknowledgedBytes / kChunk);
  }
  ASSERT_TRUE(Eventually([&] { return service.UplinkAudio().size() >= sent * kChunk; }));
  // `sent` counts accepted chunks only, so a chunk refused and tried again must appear once in the
  // stream.
  EXPECT_EQ(service.UplinkAudio(), Chunks(0, sent));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptBoundTest,
                         ::testing::Values(KeptCase{"PeerAcks", 1}, KeptCase{"PeerNeverAcks", 0}),
                         [](const ::testing::TestParamInfo<KeptCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(ResumeTest, InTheGapSendsPastTheBoundAreRefusedAndTheRestArrivesAfterTheResume) {
  ResumableService service({}, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendChunk(session, i), convsdk::kSuccess);
  // Starts the gap with nothing kept, so what is counted later is only the cut request and the
  // chunks sent from here on.
  ASSERT_TRUE(Eventually([&] { return session->UplinkUnacknowledgedBytes() == 0; }));
  peer.SetRefusal(503);  // the gap lasts until the test says so
  Cut(session);
  // Chunks 0 to 2 are already with the service, so numbering goes on from 3. The loop that follows
  // gives up at 1000, which would mean that nothing limits sending.
  int sent = 3;
  while (sent < 1000 && SendChunk(session, sent) == convsdk::kSuccess) ++sent;
  EXPECT_LT(sent, 1000);
  // The cut request is kept too: it went before the loss was noticed.
  EXPECT_LE(session->UplinkUnacknowledgedBytes(), convsdk::kMaxUnacknowledgedBytes);
  // Together with the check above: what is kept is within the bound, and one more chunk would have
  // exceeded it. Sends are refused because there is no room, not earlier.
  EXPECT_GT(session->UplinkUnacknowledgedBytes() + kChunk, convsdk::kMaxUnacknowledgedBytes);
  EXPECT_EQ(SendChunk(session, sent), convsdk::kSendQueueFull);
  // Shows that the whole filling took place in the gap, with no resume in between to free
  // anything.
  EXPECT_EQ(session.recorder.Count(ConvEvent::kConnectionConnected), 0);

  peer.SetRefusal(0);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConnectionConnected));
  ASSERT_TRUE(Eventually([&] {
        return service.UplinkAudio().size() >= static_cast<size_t>(sent) * kChunk;
      }));
  // Chunk `sent` was refused and is not part of it; those before it arrive whole, including the
  // three from before the cut.
  EXPECT_EQ(service.UplinkAudio(), Chunks(0, sent));
}

// ---- resumes that fail ----------------------------------------------------------

struct FailureCase {
  // One way for a resume to fail. The other members keep the values of a resume that would work,
  // so each case has a single cause.
  std::string name;
  bool refuse_resume;
  int window_ms;
  int refusal;              // HTTP status for upgrades after the cut
  bool stop_offering;       // the peer no longer takes the subprotocol
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ResumeFailureTest : public ::testing::TestWithParam<FailureCase> {};

// However the resume fails, the application sees the same: one disconnected event, one failed
// event with the SDK's own code, and no connected event in between.
TEST_P(ResumeFailureTest, EndsWithCode2004AfterTheDisconnectedEvent) {
  const FailureCase& c = GetParam();
  ResumableOptions options;
  options.refuse_resume = c.refuse_resume;
  options.window_ms = c.window_ms;
  ResumableService service(options, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  // Verbose, so that the search for the token at the end covers as many log lines as possible.
  ASSERT_EQ(session->Connect(
                InitParams(peer.Url(), Fields({{"log_level", "verbose"}})).c_str()),
            convsdk::kSuccess);
  peer.SetRefusal(c.refusal);
  // The peer then accepts the connection without version 2, and a version 1 connection cannot
  // carry a resume.
  if (c.stop_offering) peer.SetSubprotocol("");
  Cut(session);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationFailed));
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                                ConvEvent::kConnectionDisconnected,
                                ConvEvent::kConversationFailed}));
  const Json::Value failed = ParseJson(session.recorder.Events().back().response);
  EXPECT_EQ(failed["code"], convsdk::kSdkNotResumed);
  EXPECT_EQ(failed["origin"], "sdk");
  EXPECT_EQ(failed["task_id"], "T1");
  EXPECT_EQ(session->SendAudioData(reinterpret_cast<const uint8_t*>("ab"), 2,
                                   convsdk::kEncoderNone, 0),
            convsdk::kNotConnected);
  // The conversation is already over after the failed event. In the gap, while attempts are still
  // being made, Disconnect returns kSuccess instead.
  EXPECT_EQ(session->Disconnect(), convsdk::kNotConnected);
  // The token is a secret: never in a log line.
  for (const auto& line : session.recorder.Logs()) {
    EXPECT_EQ(line.second.find(kResumeToken), std::string::npos) << line.second;
  }
}

// In the second case refused upgrades outlast a window of 300 ms. The other two leave 5000 ms, so
// there it is the answer to an attempt that ends the conversation and not the clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeFailureTest,
    ::testing::Values(FailureCase{"Refused", true, 5000, 0, false},
                      FailureCase{"WindowPasses", false, 300, 503, false},
                      FailureCase{"VersionTwoNoLongerOffered", false, 5000, 0, true}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// ---- a service that breaks the protocol is not resumed ---------------------------------

struct BreakCase {
  std::string name;
  std::vector<std::string> texts;  // sent after the client's first audio
  size_t binary_bytes = 0;        // then a binary frame of this size, when not 0
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class ProtocolBreakTest : public ::testing::TestWithParam<BreakCase> {};

// The peer never drops the connection here; the client ends it on reading the bad message. It must
// not come back, unlike after a plain loss.
TEST_P(ProtocolBreakTest, EndsWithCode2003AndNoResume) {
  const BreakCase c = GetParam();
  ResumableOptions options;
  options.ack_every = 0;  // only the scripted acks
  // Sends straight on the connection, past the service's counting, so that it can say things a
  // correct service would not. It sends no dialog state either, which is why the expected events
  // go from started directly to disconnected.
  ResumableService service(options, [c](ResumableService&, PeerConnection& connection,
                                        const PeerMessage& message) {
    if (!message.binary) return;
    for (const std::string& text : c.texts) connection.SendText(text);
    if (c.binary_bytes > 0) connection.SendBinary(std::string(c.binary_bytes, 'x'));
  });
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  // Sets the positions the cases are measured against: 3200 bytes of audio and no counted text,
  // since the start message does not count.
  ASSERT_EQ(SendChunk(session, 0), convsdk::kSuccess);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationFailed));
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted,
                                ConvEvent::kConnectionDisconnected,
                                ConvEvent::kConversationFailed}));
  EXPECT_EQ(FailureCode(session.recorder.Events().back()), convsdk::kSdkProtocolBroken);
  EXPECT_EQ(peer.Accepted(), 1) << "a broken protocol is not resumed";
}

// Each case goes just over one limit. 3201 is one byte more than was sent, and 64 * 1024 + 1 is
// one byte more than the largest binary frame. The third case needs a valid ack first, so that the
// second one falls below it.
const BreakCase kBreaks[] = {
    {"AudioAboveWhatWasSent", {"{\"type\":\"ack\",\"text\":0,\"audio\":3201}"}},
    {"TextAboveWhatWasSent", {"{\"type\":\"ack\",\"text\":1,\"audio\":0}"}},
    {"BelowAnEarlierOne",
     {"{\"type\":\"ack\",\"text\":0,\"audio\":3200}",
      "{\"type\":\"ack\",\"text\":0,\"audio\":100}"}},
    {"ResumedWithoutAResume", {"{\"type\":\"resumed\",\"text\":0,\"audio\":0}"}},
    {"BinaryFrameTooLarge", {}, 64 * 1024 + 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolBreakTest, ::testing::ValuesIn(kBreaks),
                         [](const ::testing::TestParamInfo<BreakCase>& param_info) {
                           return param_info.param.name;
                         });

// ---- reconnect attempts -----------------------------------------------------------

struct BackoffCase {
  std::string name;
  int window_ms;
  int least_attempts;
  int most_attempts;
};

void PrintTo(const BackoffCase& c, std::ostream* out) { *out << c.name; }

class BackoffTest : public ::testing::TestWithParam<BackoffCase> {};

// The first attempt goes at once (so even a window shorter than the first
// wait gets one); later ones wait 50-100 ms, then twice that, and so on.
TEST_P(BackoffTest, TheFirstAttemptIsImmediateAndLaterOnesAreSpaced) {
  const BackoffCase& c = GetParam();
  ResumableOptions options;
  options.window_ms = c.window_ms;
  ResumableService service(options, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  peer.SetRefusal(503);
  Cut(session);
  ASSERT_TRUE(session.recorder.WaitForType(ConvEvent::kConversationFailed));
  // The peer also counts the first connection, the one that was cut, so it is taken off.
  const int attempts = peer.Accepted() - 1;
  EXPECT_GE(attempts, c.least_attempts);
  EXPECT_LE(attempts, c.most_attempts);
  // Every attempt must ask for version 2 again, as the first connection did.
  for (const std::string& offered : peer.OfferedSubprotocols()) EXPECT_EQ(offered, "zorvik.v2");
}

// 40 ms is less than the shortest first wait of 50, so only the immediate attempt fits. In 1500 ms
// the shortest waits give attempts at about 0, 50, 150, 350 and 750, the longest at 0, 100, 300
// and 700. That makes four or five, and the limits of 3 and 6 leave one to spare on either side.
INSTANTIATE_TEST_SUITE_P(Cases, BackoffTest,
                         ::testing::Values(BackoffCase{"WindowShorterThanTheFirstWait", 40, 1, 1},
                                           BackoffCase{"LongerWindow", 1500, 3, 6}),
                         [](const ::testing::TestParamInfo<BackoffCase>& param_info) {
                           return param_info.param.name;
                         });

// ---- the application's calls in the gap ---------------------------------------------

TEST(ResumeTest, DisconnectInTheGapReturnsAndEndsTheAttempts) {
  ResumableService service({}, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  peer.SetRefusal(503);
  Cut(session);
  // The first connection and two refused attempts, so Disconnect arrives while the client is well
  // into its retries.
  ASSERT_TRUE(Eventually([&] { return peer.Accepted() >= 3; }));
  EXPECT_EQ(session->Disconnect(), convsdk::kSuccess);
  const int attempts = peer.Accepted();
  // From here on an attempt would succeed, so one that was still pending could not go unnoticed.
  peer.SetRefusal(0);
  std::this_thread::sleep_for(milliseconds(800));  // longer than the next wait would be
  EXPECT_EQ(peer.Accepted(), attempts);
  // Disconnect in the gap adds no event: the loss was already reported, and neither a failure nor
  // a connection follows.
  EXPECT_EQ(session.recorder.Types().back(), ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(session->SendAudioData(reinterpret_cast<const uint8_t*>("ab"), 2,
                                   convsdk::kEncoderNone, 0),
            convsdk::kNotConnected);
}

// The parameter is what SetRefusal gets, that is, how upgrades fail after the cut.
class DestroyWhileReconnectingTest : public ::testing::TestWithParam<int> {};

TEST_P(DestroyWhileReconnectingTest, EndsTheAttemptsAndNoCallbackFollows) {
  ResumableService service({}, CutOnRequest());
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(InitParams(peer.Url()).c_str()), convsdk::kSuccess);
  peer.SetRefusal(GetParam());
  Cut(session);
  ASSERT_TRUE(Eventually([&] { return peer.Accepted() >= 2; }));
  // Called here and not left to the destructor, so that the peer and the recorder can still be
  // watched afterwards.
  session.Destroy();
  // Read only after Destroy has returned; an attempt made before that is allowed.
  const int attempts = peer.Accepted();
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(peer.Accepted(), attempts);
  EXPECT_EQ(session.recorder.calls_after_destroy.load(), 0);
}

// With 503 each attempt ends quickly and the client is mostly waiting for the next one. In the
// other case an upgrade gets no answer, so the teardown has to end an attempt that would not
// finish by itself.
INSTANTIATE_TEST_SUITE_P(Cases, DestroyWhileReconnectingTest,
                         ::testing::Values(503, kRefuseSilently),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param == kRefuseSilently ? std::string("UpgradeHangs")
                                                                : std::string("Refused");
                         });

TEST(ResumeTest, ASpeechActionInTheGapIsAnsweredAfterTheResume) {
  ResumableOptions options;
  options.resume_delay = milliseconds(300);
  ResumableService service(options, [](ResumableService& resumable, PeerConnection& connection,
                                       const PeerMessage& message) {
    const Json::Value root = message.Json();
    if (message.Type() == "start") {
      // State 0 is not listening, so the later change to state 1 can come only from the speech
      // action.
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 0}}), ""));
    } else if (IsCutRequest(message)) {
      resumable.Detach();
      connection.Drop();
    } else if (message.Type() == "action" && root["action"] == "start_speech") {
      // The state goes out before the result, and the check at the end depends on that order.
      resumable.Send(connection, Event("dialog_state", Fields({{"state", 1}})));
      resumable.Send(connection,
                   Event("action_result", Fields({{"request_id", root["request_id"]},
                                                  {"action", "start_speech"},
                                                  {"result", "accept"}})));
    }
  });
  TestPeer peer(Peer(), service.Script());
  Session session;
  ASSERT_EQ(session->Connect(
                InitParams(peer.Url(), Fields({{"mode", "push_to_talk"}})).c_str()),
            convsdk::kSuccess);
  Cut(session);
  // Made while there is no connection. The action is kept, delivered after the resume, and the
  // call blocks until its result is back, so kSuccess here means that the service accepted it.
  EXPECT_EQ(session->SetAction(convsdk::kStartHumanSpeech, nullptr, 0), convsdk::kSuccess);
  // It returned after the listening that came before its answer.
  EXPECT_THAT(session.recorder.Types(),
              ElementsAreArray({ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                                ConvEvent::kConnectionDisconnected,
                                ConvEvent::kConnectionConnected,
                                ConvEvent::kDialogStateChanged}));
  // The events are read without waiting, so the listening state must have been delivered by the
  // time SetAction returned.
  EXPECT_EQ(session.recorder.Events().back().state, convsdk::kDialogListening);
}

}  // namespace
}  // namespace convsdk_test
