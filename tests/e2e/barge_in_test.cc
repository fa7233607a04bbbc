// The user speaks over the answer: a client on the real SDK against the real
// service. With barge-in on, the answer stops, the SDK says so, and the new
// speech is the next turn, answered in full; with it off, the interruption is
// refused and the answer plays to its end; a client that says its
// microphone has no echo cuts the answer 20 ms into it. (The demo sends
// nothing while an answer plays, so this client is the test's own.)
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "conversation_utils.h"
#include "e2e_support.h"
#include "process.h"

namespace {

using convsdk::ConvEvent;
using std::chrono::milliseconds;

constexpr size_t kChunkBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr auto kLimit = zorvike2e::kEventWait;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

// What the callback saw: event types with their round, and the answer audio
// per round.
struct Seen {
  struct Item {
    int type;
    std::string round;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> events;
  std::vector<std::pair<std::string, std::string>> audio;  // round, bytes
  std::string answer_round;
  convsdk::Conversation* conversation = nullptr;

  static void OnEvent(ConvEvent* event, void* self) {
    auto* seen = static_cast<Seen*>(self);
    const int type = event->GetMsgType();
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      if (type == ConvEvent::kBinary) {
        if (seen->audio.empty() || seen->audio.back().first != seen->answer_round) {
          seen->audio.push_back({seen->answer_round, ""});
        }
        const std::vector<unsigned char> data = event->GetBinaryData();
        seen->audio.back().second.append(data.begin(), data.end());
      } else {
        const std::string round = event->GetRoundId();
        if (type == ConvEvent::kDataOutputStarted) seen->answer_round = round;
        seen->events.push_back({type, round});
      }
    }
    // As a player would.
    if (type == ConvEvent::kDataOutputStarted) {
      seen->conversation->SetAction(convsdk::kPlayerStarted, nullptr, 0);
    } else if (type == ConvEvent::kDataOutputCompleted) {
      seen->conversation->SetAction(convsdk::kPlayerStopped, nullptr, 0);
    }
    seen->cv.notify_all();
  }

  int Count(int type) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Item& item : events) n += item.type == type ? 1 : 0;
    return n;
  }
  size_t AudioBytes() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& answer : audio) n += answer.second.size();
    return n;
  }
  std::string Audio(const std::string& round) {
    std::lock_guard<std::mutex> lock(mu);
    std::string bytes;
    for (const auto& answer : audio) {
      if (answer.first == round) bytes += answer.second;
    }
    return bytes;
  }
};

// Streams `pcm` in real time, 20 ms a chunk, then silence until `done` holds
// (or the limit passes).
void Speak(convsdk::Conversation* conversation, const std::string& pcm,
           const std::function<bool()>& done) {
  const std::string silence(kChunkBytes, '\0');
  auto next = std::chrono::steady_clock::now();
  for (size_t at = 0; at + kChunkBytes <= pcm.size(); at += kChunkBytes) {
    conversation->SendAudioData(reinterpret_cast<const uint8_t*>(pcm.data() + at), kChunkBytes,
                                convsdk::kEncoderNone, 0);
    next += milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  const auto limit = std::chrono::steady_clock::now() + kLimit;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    conversation->SendAudioData(reinterpret_cast<const uint8_t*>(silence.data()), kChunkBytes,
                                convsdk::kEncoderNone, 0);
    next += milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

struct BargeInCase {
  const char* name;
  const char* scheme;
  bool barge_in;
  // The client says its microphone hears none of the answer: it may speak
  // over the answer's first words, with no wait for the echo guard.
  bool uplink_echo_free = false;
};

void PrintTo(const BargeInCase& c, std::ostream* out) { *out << c.name; }

class BargeInE2eTest : public zorvike2e::ServiceFixture,
                       public ::testing::WithParamInterface<BargeInCase> {
 protected:
  // The first question is off the service's topics: its answer, what the
  // service can answer, lasts several seconds, time enough to speak over it.
  BargeInE2eTest() { extra_service_args_ = {"--recognizers", "1"}; }
};

TEST_P(BargeInE2eTest, SpeechOverTheAnswer) {
  const BargeInCase c = GetParam();
  setenv("SSL_CERT_FILE", (dir_ + "/tls/cert.pem").c_str(), 1);
  std::string off_topic = zorviktest::ReadFile(ZORVIK_SAMPLES_DIR "/questions/off-topic.pcm");
  std::string question = zorviktest::ReadFile(ZORVIK_SAMPLES_DIR "/question.pcm");
  off_topic.resize(off_topic.size() / kChunkBytes * kChunkBytes);
  question.resize(question.size() / kChunkBytes * kChunkBytes);
  ASSERT_FALSE(off_topic.empty());
  ASSERT_FALSE(question.empty());

  Seen seen;
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&Seen::OnEvent, nullptr, &seen);
  ASSERT_NE(conversation, nullptr);
  seen.conversation = conversation;
  Json::Value params(Json::objectValue);
  params["url"] = Url(c.scheme);
  params["apikey"] = zorvike2e::kKey;
  params["mode"] = "full_duplex";
  params["task_id"] = "barge-in";
  params["barge_in"] = c.barge_in;
  if (c.uplink_echo_free) params["uplink_echo_free"] = true;
  params["upstream"]["audio_format"] = "pcm";
  params["upstream"]["sample_rate"] = 16000;
  params["downstream"]["audio_format"] = "opus";
  params["downstream"]["sample_rate"] = 24000;
  ASSERT_EQ(conversation->Connect(Json::FastWriter().write(params).c_str()), convsdk::kSuccess);
  // A picture, as the demo's camera sends it.
  ASSERT_EQ(conversation->SendResponseData(
                R"({"type":"prompt","parameters":{"biz_params":{"videos":[)"
                R"({"action":"connect","type":"voicechat_video_channel"}]}}})"),
            convsdk::kSuccess);
  Json::Value image(Json::objectValue);
  image["type"] = "base64";
  convsdk::ConversationUtils utils;
  image["value"] = utils.Base64EncodeFromFilePath(ZORVIK_SAMPLES_DIR "/picture.jpg");
  image["width"] = 480;
  image["height"] = 720;
  Json::Value update(Json::objectValue);
  update["type"] = "update_info";
  update["parameters"]["images"].append(image);
  ASSERT_EQ(conversation->UpdateMessage(Json::FastWriter().write(update).c_str()),
            convsdk::kSuccess);

  // A question; then, once the answer has played for a while, another over
  // it. (Unless told that the uplink has no echo, the service tells speech
  // from the answer's echo only after the first second or so, once it has
  // heard what the echo is like.)
  const milliseconds speak_after(c.uplink_echo_free ? 20 : 1300);
  std::chrono::steady_clock::time_point first_byte{};
  Speak(conversation, off_topic, [&] {
    if (seen.AudioBytes() == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (first_byte == std::chrono::steady_clock::time_point{}) first_byte = now;
    return now - first_byte >= speak_after;
  });
  const int interrupts_before = seen.Count(ConvEvent::kVoiceInterruptAccepted) +
                                seen.Count(ConvEvent::kVoiceInterruptDenied);
  EXPECT_EQ(interrupts_before, 0);
  // Accepted: the second answer ends; refused: the first one does.
  const int answers_wanted = c.barge_in ? 2 : 1;
  Speak(conversation, question, [&] {
    return seen.Count(ConvEvent::kDataOutputCompleted) >= answers_wanted;
  });
  EXPECT_EQ(conversation->Disconnect(), convsdk::kSuccess);
  EXPECT_EQ(conversation->DestroyConversation(), convsdk::kSuccess);

  // The client's events: the interruption inside the first answer.
  std::vector<int> types;
  std::vector<std::string> started_rounds;
  for (const Seen::Item& item : seen.events) {
    if (item.type == ConvEvent::kVoiceInterruptAccepted ||
        item.type == ConvEvent::kVoiceInterruptDenied ||
        item.type == ConvEvent::kDataOutputStarted ||
        item.type == ConvEvent::kDataOutputCompleted) {
      types.push_back(item.type);
    }
    if (item.type == ConvEvent::kDataOutputStarted) started_rounds.push_back(item.round);
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], ConvEvent::kDataOutputStarted);
  EXPECT_EQ(types[1], c.barge_in ? ConvEvent::kVoiceInterruptAccepted
                                 : ConvEvent::kVoiceInterruptDenied);
  EXPECT_EQ(types[2], ConvEvent::kDataOutputCompleted);

  // The service's record: the first answer cut (or whole), and with
  // barge-in a second, whole answer in a round of its own.
  const std::vector<Json::Value> answers = zorvike2e::Answers(Record());
  // Refused, the rest of the second question may still make a turn of its
  // own after the answer.
  ASSERT_GE(answers.size(), static_cast<size_t>(answers_wanted));
  if (c.barge_in) {
    ASSERT_EQ(answers.size(), 2u);
  }
  EXPECT_EQ(answers[0]["cut"].asBool(), c.barge_in);
  for (const Json::Value& line : Record()) {
    if (line["event"] == "voice_interrupt") {
      EXPECT_EQ(line["accepted"].asBool(), c.barge_in);
    }
  }
  if (c.barge_in) {
    ASSERT_EQ(started_rounds.size(), 2u);
    EXPECT_NE(started_rounds[0], started_rounds[1]);
    EXPECT_EQ(answers[1]["round_id"].asString(), started_rounds[1]);
    EXPECT_FALSE(answers[1]["cut"].asBool());
    // The cut answer: the SDK may drop what it had not delivered, never add.
    EXPECT_LE(seen.Audio(started_rounds[0]).size(), answers[0]["bytes"].asUInt64());
    // The next turn heard the whole question again.
    EXPECT_NE(answers[1]["hearing"].asString(), "nothing");
  }
  // The last answer the client waited for arrived whole, byte for byte.
  const Json::Value& last = answers[static_cast<size_t>(answers_wanted) - 1];
  const std::string received = seen.Audio(last["round_id"].asString());
  EXPECT_EQ(received.size(), last["bytes"].asUInt64());
  EXPECT_EQ(Sha256Hex(received), last["sha256"].asString());
}

INSTANTIATE_TEST_SUITE_P(Schemes, BargeInE2eTest,
                         ::testing::Values(BargeInCase{"ws", "ws", true},
                                           BargeInCase{"wss", "wss", true},
                                           BargeInCase{"refused", "ws", false},
                                           BargeInCase{"first_words_echo_free", "ws", true,
                                                       true}),
                         [](const ::testing::TestParamInfo<BargeInCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
