// The dialog state machine, driven with a fake connection and a fake clock.
#include "dialog/session.h"
#include "session_clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "answer/look_ahead.h"
#include "dialog/ids.h"
#include "test_images.h"
#include "test_pcm.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using zorvik_test::Silence;
using zorvik_test::Tone;

// Records what the session sends; answers MakeAnswer with fixed chunks.
class FakeHost : public SessionHost {
 public:
  struct Sent {
    bool binary = false;
    Json::Value event;  // text frames
    std::string bytes;  // binary frames
  };

  void SendText(std::string text) override {
    EXPECT_FALSE(finished_) << "sent after Finish: " << text;
    Sent s;
    EXPECT_TRUE(ParseJsonObject(text, &s.event)) << text;
    sent_.push_back(s);
  }
  void SendBinary(std::string bytes) override {
    EXPECT_FALSE(finished_) << "binary sent after Finish";
    Sent s;
    s.binary = true;
    s.bytes = std::move(bytes);
    sent_.push_back(s);
  }
  void Finish(int ws_code) override {
    EXPECT_FALSE(finished_);
    finished_ = true;
    close_code_ = ws_code;
  }
  void MakeAnswer(uint64_t ticket, const TurnFacts& facts,
                  const DownstreamAudio& audio) override {
    tickets_.push_back(ticket);
    unsigned looked_now = 0;
    answers_.push_back(ComposeAnswerText(facts, nullptr, &looked_now));
    looked_now_.push_back(looked_now);
    facts_.push_back(facts);
    audio_ = audio;
  }
  void Log(const std::string& line) override { log_.push_back(line); }
  bool InputWaiting() override { return input_waiting_; }
  // The test hands the results to Session::OnLooked, as the strand would.
  std::shared_ptr<LookAhead::Lane> LookAheadLane() override {
    if (look_ahead_ == nullptr) return nullptr;
    return look_ahead_->OpenLane([this](LookedPicture looked) { looked_.push_back(looked); });
  }
  bool Recording() const override { return true; }
  void Record(const Json::Value& line) override { record_.push_back(line); }

  // Event types (and "bin" for audio) sent since the last call.
  std::vector<std::string> TakeTypes() {
    std::vector<std::string> out;
    for (size_t i = taken_; i < sent_.size(); ++i) {
      out.push_back(sent_[i].binary ? "bin" : sent_[i].event["type"].asString());
    }
    taken_ = sent_.size();
    return out;
  }
  const Json::Value& Last(const std::string& type) const {
    for (size_t i = sent_.size(); i-- > 0;) {
      if (!sent_[i].binary && sent_[i].event["type"].asString() == type) return sent_[i].event;
    }
    static const Json::Value kNone;
    return kNone;
  }
  int CountLog(const std::string& part) const {
    int n = 0;
    for (const std::string& line : log_) n += line.find(part) != std::string::npos;
    return n;
  }

  std::vector<Sent> sent_;
  size_t taken_ = 0;
  bool finished_ = false;
  bool input_waiting_ = false;
  int close_code_ = 0;
  std::vector<uint64_t> tickets_;
  std::vector<std::string> answers_;
  std::vector<TurnFacts> facts_;
  std::vector<unsigned> looked_now_;  // by each answer itself
  LookAhead* look_ahead_ = nullptr;
  std::vector<LookedPicture> looked_;
  DownstreamAudio audio_;
  std::vector<std::string> log_;
  std::vector<Json::Value> record_;
};

std::vector<WireChunk> FixedChunks(int count, int ms = 100, size_t bytes = 1000) {
  std::vector<WireChunk> chunks;
  for (int i = 0; i < count; ++i) {
    WireChunk chunk;
    chunk.bytes = std::string(bytes, static_cast<char>('a' + i % 26));
    chunk.duration_us = ms * 1000LL;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : session_(Config(), &host_) { session_.OnOpen(now_); }

  static SessionConfig Config() {
    SessionConfig config;
    config.no_speech_timeout_ms = 8000;
    config.max_turn_ms = 30000;
    config.player_stop_wait_ms = 2000;
    config.idle_timeout_ms = 60000;
    config.start_timeout_ms = 5000;
    config.pace_lead_ms = 300;
    return config;
  }

  void Start(const std::string& mode, const std::string& extra_down = "",
             const std::string& up_format = "pcm") {
    session_.OnText(R"({"type":"start","protocol":1,"params":{"mode":")" + mode +
                        R"(","task_id":"T1","upstream":{"audio_format":")" + up_format +
                        R"("},"downstream":{"audio_format":"pcm","sample_rate":16000,)"
                        R"("intermediate_text":"transcript,dialog")" + extra_down + "}}}",
                    now_);
  }
  void Text(const std::string& text) { session_.OnText(text, now_); }
  void Action(const std::string& id, const std::string& name) {
    Text(R"({"type":"action","request_id":")" + id + R"(","action":")" + name + "\"}");
  }
  // Streams PCM in the demo's 3200-byte chunks, 100 ms apart.
  void Stream(const std::string& pcm) {
    for (size_t at = 0; at < pcm.size(); at += 3200) {
      const size_t n = std::min<size_t>(3200, pcm.size() - at);
      session_.OnBinary(reinterpret_cast<const uint8_t*>(pcm.data() + at), n, now_);
      Advance(100);
    }
  }
  // Moves the clock, running every deadline on the way.
  void Advance(int ms) { AdvanceSession(session_, &now_, milliseconds(ms)); }
  void Answer(std::vector<WireChunk> chunks) {
    ASSERT_FALSE(host_.tickets_.empty());
    session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(),
                          AnswerPart::Whole(host_.answers_.back(), std::move(chunks)), now_);
  }
  std::string Sentence() { return Silence(300) + Tone(1000, 8000) + Silence(900); }

  TimePoint now_ = Clock::now();
  FakeHost host_;
  Session session_;
};

using Types = std::vector<std::string>;

TEST_F(SessionTest, FullDuplexTurnInOrderWithIdsOnEveryEvent) {
  Start("full_duplex");
  EXPECT_EQ(host_.TakeTypes(), (Types{"started", "dialog_state"}));
  EXPECT_EQ(host_.Last("started")["round_id"], "");
  EXPECT_EQ(host_.Last("dialog_state")["state"], 1);
  const std::string round1 = host_.Last("dialog_state")["round_id"].asString();
  EXPECT_EQ(round1.size(), 36u);

  Stream(Sentence());
  EXPECT_EQ(host_.TakeTypes(),
            (Types{"speech_started", "speech_ended", "dialog_state", "transcript"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], static_cast<int>(DialogState::kThinking));
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I do not see anything.");
  EXPECT_EQ(host_.audio_.codec, AudioCodec::kPcm);

  Answer(FixedChunks(10));
  Advance(2000);
  Types want = {"dialog_state", "output_started"};
  want.insert(want.end(), 10, "bin");
  want.push_back("responding_text");
  want.push_back("output_completed");
  EXPECT_EQ(host_.TakeTypes(), want);
  EXPECT_EQ(host_.Last("output_completed")["bytes"], 10000);
  EXPECT_FALSE(host_.Last("output_completed").isMember("cut"));
  EXPECT_EQ(host_.Last("responding_text")["text"], "I do not see anything.");
  EXPECT_EQ(host_.Last("output_started")["sample_rate"], 16000);

  // Listening again only once the player stopped, with a new round id.
  Action("p1", "player_stopped");
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], 1);
  const std::string round2 = host_.Last("dialog_state")["round_id"].asString();
  EXPECT_NE(round2, round1);

  for (size_t i = 0; i < host_.sent_.size(); ++i) {
    const FakeHost::Sent& s = host_.sent_[i];
    if (s.binary) continue;
    EXPECT_EQ(s.event["task_id"], "T1");
    EXPECT_EQ(s.event["dialog_id"].asString().size(), 36u);
    const std::string type = s.event["type"].asString();
    const bool last = i + 1 == host_.sent_.size();
    if (type != "started") {
      EXPECT_EQ(s.event["round_id"], last ? round2 : round1) << type;
    }
  }
  EXPECT_FALSE(host_.finished_);
}

TEST_F(SessionTest, DeclaredFormatThatDoesNotDecodeIsEndpointedAsPcmWithOneWarning) {
  // The demo's defaults: raw-opus declared, 16 kHz PCM sent.
  Start("full_duplex", "", "raw-opus");
  host_.TakeTypes();
  Stream(Sentence());
  EXPECT_EQ(host_.TakeTypes(),
            (Types{"speech_started", "speech_ended", "dialog_state", "transcript"}));
  Answer(FixedChunks(2));
  Advance(500);
  Action("p", "player_stopped");
  Stream(Sentence());
  EXPECT_EQ(host_.CountLog("does not decode as 'raw-opus'"), 1);
  EXPECT_EQ(host_.answers_.size(), 2u);
}

TEST_F(SessionTest, PushToTalkTurnAndRefusedActions) {
  Start("push2talk");
  EXPECT_EQ(host_.TakeTypes(), (Types{"started", "dialog_state"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], 0);
  EXPECT_EQ(host_.Last("dialog_state")["round_id"], "");

  // Audio while idle is dropped silently; stop while idle is refused.
  Stream(Tone(500, 8000));
  Action("1", "stop_speech");
  EXPECT_EQ(host_.TakeTypes(), (Types{"action_result"}));
  EXPECT_EQ(host_.Last("action_result")["result"], "refuse");
  EXPECT_EQ(host_.Last("action_result")["request_id"], "1");
  EXPECT_EQ(host_.Last("action_result")["action"], "stop_speech");

  // Listening comes before the accept.
  Action("2", "start_speech");
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "action_result"}));
  EXPECT_EQ(host_.Last("action_result")["result"], "accept");
  const std::string round = host_.Last("dialog_state")["round_id"].asString();
  EXPECT_EQ(round.size(), 36u);
  EXPECT_EQ(host_.Last("action_result")["round_id"], round);

  Action("3", "start_speech");
  EXPECT_EQ(host_.TakeTypes(), (Types{"action_result"}));
  EXPECT_EQ(host_.Last("action_result")["result"], "refuse");

  // Trailing silence does not end a push-to-talk turn; the stop does.
  Stream(Sentence() + Silence(2000));
  EXPECT_EQ(host_.TakeTypes(), (Types{"speech_started"}));
  // Nor does time without audio.
  Advance(5000);
  EXPECT_TRUE(host_.TakeTypes().empty());
  Action("4", "stop_speech");
  EXPECT_EQ(host_.TakeTypes(),
            (Types{"speech_ended", "dialog_state", "action_result", "transcript"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], static_cast<int>(DialogState::kThinking));
  EXPECT_EQ(host_.Last("action_result")["result"], "accept");

  Answer(FixedChunks(3));
  Advance(1000);
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "output_started", "bin", "bin", "bin",
                                      "responding_text", "output_completed", "dialog_state"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], 0);
  EXPECT_EQ(host_.Last("dialog_state")["round_id"], round);

  // The next turn gets a new round.
  Action("5", "start_speech");
  EXPECT_NE(host_.Last("dialog_state")["round_id"], round);
}

TEST_F(SessionTest, PushToTalkStopWithoutSpeechAnswersThatItHeardNothing) {
  Start("push_to_talk");
  Action("1", "start_speech");
  host_.TakeTypes();
  Stream(Silence(1000));
  Action("2", "stop_speech");
  // No speech_started was sent, so no speech_ended either.
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "action_result", "transcript"}));
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I did not hear you say anything.");
}

TEST_F(SessionTest, FullDuplexRefusesSpeechActionsAndUnknownOnes) {
  Start("full_duplex");
  host_.TakeTypes();
  for (const char* name : {"start_speech", "stop_speech", "dance"}) {
    Action(name, name);
    EXPECT_EQ(host_.TakeTypes(), (Types{"action_result"})) << name;
    EXPECT_EQ(host_.Last("action_result")["result"], "refuse");
    EXPECT_FALSE(host_.Last("action_result")["message"].asString().empty());
  }
  // An unknown action without a request id is ignored; player reports are not answered.
  Text(R"({"type":"action","action":"dance"})");
  Action("p", "player_started");
  Text(R"({"type":"something_new","x":1})");
  EXPECT_TRUE(host_.TakeTypes().empty());
  EXPECT_EQ(session_.phase(), Session::Phase::kListening);
}

TEST_F(SessionTest, NoSpeechEndsTheTurnAfterTheBoundedWait) {
  Start("full_duplex");
  host_.TakeTypes();
  Stream(Silence(7000));
  EXPECT_TRUE(host_.TakeTypes().empty());
  Advance(1100);
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "transcript"}));
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I did not hear you say anything.");
}

TEST_F(SessionTest, SpeechThatNeverEndsIsCutAtTheTurnLimit) {
  Start("full_duplex");
  host_.TakeTypes();
  Stream(Tone(29000, 8000));
  EXPECT_EQ(host_.TakeTypes(), (Types{"speech_started"}));
  Stream(Tone(1100, 8000));
  EXPECT_EQ(host_.TakeTypes(), (Types{"speech_ended", "dialog_state", "transcript"}));
}

// A muted microphone or a file at its end sends no silence to hear: in full
// duplex the sentence also ends once no audio came for the gap window, which
// is longer than the silence window: a late or jittery stream is no silence.
TEST_F(SessionTest, SpeechEndsWhenNoAudioArrivesForTheGapWindow) {
  Start("full_duplex");
  host_.TakeTypes();
  Stream(Silence(300) + Tone(1000, 8000));  // the last frame is voiced, then nothing
  EXPECT_EQ(host_.TakeTypes(), (Types{"speech_started"}));
  // Stream let 100 ms pass after the last frame; the gap window is 2000 ms.
  Advance(1800);  // far past the 700 ms silence window
  EXPECT_TRUE(host_.TakeTypes().empty());
  Stream(Tone(100, 8000));  // audio again in time keeps the sentence open
  Advance(1800);
  EXPECT_TRUE(host_.TakeTypes().empty());
  Advance(200);
  EXPECT_EQ(host_.TakeTypes(), (Types{"speech_ended", "dialog_state", "transcript"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], static_cast<int>(DialogState::kThinking));
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I do not see anything.");
  EXPECT_EQ(host_.CountLog("no audio for 2.0 s after speech"), 1);
}

// When the service runs behind, frames wait unread while the clock runs:
// neither end-of-audio rule may end the turn while client input waits, and
// each still does once nothing waits.
class GapRuleTest : public SessionTest,
                    public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(GapRuleTest, WaitsWhileClientInputIsWaiting) {
  const auto [speech, log] = GetParam();
  Start("full_duplex");
  Stream(speech ? Silence(300) + Tone(1000, 8000) : Silence(7000));
  host_.input_waiting_ = true;
  Advance(5000);  // both rules are long due
  EXPECT_EQ(session_.phase(), Session::Phase::kListening);
  EXPECT_TRUE(host_.answers_.empty());
  host_.input_waiting_ = false;
  Advance(100);
  EXPECT_EQ(session_.phase(), Session::Phase::kThinking);
  EXPECT_EQ(host_.CountLog(log), 1);
}

INSTANTIATE_TEST_SUITE_P(Rules, GapRuleTest,
                         ::testing::Values(std::make_tuple(false, "no speech heard in"),
                                           std::make_tuple(true,
                                                           "no audio for 2.0 s after speech")));

// An answer made a sentence at a time: the first part starts the output and
// its frames go out at once; output_completed waits for the last part. The
// record's stages are in order and show the silence window as the gap from
// the last voiced audio to the turn's end.
TEST_F(SessionTest, AnswerInPartsAndTheStagesOfItsTurn) {
  Start("full_duplex");
  host_.TakeTypes();
  Stream(Sentence());
  ASSERT_EQ(session_.phase(), Session::Phase::kThinking);
  const TimePoint text_ready = now_ + milliseconds(3);
  const TimePoint encoded = now_ + milliseconds(5);
  now_ = now_ + milliseconds(6);
  host_.TakeTypes();

  AnswerPart first;
  first.text = "One. Two.";
  first.chunks = FixedChunks(2);
  first.last = false;
  first.text_ready = text_ready;
  first.first_encoded = encoded;
  session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(first), now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "output_started", "bin", "bin"}));
  Advance(3000);  // sent all it has: it waits for the rest, however long
  EXPECT_TRUE(host_.TakeTypes().empty());
  EXPECT_EQ(session_.phase(), Session::Phase::kResponding);

  AnswerPart second;
  second.chunks = FixedChunks(1);
  session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(second), now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"bin", "responding_text", "output_completed"}));
  EXPECT_EQ(host_.Last("responding_text")["text"], "One. Two.");
  EXPECT_EQ(host_.Last("output_completed")["bytes"], 3000);

  ASSERT_FALSE(host_.record_.empty());
  const Json::Value& answer = host_.record_.back();
  ASSERT_EQ(answer["event"], "answer");
  EXPECT_EQ(answer["chunks"].asInt(), 3);
  const Json::Value& stages = answer["stages"];
  EXPECT_EQ(stages["turn_ended_by"], "silence");
  EXPECT_FALSE(stages.isMember("transcript_us"));  // no decoder in this session
  const char* kOrder[] = {"speech_end_us", "turn_end_us", "text_us", "first_encoded_us",
                          "first_sent_us"};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    ASSERT_TRUE(stages[kOrder[i]].isInt64()) << kOrder[i];
    if (i > 0) {
      EXPECT_LE(stages[kOrder[i - 1]].asInt64(), stages[kOrder[i]].asInt64()) << kOrder[i];
    }
  }
  EXPECT_EQ(stages["turn_end_us"].asInt64() - stages["speech_end_us"].asInt64(), 700000);
}

// Asked for, the stage times go to the client once per answer, right after
// its first frame, in milliseconds after the end of speech.
TEST_F(SessionTest, StagesAskedForFollowTheAnswersFirstFrame) {
  Text(R"({"type":"start","protocol":1,"params":{"downstream":{"audio_format":"pcm",)"
       R"("sample_rate":16000,"intermediate_text":"stages"}}})");
  Stream(Sentence());
  ASSERT_EQ(session_.phase(), Session::Phase::kThinking);
  AnswerPart first;
  first.text = "One.";
  first.chunks = FixedChunks(2);
  first.last = false;
  first.text_ready = now_ + milliseconds(3);
  first.first_encoded = now_ + milliseconds(5);
  now_ = now_ + milliseconds(6);
  host_.TakeTypes();
  session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(first), now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state", "output_started", "bin", "turn_stages", "bin"}));
  const Json::Value event = host_.Last("turn_stages");
  EXPECT_EQ(event["ended_by"], "silence");
  EXPECT_TRUE(event["speech_heard"].asBool());
  const Json::Value& stages = event["stages"];
  EXPECT_DOUBLE_EQ(stages["turn_end_ms"].asDouble(), 700.0);
  // The answer came after the rest of the sentence's silence was streamed.
  const double text_ms = stages["text_ms"].asDouble();
  EXPECT_GT(text_ms, 700.0);
  EXPECT_DOUBLE_EQ(stages["first_encoded_ms"].asDouble(), text_ms + 2.0);
  EXPECT_DOUBLE_EQ(stages["first_sent_ms"].asDouble(), text_ms + 3.0);
  EXPECT_FALSE(stages.isMember("transcript_ms"));  // no decoder in this session
  EXPECT_FALSE(event.isMember("text")) << "no text was asked for";

  AnswerPart second;
  second.chunks = FixedChunks(1);
  session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(second), now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"bin", "output_completed"}));
}

// A later part that fails ends the session like a first one that does.
TEST_F(SessionTest, AnswerPartThatFailsEndsTheSession) {
  Start("full_duplex");
  Stream(Sentence());
  AnswerPart first;
  first.text = "One. Two.";
  first.chunks = FixedChunks(1);
  first.last = false;
  session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(first), now_);
  host_.TakeTypes();
  session_.OnAnswerPart(host_.tickets_.back(), Status::Internal("synth broke"), AnswerPart(),
                        now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"output_completed", "failed"}));
  EXPECT_EQ(host_.Last("output_completed")["cut"], true);
  EXPECT_EQ(session_.phase(), Session::Phase::kDone);
}

// A stop, a failure or a lost connection while an answer is being sent: the
// client still learns how many answer bytes it got, and the record holds
// the answer as far as it went, marked cut.
TEST_F(SessionTest, AnswerCutShortIsCompletedWithTheBytesSentAndRecorded) {
  struct Case {
    const char* name;
    Types want;  // events after the cut
  };
  const Case cases[] = {
      {"stop", {"output_completed", "stopped"}},
      {"shutdown", {"output_completed", "failed"}},
      {"connection_lost", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Session session(Config(), &host);
    TimePoint now = now_;
    session.OnOpen(now);
    session.OnText(R"({"type":"start","params":{"mode":"push_to_talk"}})", now);
    session.OnText(R"({"type":"action","request_id":"1","action":"start_speech"})", now);
    session.OnText(R"({"type":"action","request_id":"2","action":"stop_speech"})", now);
    ASSERT_EQ(host.tickets_.size(), 1u);
    session.OnAnswerPart(host.tickets_[0], Status::Ok(),
                         AnswerPart::Whole(host.answers_[0], FixedChunks(20, 100, 500)), now);
    now += milliseconds(450);
    session.OnTimer(now);
    ASSERT_EQ(session.phase(), Session::Phase::kResponding);
    std::string sent;
    size_t chunks = 0;
    for (const FakeHost::Sent& s : host.sent_) {
      if (!s.binary) continue;
      sent += s.bytes;
      ++chunks;
    }
    EXPECT_EQ(chunks, 8u);  // due at 0..700 ms with 300 ms lead
    host.TakeTypes();

    if (std::string(c.name) == "stop") {
      session.OnText(R"({"type":"stop"})", now);
    } else if (std::string(c.name) == "shutdown") {
      session.Fail(kFailShuttingDown, "the service is shutting down", kCloseGoingAway);
    } else {
      session.OnConnectionLost();
    }
    EXPECT_EQ(host.TakeTypes(), c.want);
    if (!c.want.empty()) {
      const Json::Value& completed = host.Last("output_completed");
      EXPECT_EQ(completed["bytes"].asUInt64(), sent.size());
      EXPECT_EQ(completed["cut"], true);
      EXPECT_EQ(completed["round_id"], session.round_id());
    }
    const Json::Value* answer = nullptr;
    for (const Json::Value& line : host.record_) {
      if (line["event"] == "answer") answer = &line;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ((*answer)["cut"], true);
    EXPECT_EQ((*answer)["bytes"].asUInt64(), sent.size());
    EXPECT_EQ((*answer)["chunks"].asUInt64(), chunks);
    EXPECT_EQ((*answer)["sha256"], Sha256Hex(sent));
    // Nothing more is sent, however long the clock runs.
    now += milliseconds(5000);
    session.OnTimer(now);
    EXPECT_TRUE(host.TakeTypes().empty());
    EXPECT_FALSE(session.NextDeadline().has_value());
  }
}

// Ids, formats and other client text reach the log only as printable ASCII:
// a client can neither forge log lines nor send escapes to a terminal.
TEST_F(SessionTest, ClientTextInLogLinesIsEscaped) {
  const std::string long_id(120, '\x7f');
  const std::string starts[] = {
      R"({"type":"start","params":{"task_id":"T\nI session 9: forged","dialog_id":"\u001b[31mred"}})",
      R"({"type":"start","params":{"task_id":"caf\u00e9","dialog_id":")" + long_id + R"("}})",
      R"({"type":"start","params":{"upstream":{"audio_format":"pcm\u0007"}}})",
      R"({"type":"start","params":{"mode":"x\r\nI forged"}})",
      R"({"type":"start","params":{"downstream":{"audio_format":"op\nus"}}})",
  };
  for (const std::string& start : starts) {
    SCOPED_TRACE(start);
    FakeHost host;
    Session session(Config(), &host);
    session.OnOpen(now_);
    session.OnText(start, now_);
    session.OnText(R"({"type":"action","request_id":"1","action":"sing\nI forged"})", now_);
    session.OnText(R"({"type":"new\u001b[2J","x":1})", now_);
    ASSERT_FALSE(host.log_.empty());
    for (const std::string& line : host.log_) {
      for (char ch : line) {
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << static_cast<int>(ch) << " in " << line;
      }
    }
  }
}

// A client repeating a refused action gets every answer; the log gets a
// few lines, then one per interval that counts what it left out.
TEST_F(SessionTest, RepeatedRefusalsAreAnsweredEveryTimeAndLoggedAFewTimes) {
  Start("push_to_talk");
  host_.TakeTypes();
  for (int i = 0; i < 1000; ++i) Action(std::to_string(i), "stop_speech");
  const Types types = host_.TakeTypes();
  EXPECT_EQ(types, Types(1000, "action_result"));
  EXPECT_EQ(host_.CountLog("refused stop_speech"), LogThrottle::kBurst);
  Advance(5000);
  Action("x", "stop_speech");
  EXPECT_EQ(host_.CountLog("refused stop_speech"), LogThrottle::kBurst);
  Advance(static_cast<int>(std::chrono::milliseconds(LogThrottle::kInterval).count()));
  Action("y", "stop_speech");
  EXPECT_EQ(host_.CountLog("refused stop_speech"), LogThrottle::kBurst + 1);
  EXPECT_EQ(host_.CountLog(std::to_string(1000 - LogThrottle::kBurst + 1) + " more like it"), 1);
}

TEST_F(SessionTest, WithoutPlayerStoppedListensAgainAfterTheWait) {
  Start("full_duplex");
  Stream(Sentence());
  Answer(FixedChunks(1));
  host_.TakeTypes();
  Advance(1900);
  EXPECT_TRUE(host_.TakeTypes().empty());
  Advance(200);
  EXPECT_EQ(host_.TakeTypes(), (Types{"dialog_state"}));
  EXPECT_EQ(host_.Last("dialog_state")["state"], 1);
}

TEST_F(SessionTest, AnswerIsPacedInRealTime) {
  Start("full_duplex");
  Stream(Sentence());
  host_.TakeTypes();
  Answer(FixedChunks(20));  // 2 s of audio
  auto bins = [this] {
    int n = 0;
    for (const std::string& t : host_.TakeTypes()) n += t == "bin";
    return n;
  };
  EXPECT_EQ(bins(), 4);  // 300 ms lead: chunks due at 0, 100, 200 and 300 ms
  Advance(950);
  EXPECT_EQ(bins(), 9);
  Advance(1000);
  EXPECT_EQ(bins(), 7);
  EXPECT_EQ(host_.Last("output_completed")["bytes"], 20000);
}

TEST_F(SessionTest, AnswerIsPacedByTheTransmitRateLimit) {
  Start("full_duplex", R"(,"transmit_rate_limit":10000)");
  Stream(Sentence());
  host_.TakeTypes();
  Answer(FixedChunks(20, 100, 1000));  // 20000 bytes at 10000 bytes/s: 2 s
  int bins = 0;
  for (const std::string& t : host_.TakeTypes()) bins += t == "bin";
  EXPECT_EQ(bins, 1);
  Advance(1050);
  for (const std::string& t : host_.TakeTypes()) bins += t == "bin";
  EXPECT_EQ(bins, 11);
  Advance(1000);
  EXPECT_EQ(host_.Last("output_completed")["bytes"], 20000);
}

TEST_F(SessionTest, AnswerDescribesTheLastGoodFrameAndBadFramesAreNotFatal) {
  Start("full_duplex");
  Text(R"({"type":"response_data","payload":{"type":"prompt","parameters":{"biz_params":)"
       R"({"videos":[{"action":"connect","type":"voicechat_video_channel"}]}}}})");
  auto image = [](const std::string& value) {
    return R"({"type":"update_info","payload":{"type":"update_info","parameters":{"images":)"
           R"([{"height":720,"type":"base64","value":")" + value + R"(","width":480}]}}})";
  };
  Text(image(zorvik_test::Base64(zorvik_test::MakeJpeg(480, 720, 0x2040E0))));
  Text(image("garbage"));
  Text(image(zorvik_test::Base64("not a jpeg")));
  Text(R"({"type":"update_info","payload":{"parameters":{"images":[{"type":"url"}, 7]}}})");
  EXPECT_EQ(session_.phase(), Session::Phase::kListening);
  Stream(Sentence());
  ASSERT_EQ(host_.answers_.size(), 1u);
  // No recognizer here: the speech goes unrecognized and the answer says
  // what the last good frame shows.
  EXPECT_EQ(host_.facts_[0].hearing, Hearing::kNotRecognized);
  ASSERT_NE(host_.facts_[0].frame_jpeg, nullptr);
  EXPECT_EQ(host_.answers_[0], "I see a mostly blue picture.");
  EXPECT_EQ(host_.CountLog("video channel connected"), 1);
  EXPECT_EQ(host_.CountLog("bad frame"), 3);  // only the first few are logged
}

TEST_F(SessionTest, RecordHoldsTheDigestOfTheAnswerBytesAsSent) {
  Start("full_duplex");
  Stream(Sentence());
  Answer(FixedChunks(7, 100, 333));
  Advance(1000);
  std::string sent;
  for (const FakeHost::Sent& s : host_.sent_) {
    if (s.binary) sent += s.bytes;
  }
  const Json::Value* answer = nullptr;
  for (const Json::Value& line : host_.record_) {
    if (line["event"] == "answer") answer = &line;
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ((*answer)["bytes"], 7 * 333);
  EXPECT_EQ((*answer)["sha256"], Sha256Hex(sent));
  EXPECT_EQ((*answer)["round_id"], session_.round_id());
  EXPECT_EQ((*answer)["task_id"], "T1");
  EXPECT_FALSE(answer->isMember("cut"));
}

// The last record line tells the uplink's pace: every microphone frame,
// also those dropped while thinking or responding, with its arrival times.
TEST_F(SessionTest, LastRecordLineSumsEveryUplinkFrame) {
  struct Case {
    const char* name;
    const char* last_frame;  // how the session ends
    const char* last_event;
  };
  for (const Case& c : {Case{"stop", R"({"type":"stop"})", "stopped"},
                        Case{"second_start", R"({"type":"start","params":{}})", "failed"}}) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Session session(Config(), &host);
    TimePoint now = now_;
    session.OnOpen(now);
    session.OnText(R"({"type":"start","params":{"mode":"full_duplex"}})", now);
    const TimePoint first = now;
    const std::string pcm = Sentence();  // ends the sentence: later frames are dropped
    size_t frames = 0;
    for (size_t at = 0; at < pcm.size(); at += 640, ++frames) {
      const size_t n = std::min<size_t>(640, pcm.size() - at);
      session.OnBinary(reinterpret_cast<const uint8_t*>(pcm.data() + at), n, now);
      now += milliseconds(20);
    }
    const std::string extra(1000, '\0');
    session.OnBinary(reinterpret_cast<const uint8_t*>(extra.data()), extra.size(), now);
    session.OnText(c.last_frame, now);
    ASSERT_FALSE(host.record_.empty());
    const Json::Value& last = host.record_.back();
    EXPECT_EQ(last["event"], c.last_event);
    EXPECT_EQ(last["uplink"]["bytes"].asUInt64(), pcm.size() + extra.size());
    EXPECT_EQ(last["uplink"]["frames"].asUInt64(), frames + 1);
    const auto us = [](TimePoint t) {
      return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(last["uplink"]["first_us"].asInt64(), us(first));
    EXPECT_EQ(last["uplink"]["last_us"].asInt64(), us(now));
  }
}

TEST_F(SessionTest, EventsCarryTheirSendTimeOnlyWhenAsked) {
  for (const bool stamped : {false, true}) {
    SCOPED_TRACE(stamped ? "stamped" : "plain");
    SessionConfig config = Config();
    config.stamp_send_times = stamped;
    FakeHost host;
    Session session(config, &host);
    session.OnOpen(now_);
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            Clock::now().time_since_epoch()).count();
    session.OnText(R"({"type":"start","params":{"mode":"push_to_talk"}})", now_);
    session.OnText(R"({"type":"action","request_id":"1","action":"start_speech"})", now_);
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           Clock::now().time_since_epoch()).count();
    ASSERT_EQ(host.TakeTypes(), (Types{"started", "dialog_state", "dialog_state", "action_result"}));
    for (const FakeHost::Sent& sent : host.sent_) {
      EXPECT_EQ(sent.event.isMember("sent_us"), stamped) << sent.event;
      if (!stamped) continue;
      EXPECT_TRUE(sent.event["sent_us"].isInt64());
      EXPECT_GE(sent.event["sent_us"].asInt64(), before);
      EXPECT_LE(sent.event["sent_us"].asInt64(), after);
    }
    // The record stays free of times that differ from run to run.
    for (const Json::Value& line : host.record_) EXPECT_FALSE(line.isMember("sent_us"));
  }
}

TEST_F(SessionTest, StaleOrFailedAnswers) {
  Start("full_duplex");
  Stream(Sentence());
  host_.TakeTypes();
  session_.OnAnswerPart(host_.tickets_.back() + 1, Status::Ok(), AnswerPart::Whole("", FixedChunks(3)),
                        now_);
  EXPECT_TRUE(host_.TakeTypes().empty());
  session_.OnAnswerPart(host_.tickets_.back(), Status::Internal("synth broke"), AnswerPart(),
                        now_);
  EXPECT_EQ(host_.TakeTypes(), (Types{"failed"}));
  EXPECT_EQ(host_.Last("failed")["code"], kFailInternal);
  EXPECT_TRUE(host_.finished_);
}

TEST_F(SessionTest, StopIsAnsweredByStoppedAndNothingAfter) {
  Start("full_duplex");
  host_.TakeTypes();
  Text(R"({"type":"stop"})");
  EXPECT_EQ(host_.TakeTypes(), (Types{"stopped"}));
  EXPECT_TRUE(host_.finished_);
  EXPECT_EQ(host_.close_code_, kCloseNormal);
  Stream(Sentence());
  Action("1", "start_speech");
  Advance(100000);
  EXPECT_TRUE(host_.TakeTypes().empty());
  EXPECT_FALSE(session_.NextDeadline().has_value());
}

struct BadInput {
  const char* name;
  bool start_first;
  std::string frame;  // "BIN" sends a binary frame
  int code;
  int ws_code;
};

class SessionBadInputTest : public SessionTest,
                            public ::testing::WithParamInterface<BadInput> {};

TEST_P(SessionBadInputTest, FailsWithTheProtocolsCode) {
  const BadInput& in = GetParam();
  if (in.start_first) Start("full_duplex");
  host_.TakeTypes();
  if (in.frame == "BIN") {
    const std::string pcm = Silence(100);
    session_.OnBinary(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size(), now_);
  } else {
    Text(in.frame);
  }
  EXPECT_EQ(host_.TakeTypes(), (Types{"failed"}));
  EXPECT_EQ(host_.Last("failed")["code"], in.code);
  EXPECT_TRUE(host_.finished_);
  EXPECT_EQ(host_.close_code_, in.ws_code);
  Text(R"({"type":"stop"})");
  EXPECT_TRUE(host_.TakeTypes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionBadInputTest,
    ::testing::Values(
        BadInput{"not_json", false, "hello", kFailProtocol, kClosePolicy},
        BadInput{"array", false, "[1,2]", kFailProtocol, kClosePolicy},
        BadInput{"no_type", false, R"({"params":{}})", kFailProtocol, kClosePolicy},
        BadInput{"type_not_string", false, R"({"type":5})", kFailProtocol, kClosePolicy},
        BadInput{"action_first", false, R"({"type":"action","action":"start_speech"})",
                 kFailProtocol, kClosePolicy},
        BadInput{"binary_first", false, "BIN", kFailProtocol, kClosePolicy},
        BadInput{"version_2", false, R"({"type":"start","protocol":2,"params":{}})",
                 kFailVersion, kClosePolicy},
        BadInput{"params_not_object", false, R"({"type":"start","protocol":1,"params":3})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"unknown_mode", false,
                 R"({"type":"start","protocol":1,"params":{"mode":"half_duplex"}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"opus_at_44100", false,
                 R"({"type":"start","params":{"downstream":{"audio_format":"opus","sample_rate":44100}}})",
                 kFailParamsRefused, kClosePolicy},
        // A member of the wrong kind inside params refuses the parameters;
        // one of the message's own members breaks the protocol.
        BadInput{"params_member_wrong_kind", false,
                 R"({"type":"start","params":{"downstream":{"sample_rate":"24000"}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"params_id_wrong_kind", false, R"({"type":"start","params":{"task_id":12}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"message_member_wrong_kind", false,
                 R"({"type":"start","protocol":"1","params":{}})", kFailProtocol, kClosePolicy},
        // Zero or less is out of range, not a default and not a sign to drop.
        BadInput{"negative_sample_rate", false,
                 R"({"type":"start","params":{"downstream":{"sample_rate":-24000}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"negative_frame_size", false,
                 R"({"type":"start","params":{"downstream":{"audio_format":"opus","frame_size":-5}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"negative_bit_rate", false,
                 R"({"type":"start","params":{"downstream":{"audio_format":"opus","bit_rate":-1}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"zero_transmit_rate_limit", false,
                 R"({"type":"start","params":{"downstream":{"transmit_rate_limit":0}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"negative_upstream_rate", false,
                 R"({"type":"start","params":{"upstream":{"sample_rate":-16000}}})",
                 kFailParamsRefused, kClosePolicy},
        BadInput{"second_start", true, R"({"type":"start","protocol":1,"params":{}})",
                 kFailProtocol, kClosePolicy},
        BadInput{"action_not_string", true, R"({"type":"action","action":10})", kFailProtocol,
                 kClosePolicy},
        BadInput{"request_id_number", true,
                 R"({"type":"action","action":"stop_speech","request_id":4})", kFailProtocol,
                 kClosePolicy},
        BadInput{"payload_not_object", true, R"({"type":"update_info","payload":"x"})",
                 kFailProtocol, kClosePolicy},
        BadInput{"deep_nesting", true, std::string(1000, '[') + std::string(1000, ']'),
                 kFailProtocol, kClosePolicy}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

TEST_F(SessionTest, StartAndIdleTimeouts) {
  Advance(5100);
  EXPECT_EQ(host_.TakeTypes(), (Types{"failed"}));
  EXPECT_EQ(host_.Last("failed")["code"], kFailTimedOut);

  FakeHost host;
  Session session(Config(), &host);
  session.OnOpen(now_);
  session.OnText(R"({"type":"start","params":{"mode":"push_to_talk"}})", now_);
  ASSERT_EQ(host.TakeTypes(), (Types{"started", "dialog_state"}));
  // Idle push-to-talk waits on nothing but the client's silence.
  TimePoint t = now_;
  for (int i = 0; i < 100 && session.NextDeadline(); ++i) {
    t = *session.NextDeadline();
    session.OnTimer(t);
  }
  EXPECT_EQ(host.TakeTypes(), (Types{"failed"}));
  EXPECT_EQ(host.Last("failed")["code"], kFailTimedOut);
  EXPECT_EQ(t - now_, milliseconds(60000));
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// Looks run when the test says, one job at a time.
class HandRun {
 public:
  LookAhead::Executor executor() {
    return [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
  }
  size_t pending() const { return jobs_.size(); }
  size_t ran() const { return ran_; }
  void RunOne() {
    ASSERT_FALSE(jobs_.empty());
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++ran_;
    job();
  }

 private:
  std::deque<std::function<void()>> jobs_;
  size_t ran_ = 0;
};

// The session offers each new picture to the look ahead as it arrives, and
// the answer takes the facts of the last picture looked at: at once when
// they are there, after the look running at the turn's end otherwise (never
// a new one), and it looks itself only when nothing was looked at yet.
class SessionLookAheadTest : public SessionTest {
 protected:
  SessionLookAheadTest() : ahead_(1, run_.executor(), nullptr) { host_.look_ahead_ = &ahead_; }

  void Picture(uint32_t rgb) {
    Text(R"({"type":"update_info","payload":{"parameters":{"images":[{"type":"base64",)"
         R"("value":")" + zorvik_test::Base64(zorvik_test::MakeJpeg(96, 64, rgb)) + R"("}]}}})");
  }
  // Runs the next look and hands its result to the session.
  void Look() {
    const size_t before = host_.looked_.size();
    run_.RunOne();
    ASSERT_EQ(host_.looked_.size(), before + 1);
    session_.OnLooked(host_.looked_.back(), now_);
  }
  // Sends the answer of the last ticket whole and returns its record line.
  Json::Value AnswerAndRecord() {
    AnswerPart part;
    part.text = host_.answers_.back();
    part.chunks = FixedChunks(1);
    part.looked_now = host_.looked_now_.back();
    session_.OnAnswerPart(host_.tickets_.back(), Status::Ok(), std::move(part), now_);
    EXPECT_FALSE(host_.record_.empty());
    return host_.record_.empty() ? Json::Value() : host_.record_.back();
  }

  HandRun run_;
  LookAhead ahead_;
};

TEST_F(SessionLookAheadTest, FactsFoundBeforeTheTurnEndedAnswerAtOnce) {
  Start("full_duplex");
  Picture(0x2040E0);
  ASSERT_EQ(run_.pending(), 1u);
  Look();
  // The same picture again is no new picture: nothing more to look at.
  Picture(0x2040E0);
  EXPECT_EQ(run_.pending(), 0u);
  Stream(Sentence());
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I see a mostly blue picture.");
  ASSERT_TRUE(host_.facts_[0].seen_ahead.has_value());
  EXPECT_EQ(host_.looked_now_[0], 0u);  // the answer looked at nothing itself
  EXPECT_EQ(run_.pending(), 0u);
  EXPECT_EQ(run_.ran(), 1u);

  const Json::Value answer = AnswerAndRecord();
  ASSERT_EQ(answer["event"], "answer");
  const Json::Value& facts = answer["picture_facts"];
  EXPECT_EQ(facts["picture"], 1);
  EXPECT_EQ(facts["ready"], true);
  EXPECT_EQ(facts["waited"], false);
  EXPECT_FALSE(facts.isMember("looked_by_answer"));
  ASSERT_TRUE(facts["looked_us"].isInt64());
  EXPECT_LE(facts["looked_us"].asInt64(), answer["stages"]["turn_end_us"].asInt64());
}

TEST_F(SessionLookAheadTest, TheAnswerWaitsForTheRunningLookOfTheNewestPicture) {
  Start("full_duplex");
  Picture(0xE02020);
  Look();
  // A new picture during the question; its look is still running when the
  // turn ends.
  Picture(0x20C020);
  ASSERT_EQ(run_.pending(), 1u);
  Stream(Sentence());
  EXPECT_EQ(session_.phase(), Session::Phase::kThinking);
  EXPECT_TRUE(host_.answers_.empty());
  Advance(1000);
  EXPECT_TRUE(host_.answers_.empty());
  Look();
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I see a mostly green picture.");
  EXPECT_EQ(host_.looked_now_[0], 0u);
  EXPECT_EQ(run_.ran(), 2u);  // the running look, not a new one

  const Json::Value facts = AnswerAndRecord()["picture_facts"];
  EXPECT_EQ(facts["picture"], 2);
  EXPECT_EQ(facts["ready"], false);
  EXPECT_EQ(facts["waited"], true);
  EXPECT_FALSE(facts.isMember("looked_by_answer"));
}

TEST_F(SessionLookAheadTest, TheAnswerWaitsForTheRunningLookNotTheNewerPictureBehindIt) {
  Start("full_duplex");
  Picture(0xE02020);  // its look runs
  Picture(0x20C020);  // waits behind it
  ASSERT_EQ(run_.pending(), 1u);
  Stream(Sentence());
  EXPECT_TRUE(host_.answers_.empty());
  Look();
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I see a mostly red picture.");
  EXPECT_EQ(host_.looked_now_[0], 0u);
  const Json::Value facts = AnswerAndRecord()["picture_facts"];
  EXPECT_EQ(facts["picture"], 1);
  EXPECT_EQ(facts["waited"], true);
  // The newer picture is looked at next, for the next question.
  ASSERT_EQ(run_.pending(), 1u);
  Look();
  Advance(2000);
  Action("p", "player_stopped");
  Stream(Sentence());
  ASSERT_EQ(host_.answers_.size(), 2u);
  EXPECT_EQ(host_.answers_[1], "I see a mostly green picture.");
  EXPECT_EQ(AnswerAndRecord()["picture_facts"]["ready"], true);
}

// Another session holds the one place, so the newest picture waits.
class SessionBehindOthersTest : public SessionLookAheadTest {
 protected:
  SessionBehindOthersTest() {
    other_ = ahead_.OpenLane([this](LookedPicture l) { other_looked_.push_back(l); });
  }
  ~SessionBehindOthersTest() override { other_->Close(); }
  void TakeThePlace() {
    other_->Offer(++other_pictures_,
                  std::make_shared<const std::string>(zorvik_test::MakeJpeg(8, 8, 0)));
  }

  std::shared_ptr<LookAhead::Lane> other_;
  std::vector<LookedPicture> other_looked_;
  uint64_t other_pictures_ = 0;
};

TEST_F(SessionBehindOthersTest, NothingLookedAtYetTheAnswerLooksItself) {
  TakeThePlace();
  Start("full_duplex");
  Picture(0xE02020);
  EXPECT_EQ(ahead_.waiting(), 1u);
  Stream(Sentence());
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I see a mostly red picture.");
  EXPECT_EQ(host_.looked_now_[0], unsigned{perception::kLookColours});
  // Withdrawn: once the place is free, it is not looked at after all.
  EXPECT_EQ(ahead_.waiting(), 0u);
  run_.RunOne();
  EXPECT_EQ(run_.pending(), 0u);
  EXPECT_TRUE(host_.looked_.empty());

  const Json::Value facts = AnswerAndRecord()["picture_facts"];
  EXPECT_EQ(facts["picture"], 1);
  EXPECT_EQ(facts["ready"], false);
  EXPECT_EQ(facts["waited"], false);
  ASSERT_EQ(facts["looked_by_answer"].size(), 1u);
  EXPECT_EQ(facts["looked_by_answer"][0], "colours");
}

TEST_F(SessionBehindOthersTest, TheLastPictureLookedAtAnswersWhileTheNewestWaits) {
  Start("full_duplex");
  Picture(0xE02020);
  Look();
  TakeThePlace();
  Picture(0x20C020);
  EXPECT_EQ(ahead_.waiting(), 1u);
  Stream(Sentence());
  ASSERT_EQ(host_.answers_.size(), 1u);
  EXPECT_EQ(host_.answers_[0], "I see a mostly red picture.");
  EXPECT_EQ(host_.looked_now_[0], 0u);
  EXPECT_EQ(host_.facts_[0].frame_jpeg, host_.looked_[0].jpeg);  // the picture of the facts
  const Json::Value facts = AnswerAndRecord()["picture_facts"];
  EXPECT_EQ(facts["picture"], 1);
  EXPECT_EQ(facts["ready"], true);
  EXPECT_EQ(facts["waited"], false);
  // The newest picture keeps its place in line and is looked at after.
  EXPECT_EQ(ahead_.waiting(), 1u);
  run_.RunOne();  // the other session's look
  ASSERT_EQ(run_.pending(), 1u);
  Look();
  EXPECT_EQ(host_.looked_.back().picture, 2u);
}

TEST_F(SessionLookAheadTest, ALookEndingAfterTheSessionStoppedChangesNothing) {
  Start("full_duplex");
  Picture(0xE02020);
  Text(R"({"type":"stop"})");
  EXPECT_EQ(session_.phase(), Session::Phase::kDone);
  host_.TakeTypes();
  run_.RunOne();  // the look that was running
  EXPECT_TRUE(host_.looked_.empty());  // its lane was closed with the session
  session_.OnLooked(LookedPicture{}, now_);
  EXPECT_TRUE(host_.TakeTypes().empty());
}

}  // namespace
}  // namespace zorvik
