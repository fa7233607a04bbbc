// A session that listens with real decoders: spoken questions turn into
// partial and final transcripts, the intent reaches the answer, "what did I
// say" repeats the question before it, and a turn with no decoder free is
// answered unrecognized.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer/speech_synth.h"
#include "dialog/protocol.h"
#include "dialog/session.h"
#include "media/resampler.h"
#include "perception/decoding_pool.h"
#include "perception/recognizer.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace {

using perception::Intent;
using std::chrono::milliseconds;

// Keeps the events and the facts of each turn; the answer is a fixed chunk.
class Host : public SessionHost {
 public:
  void SendText(std::string text) override {
    Json::Value event;
    ASSERT_TRUE(ParseJsonObject(text, &event)) << text;
    events.push_back(event);
  }
  void SendBinary(std::string) override {}
  void Finish(int) override {}
  void MakeAnswer(uint64_t ticket, const TurnFacts& turn, const DownstreamAudio&) override {
    tickets.push_back(ticket);
    facts.push_back(turn);
  }
  void Log(const std::string&) override {}
  bool Recording() const override { return true; }
  void Record(const Json::Value& line) override { record.push_back(line); }
  perception::HeardSink HearingSink() override {
    return [heard = heard_](perception::HeardUpdate update) {
      MutexLock lock(&heard->mu);
      heard->updates.push_back(std::move(update));
    };
  }

  // What the decoding threads sent, once they have nothing left to do.
  std::vector<perception::HeardUpdate> TakeHeard(const perception::DecodingPool& decoders) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!decoders.idle() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(decoders.idle()) << "the decoders never caught up";
    MutexLock lock(&heard_->mu);
    std::vector<perception::HeardUpdate> out;
    out.swap(heard_->updates);
    return out;
  }

  std::vector<Json::Value> Transcripts(bool final) const {
    std::vector<Json::Value> out;
    for (const Json::Value& e : events) {
      if (e["type"] == "transcript" && e["final"].asBool() == final) out.push_back(e);
    }
    return out;
  }

  struct Heard {
    Mutex mu;
    std::vector<perception::HeardUpdate> updates GUARDED_BY(mu);
  };
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::vector<Json::Value> events;
  std::vector<Json::Value> record;
  std::vector<uint64_t> tickets;
  std::vector<TurnFacts> facts;
};

// 16 kHz little-endian PCM of `text` in the service's own voice.
std::string Speech(const std::string& text) {
  SpeechPcm speech;
  std::vector<int16_t> pcm;
  EXPECT_TRUE(SynthesizeSpeech(text, &speech).ok());
  EXPECT_TRUE(ResamplePcm(speech.samples, speech.sample_rate, 16000, &pcm).ok());
  return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

// The same with the synthesizer's own silence cut from both ends (it leaves
// about 300 ms after a phrase), so that a pause between phrases is the one
// a test puts there.
std::string TrimmedSpeech(const std::string& text) {
  const std::string pcm = Speech(text);
  auto loud = [&](size_t sample) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * sample, 2);
    return v > 64 || v < -64;
  };
  size_t begin = 0, end = pcm.size() / 2;
  while (begin < end && !loud(begin)) ++begin;
  while (end > begin && !loud(end - 1)) --end;
  return pcm.substr(2 * begin, 2 * (end - begin));
}

std::string SilenceMs(int ms) { return std::string(static_cast<size_t>(ms) * 32, '\0'); }

class ListeningSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    perception::RecognizerOptions options;
    options.pool_size = 1;
    std::unique_ptr<perception::RecognizerPool> pool;
    ASSERT_TRUE(perception::RecognizerPool::Create(options, &pool).ok());
    pool_ = std::move(pool);
    perception::DecodingOptions decoding;
    decoding.threads = 2;
    // The test streams faster than real time; the wait bound has its own test.
    decoding.max_wait_ms = 60000;
    ASSERT_TRUE(perception::DecodingPool::Create(pool_, decoding, &decoders_).ok());
  }
  static void TearDownTestSuite() {
    decoders_.reset();
    pool_.reset();
  }

  void SetUp() override {
    SessionConfig config;
    config.decoders = decoders_.get();
    session_ = std::make_unique<Session>(config, &host_);
    session_->OnOpen(now_);
    session_->OnText(
        R"({"type":"start","protocol":1,"params":{"mode":"full_duplex","upstream":)"
        R"({"audio_format":"pcm","sample_rate":16000},"downstream":{"audio_format":"pcm",)"
        R"("sample_rate":16000,"intermediate_text":"transcript,dialog"}}})",
        now_);
  }

  // Streams 20 ms chunks, as fast as the clock says; an odd first chunk
  // splits every sample after it across two frames.
  void Say(const std::string& text) { Stream(std::string(3200, '\0') + Speech(text)); }

  // Streams `pcm` and then silence until the turn ends.
  void Stream(const std::string& speech) {
    const std::string pcm = speech + std::string(32000, '\0');
    size_t at = 0;
    bool first = true;
    while (at < pcm.size() && session_->phase() == Session::Phase::kListening) {
      const size_t n = std::min<size_t>(first ? 641 : 640, pcm.size() - at);
      first = false;
      session_->OnBinary(reinterpret_cast<const uint8_t*>(pcm.data() + at), n, now_);
      at += n;
      // What the decoders heard of this chunk arrives before the next one,
      // as it does when they keep up with real time.
      DeliverHeard();
      now_ += milliseconds(20);
      session_->OnTimer(now_);
    }
    DeliverHeard();
  }

  void DeliverHeard() {
    if (held_) return;
    for (const perception::HeardUpdate& update : host_.TakeHeard(*decoders_)) {
      session_->OnHeard(update, now_);
    }
  }

  // Ends the answer and goes back to listening.
  void FinishAnswer() {
    ASSERT_EQ(session_->phase(), Session::Phase::kThinking);
    std::vector<WireChunk> chunks(1);
    chunks[0].bytes.assign(320, '\0');
    chunks[0].duration_us = 10000;
    session_->OnAnswerPart(host_.tickets.back(), Status::Ok(),
                           AnswerPart::Whole("an answer", std::move(chunks)), now_);
    now_ += milliseconds(500);
    session_->OnTimer(now_);
    session_->OnText(R"({"type":"action","action":"player_stopped"})", now_);
    ASSERT_EQ(session_->phase(), Session::Phase::kListening);
  }

  // The stages of the last answer in the record.
  Json::Value LastStages() const {
    for (size_t i = host_.record.size(); i-- > 0;) {
      if (host_.record[i]["event"] == "answer") return host_.record[i]["stages"];
    }
    return Json::Value();
  }

  static std::shared_ptr<perception::RecognizerPool> pool_;
  static std::unique_ptr<perception::DecodingPool> decoders_;
  bool held_ = false;  // the decoders are held: nothing is heard
  Host host_;
  TimePoint now_ = Clock::now();
  std::unique_ptr<Session> session_;
};
std::shared_ptr<perception::RecognizerPool> ListeningSessionTest::pool_;
std::unique_ptr<perception::DecodingPool> ListeningSessionTest::decoders_;

TEST_F(ListeningSessionTest, TranscriptsIntentAndWhatWasSaidBefore) {
  // "colour" and "color" sound the same: either spelling may come back.
  const ::testing::Matcher<std::string> kColourQuestion =
      ::testing::AnyOf("what colour is it", "what color is it");
  Say("What colour is it?");
  ASSERT_EQ(host_.facts.size(), 1u);
  EXPECT_EQ(host_.facts[0].hearing, Hearing::kRecognized);
  EXPECT_EQ(host_.facts[0].intent, Intent::kColours);
  EXPECT_THAT(host_.facts[0].transcript, kColourQuestion);
  EXPECT_GE(host_.Transcripts(false).size(), 1u);
  ASSERT_EQ(host_.Transcripts(true).size(), 1u);
  EXPECT_THAT(host_.Transcripts(true)[0]["text"].asString(), kColourQuestion);
  EXPECT_EQ(host_.Transcripts(true)[0]["intent"], "colours");
  FinishAnswer();

  Say("What did I say?");
  ASSERT_EQ(host_.facts.size(), 2u);
  EXPECT_EQ(host_.facts[1].intent, Intent::kWhatDidISay);
  EXPECT_THAT(host_.facts[1].said_before, kColourQuestion);
  EXPECT_EQ(host_.Transcripts(true).back()["text"], "what did I say");
  FinishAnswer();

  Say("Turn on the lights in the kitchen.");
  ASSERT_EQ(host_.facts.size(), 3u);
  EXPECT_EQ(host_.facts[2].hearing, Hearing::kRejected);
  EXPECT_EQ(host_.Transcripts(true).back()["text"], "");
  EXPECT_EQ(host_.Transcripts(true).back()["intent"], "rejected");

  // The answers' record lines carry what was heard.
  int answers = 0;
  for (const Json::Value& line : host_.record) {
    if (line["event"] != "answer") continue;
    EXPECT_EQ(line["intent"], answers == 0 ? "colours" : "what-did-i-say");
    ++answers;
  }
  EXPECT_EQ(answers, 2);
}

TEST_F(ListeningSessionTest, NoDecoderFreeLeavesTheTurnUnrecognized) {
  std::unique_ptr<perception::Recognizer> taken = pool_->Acquire();
  ASSERT_NE(taken, nullptr);
  Say("What colour is it?");
  ASSERT_EQ(host_.facts.size(), 1u);
  EXPECT_EQ(host_.facts[0].hearing, Hearing::kNotRecognized);
  EXPECT_TRUE(host_.Transcripts(false).empty());
  ASSERT_EQ(host_.Transcripts(true).size(), 1u);
  EXPECT_NE(host_.Transcripts(true)[0]["text"].asString().find("s of speech"), std::string::npos);
  EXPECT_FALSE(host_.Transcripts(true)[0].isMember("intent"));
  taken.reset();
  // The decoder a turn used is back in the pool when its speech ends.
  FinishAnswer();
  Say("Is it bright or dark?");
  ASSERT_EQ(host_.facts.size(), 2u);
  EXPECT_EQ(host_.facts[1].intent, Intent::kBrightness);
  EXPECT_EQ(pool_->in_use(), 0);
}

// Decoders that do not get to a turn's audio in time leave it unrecognized,
// with the reason in the record; the next turn is heard again.
TEST_F(ListeningSessionTest, ATurnTheDecodersDoNotReachInTimeGoesUnrecognized) {
  decoders_->Hold();
  held_ = true;
  Say("What colour is it?");
  ASSERT_EQ(session_->phase(), Session::Phase::kThinking);
  EXPECT_TRUE(host_.facts.empty()) << "answered before its words were heard";
  ASSERT_TRUE(session_->NextDeadline().has_value());
  now_ = *session_->NextDeadline();
  session_->OnTimer(now_);
  ASSERT_EQ(host_.facts.size(), 1u);
  EXPECT_EQ(host_.facts[0].hearing, Hearing::kNotRecognized);
  decoders_->Resume();
  held_ = false;
  FinishAnswer();
  const Json::Value* answer = nullptr;
  for (const Json::Value& line : host_.record) {
    if (line["event"] == "answer") answer = &line;
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ((*answer)["hearing"], "not-recognized");
  EXPECT_EQ((*answer)["unheard"], "behind");

  Say("Is it bright or dark?");
  ASSERT_EQ(host_.facts.size(), 2u);
  EXPECT_EQ(host_.facts[1].intent, Intent::kBrightness);
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// How a full-duplex turn ends, with real decoding of synthesized speech:
// after a whole question a short pause is enough, also where a longer
// question could follow (what would follow is let go: TurnTailTest below); a
// pause of 400 ms inside half a question does not end it; speech that is no
// question, or that finds no decoder, waits for the whole 700 ms window.
struct TurnEndCase {
  const char* name;
  std::vector<const char*> phrases;  // 400 ms of silence between them
  bool decoder_free;
  Hearing hearing;
  Intent intent;
  const char* transcript;  // the final one; nullptr: not checked
  const char* ended_by;
  int min_hangover_ms, max_hangover_ms;  // last voiced audio to the turn's end
};

void PrintTo(const TurnEndCase& c, std::ostream* out) { *out << c.name; }

class TurnEndTest : public ListeningSessionTest,
                    public ::testing::WithParamInterface<TurnEndCase> {};

TEST_P(TurnEndTest, EndsAfterTheRightPause) {
  const TurnEndCase& c = GetParam();
  std::unique_ptr<perception::Recognizer> taken;
  if (!c.decoder_free) taken = pool_->Acquire();
  std::string pcm = SilenceMs(100);
  for (size_t i = 0; i < c.phrases.size(); ++i) {
    if (i > 0) pcm += SilenceMs(400);
    pcm += TrimmedSpeech(c.phrases[i]);
  }
  Stream(pcm);
  ASSERT_EQ(host_.facts.size(), 1u) << "the turn ended in a pause, or never";
  EXPECT_EQ(host_.facts[0].hearing, c.hearing);
  if (c.hearing == Hearing::kRecognized) {
    EXPECT_EQ(host_.facts[0].intent, c.intent);
  }
  if (c.transcript != nullptr) {
    EXPECT_EQ(host_.facts[0].transcript, c.transcript);
  }
  FinishAnswer();

  const Json::Value stages = LastStages();
  EXPECT_EQ(stages["turn_ended_by"], c.ended_by);
  // The session's clock is this test's; the decoder's last step is timed on
  // the real one and added to the turn's end, so it is checked on its own.
  const std::vector<const char*> order = {"speech_end_us", "turn_end_us", "first_sent_us"};
  if (c.decoder_free) {
    ASSERT_TRUE(stages["transcript_us"].isInt64());
    EXPECT_GE(stages["transcript_us"].asInt64(), stages["turn_end_us"].asInt64());
  } else {
    EXPECT_FALSE(stages.isMember("transcript_us"));
  }
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(stages[order[i]].isInt64()) << order[i];
    if (i > 0) {
      EXPECT_LE(stages[order[i - 1]].asInt64(), stages[order[i]].asInt64()) << order[i];
    }
  }
  const int64_t hangover_ms =
      (stages["turn_end_us"].asInt64() - stages["speech_end_us"].asInt64()) / 1000;
  EXPECT_GE(hangover_ms, c.min_hangover_ms);
  EXPECT_LE(hangover_ms, c.max_hangover_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnEndTest,
    ::testing::Values(
        TurnEndCase{"closed_question", {"What colour is it"}, true, Hearing::kRecognized,
                    Intent::kColours, nullptr, "question", 200, 400},
        TurnEndCase{"open_question_ends_at_the_pause", {"What do you see"}, true,
                    Hearing::kRecognized, Intent::kDescribe, "what do you see", "question", 200,
                    400},
        TurnEndCase{"pause_after_an_open_question", {"What colours do you see", "in the picture"},
                    true, Hearing::kRecognized, Intent::kColours, nullptr, "question", 200, 400},
        TurnEndCase{"pause_inside_or", {"Is it bright", "or dark"}, true, Hearing::kRecognized,
                    Intent::kBrightness, "is it bright", "question", 200, 400},
        TurnEndCase{"pause_after_half_a_question", {"How many faces", "are there"}, true,
                    Hearing::kRecognized, Intent::kFaces, "how many faces are there", "question",
                    200, 400},
        TurnEndCase{"off_topic", {"Turn on the lights in the kitchen"}, true, Hearing::kRejected,
                    Intent::kRejected, nullptr, "silence", 700, 700},
        TurnEndCase{"no_decoder", {"What colour is it"}, false, Hearing::kNotRecognized,
                    Intent::kRejected, nullptr, "silence", 700, 700}),
    [](const ::testing::TestParamInfo<TurnEndCase>& param) { return param.param.name; });

// Words said just after a whole question ("for me", "in this picture") are
// the turn's own: one turn, one answer played whole, no barge-in; a new
// sentence a second later still interrupts the answer.
struct TailCase {
  const char* name;
  const char* question;
  int gap_ms;  // silence between the question and the words after it
  const char* after;
  Intent intent;
  bool interrupts;
};

void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }

class TurnTailTest : public ListeningSessionTest,
                     public ::testing::WithParamInterface<TailCase> {
 protected:
  // Streams every chunk of `pcm` whatever the phase, in real time by the
  // session's clock; the answer (2 s of audio) is ready as soon as asked.
  void StreamThrough(const std::string& pcm) {
    for (size_t at = 0; at < pcm.size(); at += 640) {
      const size_t n = std::min<size_t>(640, pcm.size() - at);
      session_->OnBinary(reinterpret_cast<const uint8_t*>(pcm.data() + at), n, now_);
      DeliverHeard();
      if (session_->phase() == Session::Phase::kThinking && host_.tickets.size() > answered_) {
        answered_ = host_.tickets.size();
        std::vector<WireChunk> chunks(100);
        for (WireChunk& chunk : chunks) {
          chunk.bytes.assign(640, '\0');
          chunk.duration_us = 20000;
        }
        session_->OnAnswerPart(host_.tickets.back(), Status::Ok(),
                               AnswerPart::Whole("an answer", std::move(chunks)), now_);
      }
      now_ += milliseconds(20);
      session_->OnTimer(now_);
    }
  }

  int Count(const char* type) const {
    int n = 0;
    for (const Json::Value& e : host_.events) n += e["type"] == type ? 1 : 0;
    return n;
  }

  size_t answered_ = 0;
};

TEST_P(TurnTailTest, WordsAtOnceAfterTheQuestionAreLetGoWithItsTurn) {
  const TailCase& c = GetParam();
  StreamThrough(SilenceMs(100) + TrimmedSpeech(c.question) + SilenceMs(c.gap_ms) +
                TrimmedSpeech(c.after) + SilenceMs(3000));
  ASSERT_GE(host_.facts.size(), 1u);
  EXPECT_EQ(host_.facts[0].intent, c.intent);
  EXPECT_EQ(host_.record.empty() ? Json::Value() : LastStages()["turn_ended_by"], "question");
  if (c.interrupts) {
    EXPECT_EQ(Count("voice_interrupt"), 1);
    return;
  }
  EXPECT_EQ(host_.facts.size(), 1u) << "the words after the question made a turn of their own";
  EXPECT_EQ(Count("voice_interrupt"), 0);
  EXPECT_EQ(Count("speech_started"), 1);
  EXPECT_EQ(Count("output_completed"), 1);
  for (const Json::Value& e : host_.events) {
    if (e["type"] == "output_completed") {
      EXPECT_FALSE(e.isMember("cut"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTailTest,
    ::testing::Values(
        TailCase{"for_me", "How many faces are there", 300, "for me", Intent::kFaces, false},
        TailCase{"or_dark", "Is it bright", 300, "or dark", Intent::kBrightness, false},
        TailCase{"in_this_picture", "What do you see", 300, "in this picture",
                 Intent::kDescribe, false},
        TailCase{"please", "What colour is it", 250, "please", Intent::kColours, false},
        TailCase{"a_new_question_later", "What colour is it", 1200, "How many faces are there",
                 Intent::kColours, true}),
    [](const ::testing::TestParamInfo<TailCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zorvik
