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
#include <vector>

#include "answer/speech_synth.h"
#include "dialog/protocol.h"
#include "dialog/session.h"
#include "media/resampler.h"
#include "perception/recognizer.h"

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

  std::vector<Json::Value> Transcripts(bool final) const {
    std::vector<Json::Value> out;
    for (const Json::Value& e : events) {
      if (e["type"] == "transcript" && e["final"].asBool() == final) out.push_back(e);
    }
    return out;
  }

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

class ListeningSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    perception::RecognizerOptions options;
    options.pool_size = 1;
    const std::string warm_up = Speech("What do you see in this picture?");
    options.warm_up.resize(warm_up.size() / 2);
    std::memcpy(options.warm_up.data(), warm_up.data(), options.warm_up.size() * 2);
    ASSERT_TRUE(perception::RecognizerPool::Create(options, &pool_).ok());
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    SessionConfig config;
    config.recognizers = pool_.get();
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
  void Say(const std::string& text) {
    const std::string pcm = std::string(3200, '\0') + Speech(text) + std::string(32000, '\0');
    size_t at = 0;
    bool first = true;
    while (at < pcm.size() && session_->phase() == Session::Phase::kListening) {
      const size_t n = std::min<size_t>(first ? 641 : 640, pcm.size() - at);
      first = false;
      session_->OnBinary(reinterpret_cast<const uint8_t*>(pcm.data() + at), n, now_);
      at += n;
      now_ += milliseconds(20);
      session_->OnTimer(now_);
    }
  }

  // Ends the answer and goes back to listening.
  void FinishAnswer() {
    ASSERT_EQ(session_->phase(), Session::Phase::kThinking);
    std::vector<WireChunk> chunks(1);
    chunks[0].bytes.assign(320, '\0');
    chunks[0].duration_us = 10000;
    session_->OnAnswerReady(host_.tickets.back(), Status::Ok(), "an answer", std::move(chunks),
                            now_);
    now_ += milliseconds(500);
    session_->OnTimer(now_);
    session_->OnText(R"({"type":"action","action":"player_stopped"})", now_);
    ASSERT_EQ(session_->phase(), Session::Phase::kListening);
  }

  static std::unique_ptr<perception::RecognizerPool> pool_;
  Host host_;
  TimePoint now_ = Clock::now();
  std::unique_ptr<Session> session_;
};
std::unique_ptr<perception::RecognizerPool> ListeningSessionTest::pool_;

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

}  // namespace
}  // namespace zorvik
