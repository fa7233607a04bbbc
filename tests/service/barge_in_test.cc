// Speech over an answer: a session driven with a fake clock and a simulated
// client whose microphone hears the answer it plays (delayed, attenuated)
// and, from some moment, the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "dialog/session.h"
#include "session_clock.h"
#include "media/audio_encoder.h"
#include "media/echo_guard.h"
#include "process.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using Pcm = std::vector<int16_t>;

constexpr int kRate = 16000;  // uplink and answer alike, so echo is a copy

Pcm LoadPcm(const std::string& name) {
  const std::string bytes = zorviktest::ReadFile(std::string(ZORVIK_SAMPLES_DIR) + "/" + name);
  Pcm pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8)));
  }
  return pcm;
}

// A spoken answer of about six seconds, and the user's question.
const Pcm& AnswerSpeech() {
  static const Pcm pcm = [] {
    Pcm all;
    for (const char* name : {"questions/describe.pcm", "questions/off-topic.pcm",
                             "questions/text.pcm"}) {
      const Pcm part = LoadPcm(name);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return pcm;
}
const Pcm& Question() {
  static const Pcm pcm = LoadPcm("question.pcm");
  return pcm;
}

class Host : public SessionHost {
 public:
  struct Sent {
    bool binary = false;
    Json::Value event;
    size_t bytes = 0;
  };
  void SendText(std::string text) override {
    Sent s;
    EXPECT_TRUE(ParseJsonObject(text, &s.event));
    sent.push_back(s);
  }
  void SendBinary(std::string bytes) override {
    Sent s;
    s.binary = true;
    s.bytes = bytes.size();
    sent.push_back(s);
    output_bytes += bytes.size();
  }
  void Finish(int) override {}
  void MakeAnswer(uint64_t ticket, const TurnFacts& f, const DownstreamAudio&) override {
    tickets.push_back(ticket);
    facts.push_back(f);
  }
  void Log(const std::string&) override {}
  bool Recording() const override { return true; }
  void Record(const Json::Value& line) override { record.push_back(line); }

  // Event types, "bin" for audio, each with its round id.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.binary ? "bin" : s.event["type"].asString());
    return out;
  }
  std::vector<const Json::Value*> All(const std::string& type) const {
    std::vector<const Json::Value*> out;
    for (const Sent& s : sent) {
      if (!s.binary && s.event["type"].asString() == type) out.push_back(&s.event);
    }
    return out;
  }

  std::vector<Sent> sent;
  size_t output_bytes = 0;
  std::vector<uint64_t> tickets;
  std::vector<TurnFacts> facts;
  std::vector<Json::Value> record;
};

// How the simulated client hears itself and its user.
struct Room {
  const char* name;
  std::string downstream = "pcm";  // pcm or opus, at 16 kHz
  double echo_gain = 0.0;          // 0: a headset
  int echo_delay_ms = 0;           // after the answer's first byte arrived
  int user_at_ms = -1;             // when the user starts, after output_started; -1: never
  double user_gain = 1.0;
  int chunk_ms = 100;              // the client's uplink chunks
};

class BargeInTest : public ::testing::Test {
 protected:
  BargeInTest() : session_(Config(), &host_) { session_.OnOpen(now_); }

  static SessionConfig Config() {
    SessionConfig config;
    config.player_stop_wait_ms = 2000;
    config.pace_lead_ms = 300;
    return config;
  }

  void Start(const std::string& mode, const std::string& downstream, const std::string& extra) {
    session_.OnText(R"({"type":"start","protocol":1,"params":{"mode":")" + mode + "\"" + extra +
                        R"(,"downstream":{"audio_format":")" + downstream +
                        R"(","sample_rate":16000}}})",
                    now_);
    downstream_ = downstream;
  }
  void Advance(int ms) { AdvanceSession(session_, &now_, milliseconds(ms)); }
  void Send(const Pcm& pcm, size_t from, size_t count) {
    std::string bytes;
    for (size_t i = from; i < from + count; ++i) {
      const int16_t s = i < pcm.size() ? pcm[i] : 0;
      bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
      bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
    }
    session_.OnBinary(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_);
  }
  // A full-duplex question: the user speaks, then silence until thinking.
  void AskQuestion(int chunk_ms = 100) {
    const size_t chunk = kRate * chunk_ms / 1000;
    for (size_t at = 0; session_.phase() == Session::Phase::kListening; at += chunk) {
      Send(Question(), at, chunk);
      Advance(chunk_ms);
      ASSERT_LT(at, Question().size() + 5 * kRate);
    }
  }
  void AnswerWith(const Pcm& pcm) {
    std::vector<WireChunk> chunks;
    DownstreamAudio audio;
    audio.codec = downstream_ == "pcm" ? AudioCodec::kPcm : AudioCodec::kOpus;
    audio.sample_rate = kRate;
    audio.frame_samples = kRate / 50;
    ASSERT_TRUE(EncodeForWire(pcm, audio, &chunks).ok());
    ASSERT_FALSE(host_.tickets.empty());
    session_.OnAnswerPart(host_.tickets.back(), Status::Ok(),
                          AnswerPart::Whole("an answer", std::move(chunks)), now_);
  }
  // Plays the room while the answer goes out, until the answer is over (or
  // cut) and `after_ms` more. Returns the answer bytes sent before the
  // chunk in which the user's first voiced frame reached the service.
  size_t PlayRoom(const Room& room, int after_ms = 500) {
    const TimePoint output_at = now_;
    const size_t chunk = kRate * room.chunk_ms / 1000;
    const size_t user_first_voiced = FirstVoicedSample(Question());
    size_t bytes_at_onset = 0;
    bool onset_sent = false;
    TimePoint stop_at = TimePoint::max();
    for (size_t at = 0; now_ < stop_at; at += chunk) {
      Pcm mic(chunk, 0);
      for (size_t i = 0; i < chunk; ++i) {
        const int64_t t = static_cast<int64_t>(at + i);  // samples since output_started
        const int64_t e = t - kRate * room.echo_delay_ms / 1000;
        double v = 0.0;
        if (e >= 0 && e < static_cast<int64_t>(AnswerSpeech().size()) && !cut_heard_) {
          v += room.echo_gain * AnswerSpeech()[static_cast<size_t>(e)];
        }
        const int64_t u = t - kRate * room.user_at_ms / 1000;
        if (room.user_at_ms >= 0 && u >= 0 && u < static_cast<int64_t>(Question().size())) {
          v += room.user_gain * Question()[static_cast<size_t>(u)];
        }
        mic[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
      }
      const size_t user_from = room.user_at_ms >= 0
                                   ? static_cast<size_t>(kRate * room.user_at_ms / 1000) +
                                         user_first_voiced
                                   : SIZE_MAX;
      if (!onset_sent && user_from < at + chunk) {
        onset_sent = true;
        bytes_at_onset = host_.output_bytes;
      }
      Send(mic, 0, chunk);
      // The client stops its player when told; the echo stops with it.
      if (!host_.All("voice_interrupt").empty() &&
          (*host_.All("voice_interrupt").back())["accepted"].asBool()) {
        cut_heard_ = true;
      }
      Advance(room.chunk_ms);
      if (stop_at == TimePoint::max() &&
          (cut_heard_ || !host_.All("output_completed").empty())) {
        stop_at = now_ + milliseconds(after_ms);
      }
      EXPECT_LT(now_ - output_at, milliseconds(20000)) << room.name;
      if (now_ - output_at >= milliseconds(20000)) break;
    }
    return bytes_at_onset;
  }
  static size_t FirstVoicedSample(const Pcm& pcm) {
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      double sum = 0;
      for (size_t i = at; i < at + 320; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
      if (std::sqrt(sum / 320) >= 300) return at;
    }
    return pcm.size();
  }
  std::string RoundOf(const std::string& type, size_t nth = 0) const {
    auto all = host_.All(type);
    return nth < all.size() ? (*all[nth])["round_id"].asString() : "";
  }

  TimePoint now_ = Clock::now();
  Host host_;
  Session session_;
  std::string downstream_;
  bool cut_heard_ = false;
};

class EchoRoomTest : public BargeInTest, public ::testing::WithParamInterface<Room> {};

// Echo alone never interrupts; the user over it (or over a headset) does,
// within 200 ms of audio after the start of the speech reached the service.
TEST_P(EchoRoomTest, SpeechInterruptsAndEchoDoesNot) {
  const Room room = GetParam();
  Start("full_duplex", room.downstream, "");
  AskQuestion();
  AnswerWith(AnswerSpeech());
  const size_t bytes_at_onset = PlayRoom(room);
  const auto interrupts = host_.All("voice_interrupt");
  const auto completed = host_.All("output_completed");
  ASSERT_EQ(completed.size(), 1u);
  if (room.user_at_ms < 0) {
    EXPECT_TRUE(interrupts.empty()) << room.name;
    EXPECT_FALSE((*completed[0]).isMember("cut")) << room.name;
    return;
  }
  ASSERT_EQ(interrupts.size(), 1u) << room.name;
  EXPECT_TRUE((*interrupts[0])["accepted"].asBool());
  EXPECT_TRUE((*completed[0])["cut"].asBool());
  const size_t cut_bytes = (*completed[0])["bytes"].asUInt64();
  // Paced at real time: bytes sent after the speech's first frame arrived
  // stand for the time the service took to stop.
  const size_t bytes_per_ms = downstream_ == "pcm" ? kRate * 2 / 1000 : 0;
  if (bytes_per_ms > 0) {
    EXPECT_LE(cut_bytes - bytes_at_onset, 200 * bytes_per_ms) << room.name;
  }
  EXPECT_LE((*interrupts[0])["speech_ms"].asInt(), 200) << room.name;
  EXPECT_LT(cut_bytes, host_.output_bytes + 1);
  EXPECT_EQ(cut_bytes, host_.output_bytes) << "no answer audio after the cut";
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, EchoRoomTest,
    ::testing::Values(
        Room{"echo_pcm", "pcm", 0.5, 120, -1},
        Room{"loud_echo_pcm", "pcm", 0.9, 40, -1},
        Room{"late_echo_small_chunks", "pcm", 0.5, 250, -1, 1.0, 20},
        Room{"late_echo_opus", "opus", 0.5, 250, -1},
        Room{"echo_opus_small_chunks", "opus", 0.5, 120, -1, 1.0, 20},
        Room{"headset_user", "pcm", 0.0, 0, 1500},
        Room{"user_over_echo_pcm", "pcm", 0.25, 120, 1500},
        Room{"user_over_echo_opus", "opus", 0.25, 200, 2000, 1.0, 20}),
    [](const ::testing::TestParamInfo<Room>& p) { return std::string(p.param.name); });

struct FirstWords {
  const char* name;
  std::string extra;  // start parameters
  Room room;
  bool interrupts_early;
};

void PrintTo(const FirstWords& c, std::ostream* out) { *out << c.name; }

class FirstWordsTest : public BargeInTest, public ::testing::WithParamInterface<FirstWords> {};

// The user speaks 20 ms after the answer's first byte. A client whose uplink
// carries no echo is heard at once; otherwise the guard still assumes an
// echo as loud as the answer until it has learnt the echo, so only speech
// louder than twice the answer stops it that early.
TEST_P(FirstWordsTest, HeardFromTheFirstFrameOnlyWithoutEcho) {
  const FirstWords& c = GetParam();
  Start("full_duplex", c.room.downstream, c.extra);
  AskQuestion();
  AnswerWith(AnswerSpeech());
  const size_t bytes_at_onset = PlayRoom(c.room);
  const auto interrupts = host_.All("voice_interrupt");
  const auto completed = host_.All("output_completed");
  ASSERT_EQ(completed.size(), 1u);
  const size_t cut_bytes = (*completed[0])["bytes"].asUInt64();
  constexpr size_t kBytesPerMs = kRate * 2 / 1000;
  if (!c.interrupts_early) {
    // No decision before the guard has learnt (the answer went out 300 ms
    // ahead of the uplink's clock).
    const EchoGuardConfig guard;
    const size_t learnt_bytes =
        (guard.max_lag_ms + guard.min_learnt * guard.frame_ms + 300) * kBytesPerMs;
    if (!interrupts.empty()) {
      EXPECT_GE(cut_bytes, learnt_bytes) << c.name;
    }
    return;
  }
  ASSERT_EQ(interrupts.size(), 1u) << c.name;
  EXPECT_TRUE((*interrupts[0])["accepted"].asBool()) << c.name;
  EXPECT_TRUE((*completed[0])["cut"].asBool()) << c.name;
  EXPECT_LE((*interrupts[0])["speech_ms"].asInt(), 200) << c.name;
  EXPECT_LE(cut_bytes - bytes_at_onset, 200 * kBytesPerMs) << c.name;
  EXPECT_EQ(cut_bytes, host_.output_bytes) << "no answer audio after the cut";
  // The whole question, from its first word, is the next turn.
  EXPECT_EQ(host_.All("speech_started").size(), 2u) << c.name;
}

const char kEchoFree[] = R"(,"uplink_echo_free":true)";

INSTANTIATE_TEST_SUITE_P(
    Clients, FirstWordsTest,
    ::testing::Values(
        FirstWords{"echo_free", kEchoFree, Room{"headset", "pcm", 0.0, 0, 20}, true},
        FirstWords{"echo_free_small_chunks", kEchoFree,
                   Room{"headset", "pcm", 0.0, 0, 20, 1.0, 20}, true},
        FirstWords{"echo_free_opus", kEchoFree, Room{"headset", "opus", 0.0, 0, 20}, true},
        FirstWords{"guarded", "", Room{"headset", "pcm", 0.0, 0, 20}, false},
        FirstWords{"guarded_said_echo_free_false", R"(,"uplink_echo_free":false)",
                   Room{"headset", "pcm", 0.0, 0, 20}, false},
        FirstWords{"guarded_louder_than_the_answer", "",
                   Room{"headset", "pcm", 0.0, 0, 20, 8.0}, true}),
    [](const ::testing::TestParamInfo<FirstWords>& p) { return std::string(p.param.name); });

// The speech that cut the answer is the next turn, heard from its start:
// the new round's endpointer hears as much speech as a plain turn does.
TEST_F(BargeInTest, CutAnswerIsRecordedAndTheSpeechBecomesTheNextRound) {
  Start("full_duplex", "pcm", "");
  AskQuestion();
  ASSERT_EQ(host_.facts.size(), 1u);
  const int64_t plain_speech_ms = host_.facts[0].speech_ms;
  AnswerWith(AnswerSpeech());
  // The rest of the question after the cut, then silence until the turn ends.
  PlayRoom(Room{"user_over_echo", "pcm", 0.25, 120, 1500}, 3500);
  const std::string round1 = RoundOf("output_started");
  const std::string round2 = RoundOf("speech_started", 1);
  ASSERT_FALSE(round2.empty());
  EXPECT_NE(round1, round2);
  std::vector<std::string> after;  // from the interrupt on, audio left out
  bool seen = false;
  for (const Host::Sent& sent : host_.sent) {
    if (sent.binary) continue;
    const std::string type = sent.event["type"].asString();
    seen = seen || type == "voice_interrupt";
    if (seen) after.push_back(type + ":" + (sent.event["round_id"] == round1 ? "1" : "2"));
  }
  EXPECT_EQ(after, (std::vector<std::string>{"voice_interrupt:1", "output_completed:1",
                                             "dialog_state:2", "speech_started:2",
                                             "speech_ended:2", "dialog_state:2"}));
  ASSERT_EQ(host_.facts.size(), 2u);
  EXPECT_GE(host_.facts[1].speech_ms, plain_speech_ms - 100);
  // The record: the first answer cut with the bytes sent, then the next
  // answer follows in the new round.
  const Json::Value* answer = nullptr;
  for (const Json::Value& line : host_.record) {
    if (line["event"] == "answer") answer = &line;
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE((*answer)["cut"].asBool());
  EXPECT_EQ((*answer)["bytes"].asUInt64(), host_.output_bytes);
  AnswerWith(AnswerSpeech());
  EXPECT_EQ(RoundOf("output_started", 1), round2);
}

// Speech after the last byte went out, while the player still plays: the
// next round opens at once; there is no output left to cut.
TEST_F(BargeInTest, SpeechWhileWaitingForThePlayerOpensTheNextRound) {
  Start("full_duplex", "pcm", "");
  AskQuestion();
  AnswerWith(Pcm(kRate / 2, 3000));  // half a second of a loud hum
  // The microphone streams on (a headset: silence); the hum's echo window
  // passes.
  for (int i = 0; i < 15; ++i) {
    Send(Pcm(kRate / 10, 0), 0, kRate / 10);
    Advance(100);
  }
  ASSERT_EQ(session_.phase(), Session::Phase::kAfterOutput);
  const size_t completed = host_.All("output_completed").size();
  for (size_t at = 0; session_.phase() == Session::Phase::kAfterOutput && at < 8000; at += 1600) {
    Send(Question(), at, 1600);
    Advance(100);
  }
  ASSERT_EQ(host_.All("voice_interrupt").size(), 1u);
  EXPECT_TRUE((*host_.All("voice_interrupt")[0])["accepted"].asBool());
  EXPECT_EQ(host_.All("output_completed").size(), completed);
  EXPECT_EQ(session_.phase(), Session::Phase::kListening);
  EXPECT_EQ(host_.All("speech_started").size(), 2u);
}

struct Denial {
  const char* name;
  std::string mode;
  std::string extra;  // start parameters
  std::string reason;
};

class DeniedTest : public BargeInTest, public ::testing::WithParamInterface<Denial> {};

// Where speech may not stop the answer, it is said once per answer and the
// answer plays to its end.
TEST_P(DeniedTest, SaidOnceAndTheAnswerCompletes) {
  const Denial& d = GetParam();
  Start(d.mode, "pcm", d.extra);
  if (d.mode == "push_to_talk") {
    session_.OnText(R"({"type":"action","request_id":"1","action":"start_speech"})", now_);
    for (size_t at = 0; at < Question().size(); at += 1600) {
      Send(Question(), at, 1600);
      Advance(100);
    }
    session_.OnText(R"({"type":"action","request_id":"2","action":"stop_speech"})", now_);
  } else {
    AskQuestion();
  }
  AnswerWith(AnswerSpeech());
  // The user speaks twice over a headset.
  Room room{"twice", "pcm", 0.0, 0, 1000};
  PlayRoom(room, 0);
  const auto interrupts = host_.All("voice_interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_FALSE((*interrupts[0])["accepted"].asBool());
  EXPECT_EQ((*interrupts[0])["reason"], d.reason);
  const auto completed = host_.All("output_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_FALSE((*completed[0]).isMember("cut"));
  size_t wire = 0;
  std::vector<WireChunk> chunks;
  DownstreamAudio audio;
  audio.codec = AudioCodec::kPcm;
  audio.sample_rate = kRate;
  ASSERT_TRUE(EncodeForWire(AnswerSpeech(), audio, &chunks).ok());
  for (const WireChunk& c : chunks) wire += c.bytes.size();
  EXPECT_EQ((*completed[0])["bytes"].asUInt64(), wire);
  EXPECT_EQ(host_.All("speech_started").size(), 1u);  // the question only
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeniedTest,
    ::testing::Values(Denial{"push_to_talk", "push_to_talk", "", "push_to_talk"},
                      Denial{"barge_in_off", "full_duplex", R"(,"barge_in":false)",
                             "barge_in_off"}),
    [](const ::testing::TestParamInfo<Denial>& p) { return std::string(p.param.name); });

// The guard follows an answer given as its audio or as the energy envelope
// that comes with its encoded frames, alike, whatever the frames' length.
TEST(EchoGuardTest, EnvelopeOfTheFramesActsAsTheirAudio) {
  std::vector<int16_t> answer(24000 * 3);
  for (size_t i = 0; i < answer.size(); ++i) {
    const double syllable = (i / 4800) % 2 == 0 ? 8000.0 : 800.0;  // 200 ms on, 200 ms off
    answer[i] = static_cast<int16_t>(syllable * std::sin(0.07 * static_cast<double>(i)));
  }
  for (int chunk_ms : {20, 100, 60}) {
    EchoGuard from_audio, from_envelope;
    const size_t chunk = static_cast<size_t>(24000) * chunk_ms / 1000;
    for (size_t at = 0; at < answer.size(); at += chunk) {
      const size_t n = std::min(chunk, answer.size() - at);
      from_audio.AddAnswer(answer.data() + at, n, 24000);
      const size_t block = 24000 * kEnvelopeBlockMs / 1000;
      std::vector<float> sums;
      for (size_t b = 0; b < n; b += block) {
        double sum = 0.0;
        for (size_t i = at + b; i < at + std::min(n, b + block); ++i) {
          sum += static_cast<double>(answer[i]) * answer[i];
        }
        sums.push_back(static_cast<float>(sum));
      }
      from_envelope.AddAnswerEnergy(sums.data(), sums.size(), block, n, 24000);
    }
    // An uplink of the answer's echo at half its level, 120 ms late, with
    // louder speech from the second second on.
    int echo_explained = 0, speech_explained = 0;
    for (int frame = 0; frame < 150; ++frame) {
      const size_t k = static_cast<size_t>(std::max(0, frame - 6)) * 480;
      const double level = (k / 4800) % 2 == 0 ? 8000.0 : 800.0;
      const double rms = frame >= 100 ? 4 * 8000.0 : 0.5 * level / std::sqrt(2.0);
      const bool explained = from_envelope.Explains(rms);
      EXPECT_EQ(from_audio.Explains(rms), explained) << chunk_ms << " ms chunks, frame " << frame;
      (frame >= 100 ? speech_explained : echo_explained) += explained ? 1 : 0;
    }
    EXPECT_EQ(echo_explained, 100) << chunk_ms;
    EXPECT_EQ(speech_explained, 0) << chunk_ms;
    EXPECT_EQ(from_audio.locked(), from_envelope.locked());
    EXPECT_NEAR(from_audio.echo_gain(), from_envelope.echo_gain(), 0.01);
  }
}

TEST(BargeInParamTest, BooleansOnlyWithTheirDefaults) {
  const struct {
    const char* params;
    const char* refused;  // the member the refusal names; null: accepted
    bool barge_in;
    bool uplink_echo_free;
  } kCases[] = {
      {R"({})", nullptr, true, false},
      {R"({"barge_in":false})", nullptr, false, false},
      {R"({"uplink_echo_free":true})", nullptr, true, true},
      {R"({"uplink_echo_free":null})", nullptr, true, false},
      {R"({"barge_in":"no"})", "barge_in", true, false},
      {R"({"uplink_echo_free":"true"})", "uplink_echo_free", true, false},
      {R"({"uplink_echo_free":1})", "uplink_echo_free", true, false},
      {R"({"uplink_echo_free":{}})", "uplink_echo_free", true, false},
  };
  for (const auto& c : kCases) {
    SessionParams params;
    Json::Value start;
    ASSERT_TRUE(ParseJsonObject(c.params, &start));
    const Status status = ParseSessionParams(start, &params);
    if (c.refused != nullptr) {
      EXPECT_FALSE(status.ok()) << c.params;
      EXPECT_NE(status.message().find(c.refused), std::string::npos) << status.message();
      continue;
    }
    ASSERT_TRUE(status.ok()) << c.params << ": " << status.message();
    EXPECT_EQ(params.barge_in, c.barge_in) << c.params;
    EXPECT_EQ(params.uplink_echo_free, c.uplink_echo_free) << c.params;
  }
}

// A start that says something other than a bool is refused as a whole.
TEST_F(BargeInTest, EchoFreeThatIsNoBooleanRefusesTheStart) {
  Start("full_duplex", "pcm", R"(,"uplink_echo_free":"yes")");
  const auto failed = host_.All("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ((*failed[0])["code"].asInt(), kFailParamsRefused);
  EXPECT_NE((*failed[0])["message"].asString().find("uplink_echo_free"), std::string::npos);
  EXPECT_TRUE(host_.All("started").empty());
}

}  // namespace
}  // namespace zorvik
