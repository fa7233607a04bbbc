// Decoding never holds up the network: with every decoding thread held, a
// session whose question waits for them stays thinking while other
// sessions' turns are answered, pings are answered and a lost connection is
// resumed; once the decoders go on, the waiting question is heard.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "answer/speech_synth.h"
#include "dialog/protocol.h"
#include "media/resampler.h"
#include "net/server.h"
#include "perception/decoding_pool.h"
#include "perception/recognizer.h"
#include "test_server.h"
#include "v2_test_client.h"
#include "ws_test_client.h"

namespace zorvik {
namespace {

using wstest::Client;
using wstest::V2Client;

const char kKey[] = "held-decoders-test-key";

std::string Auth() { return std::string("Bearer ") + kKey; }

std::string Action(const char* id, const char* action) {
  return std::string(R"({"type":"action","request_id":")") + id + R"(","action":")" + action +
         "\"}";
}

std::string Start(int protocol) {
  return R"({"type":"start","protocol":)" + std::to_string(protocol) +
         R"(,"params":{"mode":"push_to_talk","upstream":{"audio_format":"pcm",)"
         R"("sample_rate":16000},"downstream":{"audio_format":"pcm","sample_rate":16000,)"
         R"("intermediate_text":"transcript"}}})";
}

// 16 kHz little-endian PCM of `text` in the service's own voice.
std::string Speech(const std::string& text) {
  SpeechPcm speech;
  std::vector<int16_t> pcm;
  EXPECT_TRUE(SynthesizeSpeech(text, &speech).ok());
  EXPECT_TRUE(ResamplePcm(speech.samples, speech.sample_rate, 16000, &pcm).ok());
  return std::string(3200, '\0') +
         std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2) +
         std::string(9600, '\0');
}

// A push-to-talk turn of `audio`, sent in 20 ms frames.
template <class C>
void Turn(C& client, const std::string& audio) {
  client.Text(Action("s", "start_speech"));
  for (size_t at = 0; at < audio.size(); at += 640) client.Audio(audio.substr(at, 640));
  client.Text(Action("e", "stop_speech"));
}

struct PlainClient {
  explicit PlainClient(uint16_t port) : client(port) {}
  void Text(const std::string& text) { client.Text(text); }
  void Audio(const std::string& bytes) { client.Binary(bytes); }
  Client client;
};

// Real decoders: `pool_size` of them, on one decoding thread.
std::unique_ptr<perception::DecodingPool> MakeDecoders(int pool_size, int max_wait_ms) {
  perception::RecognizerOptions recognizing;
  recognizing.pool_size = pool_size;
  std::unique_ptr<perception::RecognizerPool> recognizers;
  EXPECT_TRUE(perception::RecognizerPool::Create(recognizing, &recognizers).ok());
  perception::DecodingOptions decoding;
  decoding.threads = 1;
  decoding.max_wait_ms = max_wait_ms;
  std::unique_ptr<perception::DecodingPool> decoders;
  if (recognizers) {
    EXPECT_TRUE(
        perception::DecodingPool::Create(std::move(recognizers), decoding, &decoders).ok());
  }
  return decoders;
}

TEST(HeldDecodersTest, OtherSessionsGoOnWhileAQuestionWaitsForThem) {
  // Held far longer than this test takes.
  std::unique_ptr<perception::DecodingPool> decoders = MakeDecoders(2, 60000);
  ASSERT_TRUE(decoders);
  perception::DecodingPool* held = decoders.get();

  ServerConfig config = wstest::LoopbackConfig(kKey);
  config.decoders = std::move(decoders);
  std::unique_ptr<Server> server = wstest::StartServer(std::move(config));
  ASSERT_TRUE(server);

  held->Hold();
  // The question: it is spoken, and waits.
  PlainClient asking(server->port());
  ASSERT_EQ(asking.client.Connect(Auth()), 101);
  asking.Text(Start(1));
  ASSERT_EQ(asking.client.Next()["type"], "started");
  Turn(asking, Speech("What colour is it?"));
  ASSERT_EQ(asking.client.NextOf("speech_ended")["type"], "speech_ended");
  ASSERT_EQ(asking.client.Next()["state"], static_cast<int>(DialogState::kThinking));

  // Another session: a turn with no speech is answered, a ping is answered
  // with a pong, and its lost connection is resumed.
  V2Client other(server->port(), Auth());
  ASSERT_EQ(other.Connect(), 101);
  other.Text(Start(2));
  ASSERT_EQ(other.Next()["type"], "started");
  Turn(other, std::string(16000, '\0'));
  ASSERT_EQ(other.NextOf("output_completed")["type"], "output_completed");
  int pongs = 0;
  other.client().ws().control_callback(
      [&pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
      });
  other.client().ws().ping("are you there");
  other.Text(Action("x", "no_such_action"));
  EXPECT_EQ(other.NextOf("action_result")["result"], "refuse");
  EXPECT_EQ(pongs, 1);
  other.Cut();
  Json::Value resumed;
  for (int attempt = 0; attempt < 100 && resumed["type"] != "resumed"; ++attempt) {
    ASSERT_EQ(other.Connect(), 101);
    resumed = other.Resume();  // refused until the service has seen the loss
  }
  EXPECT_EQ(resumed["type"], "resumed") << resumed;
  Turn(other, std::string(16000, '\0'));
  EXPECT_EQ(other.NextOf("output_completed")["type"], "output_completed");

  // Nothing of the question was heard meanwhile; once the decoders go on,
  // it is.
  held->Resume();
  Json::Value transcript = asking.client.NextOf("transcript");
  while (transcript["final"] == false) transcript = asking.client.NextOf("transcript");
  ASSERT_EQ(transcript["type"], "transcript");
  EXPECT_EQ(transcript["intent"], "colours");
  EXPECT_EQ(asking.client.NextOf("output_completed")["type"], "output_completed");
  server->Shutdown();
}

// A node that hears as many speakers as it can says so: new sessions are
// refused with 503 (so a balancer tries another node), /healthz says not
// ready and /metrics why, while a resume still gets through.
TEST(HeldDecodersTest, AFullNodeRefusesNewSessionsAndSaysSo) {
  std::unique_ptr<perception::DecodingPool> decoders = MakeDecoders(1, 1000);
  ASSERT_TRUE(decoders);
  ServerConfig config = wstest::LoopbackConfig(kKey);
  config.ops_port = 0;
  config.decoders = std::move(decoders);
  config.hearing.max_speakers = 2;  // two new sessions, each a whole speaker at first
  std::unique_ptr<Server> server = wstest::StartServer(std::move(config));
  ASSERT_TRUE(server);

  auto upgrade = [&](bool resume_header) {
    std::map<std::string, std::string> headers = {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Protocol", "zorvik.v2"},
        {"Authorization", Auth()}};
    if (resume_header) headers["Zorvik-Resume"] = "1";
    return wstest::Http(server->port(), boost::beast::http::verb::get, kInferencePath, headers);
  };
  EXPECT_EQ(wstest::Http(server->port(), boost::beast::http::verb::get, "/healthz").body,
            "ready\n");
  Client first(server->port()), second(server->port());
  ASSERT_EQ(first.Connect(Auth()), 101);
  ASSERT_EQ(second.Connect(Auth()), 101);

  const wstest::HttpResponse refused = upgrade(false);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(std::to_string(kFailBusy)), std::string::npos) << refused.body;
  Client third(server->port());
  EXPECT_EQ(third.Connect(Auth()), -1) << "a version 1 upgrade is refused the same way";
  EXPECT_EQ(upgrade(true).status, 101) << "a resume brings no new speaker";
  // The header is the client's word: one that then starts a session is
  // weighed as a new one.
  Client claiming(server->port());
  ASSERT_EQ(claiming.Connect(Auth(), kInferencePath, kResumeSubprotocol, {{"Zorvik-Resume", "1"}}),
            101);
  claiming.Text(Start(2));
  const Json::Value failed = claiming.Next();
  EXPECT_EQ(failed["type"], "failed") << failed;
  EXPECT_EQ(failed["code"], kFailBusy) << failed;
  EXPECT_EQ(wstest::Http(server->port(), boost::beast::http::verb::get, "/healthz").body,
            "not ready\n");
  const std::string metrics =
      wstest::Http(server->ops_port(), boost::beast::http::verb::get, "/metrics").body;
  for (const char* line : {"zorvik_hearing_full 1", "zorvik_hearing_capacity_speakers 2.0",
                           "zorvik_refusals_total{reason=\"hearing_full\"} 3"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << " in\n" << metrics;
  }
  server->Shutdown();
}

}  // namespace
}  // namespace zorvik
