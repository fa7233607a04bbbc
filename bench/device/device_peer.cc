// One device's conversation on the SDK, and nothing else: the workload of
// bench/device-case.sh (microphone audio in real time, taking turns, a camera
// picture at a fixed pace), so that the process's CPU, instructions, threads
// and wake-ups are the SDK's and this loop's alone. Its Python and Node
// peers (bench/python-peer, bench/node-client) play the same workload.
//
//   device_peer --url URL --pcm FILE [--picture JPEG] [--chunk-ms 100]
//               [--seconds 15] [--picture-every-ms 500] [--phases]
//
// The key comes from --api-key or $ZORVIK_API_KEY. With --phases it says
// each phase on stderr ("phase NAME") and waits for SIGUSR2 before going on:
// ready, connected, streamed (audio over), quiet (the last answer has played;
// the conversation stays connected and idle until the signal). At the end one
// JSON line on stdout: answers, answer bytes, events, chunks and pictures sent.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "conversation_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytesPerMs = 32;  // 16 kHz, 16-bit, mono
constexpr int kPauseAfterAnswerMs = 500;
constexpr int kAnswerWaitMs = 15000;

struct Options {
  std::string url;
  std::string api_key;
  std::string pcm;
  std::string picture;
  int chunk_ms = 100;
  double seconds = 15;
  int picture_every_ms = 500;
  bool phases = false;
};

// What the callback shares with the pacing loop.
struct Peer {
  convsdk::Conversation* sdk = nullptr;
  std::atomic<int> answers_ended{0};
  std::atomic<bool> in_answer{false};
  uint64_t events = 0;        // the delivery thread's
  uint64_t answer_bytes = 0;  // the delivery thread's
};

void OnEvent(convsdk::ConvEvent* event, void* param) {
  auto* peer = static_cast<Peer*>(param);
  ++peer->events;
  switch (event->GetMsgType()) {
    case convsdk::ConvEvent::kBinary:
      peer->answer_bytes += static_cast<uint64_t>(event->GetBinaryDataSize());
      break;
    case convsdk::ConvEvent::kDataOutputStarted:
      peer->in_answer = true;
      peer->sdk->SetAction(convsdk::kPlayerStarted, nullptr, 0);
      break;
    case convsdk::ConvEvent::kDataOutputCompleted:
      // As a player would: the answer has played, listen again.
      peer->sdk->SetAction(convsdk::kPlayerStopped, nullptr, 0);
      peer->in_answer = false;
      ++peer->answers_ended;
      break;
    default:
      break;
  }
}

// Says the phase and waits for the go-ahead (SIGUSR2, blocked in every
// thread since the start of main).
void Phase(const Options& options, const char* name) {
  if (!options.phases) return;
  std::fprintf(stderr, "phase %s\n", name);
  std::fflush(stderr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  int signal = 0;
  sigwait(&set, &signal);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ParseArgs(int argc, char** argv, Options* o) {
  if (const char* key = std::getenv("ZORVIK_API_KEY")) o->api_key = key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--phases") {
      o->phases = true;
    } else if (arg == "--url" && has_value) {
      o->url = argv[++i];
    } else if (arg == "--api-key" && has_value) {
      o->api_key = argv[++i];
    } else if (arg == "--pcm" && has_value) {
      o->pcm = argv[++i];
    } else if (arg == "--picture" && has_value) {
      o->picture = argv[++i];
    } else if (arg == "--chunk-ms" && has_value) {
      o->chunk_ms = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      o->seconds = std::atof(argv[++i]);
    } else if (arg == "--picture-every-ms" && has_value) {
      o->picture_every_ms = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return !o->url.empty() && !o->pcm.empty() && o->chunk_ms >= 10 && o->seconds > 0 &&
         o->picture_every_ms > 0 && o->picture_every_ms % o->chunk_ms == 0;
}

std::string StartParams(const Options& o) {
  return std::string("{\"url\":\"") + o.url + "\",\"apikey\":\"" + o.api_key +
         "\",\"mode\":\"full_duplex\",\"log_level\":\"warn\","
         "\"upstream\":{\"audio_format\":\"pcm\",\"sample_rate\":16000},"
         "\"downstream\":{\"audio_format\":\"opus\",\"sample_rate\":24000,"
         "\"intermediate_text\":\"transcript,dialog\"}}";
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the SDK starts a thread, so that only sigwait takes it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: device_peer --url URL --pcm FILE [--api-key KEY] [--picture JPEG]\n"
                 "         [--chunk-ms MS] [--seconds S] [--picture-every-ms MS] [--phases]\n");
    return 2;
  }
  const size_t chunk_bytes = kBytesPerMs * static_cast<size_t>(options.chunk_ms);
  std::string question = ReadFile(options.pcm);
  question.resize((question.size() + chunk_bytes - 1) / chunk_bytes * chunk_bytes, '\0');
  const std::vector<uint8_t> silence(chunk_bytes, 0);
  std::string picture_update;
  if (!options.picture.empty()) {
    convsdk::ConversationUtils utils;
    picture_update = std::string(R"({"type":"update_info","parameters":{"images":[)") +
                     R"({"type":"base64","value":")" +
                     utils.Base64EncodeFromFilePath(options.picture.c_str()) +
                     R"(","width":480,"height":720}]}})";
  }

  Phase(options, "ready");
  Peer peer;
  peer.sdk = convsdk::Conversation::CreateConversation(&OnEvent, nullptr, &peer);
  if (peer.sdk == nullptr) return 1;
  const convsdk::ConvRetCode connected = peer.sdk->Connect(StartParams(options).c_str());
  if (connected != convsdk::kSuccess) {
    std::fprintf(stderr, "device_peer: Connect returned %d\n", static_cast<int>(connected));
    peer.sdk->DestroyConversation();
    return 1;
  }
  if (!picture_update.empty()) {
    peer.sdk->SendResponseData(
        R"({"type":"prompt","parameters":{"biz_params":{"videos":[)"
        R"({"action":"connect","type":"voicechat_video_channel"}]}}})");
    peer.sdk->UpdateMessage(picture_update.c_str());
  }
  Phase(options, "connected");

  // Chunk k leaves at start + k chunks; a late wake-up catches up. The
  // question, silence until its answer has played, a pause, again.
  const int64_t total_chunks = static_cast<int64_t>(options.seconds * 1000) / options.chunk_ms;
  const int64_t question_chunks = static_cast<int64_t>(question.size() / chunk_bytes);
  const int64_t pause_chunks = kPauseAfterAnswerMs / options.chunk_ms;
  const int64_t chunks_per_picture = options.picture_every_ms / options.chunk_ms;
  int64_t question_chunk = 0;  // -1: not asking
  int64_t speak_at = -1;       // -1: awaits the answer
  int64_t asked_at = 0;
  int answers_seen = 0;
  uint64_t pictures = picture_update.empty() ? 0 : 1;
  const Clock::time_point start = Clock::now();
  for (int64_t k = 0; k < total_chunks; ++k) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(k * options.chunk_ms));
    if (question_chunk < 0 && speak_at < 0) {
      const int ended = peer.answers_ended.load();
      if (ended != answers_seen || (k - asked_at) * options.chunk_ms >= kAnswerWaitMs) {
        answers_seen = ended;
        speak_at = k + pause_chunks;
      }
    }
    if (question_chunk < 0 && speak_at >= 0 && k >= speak_at) {
      question_chunk = 0;
      speak_at = -1;
    }
    const uint8_t* chunk = silence.data();
    if (question_chunk >= 0) {
      chunk = reinterpret_cast<const uint8_t*>(question.data()) +
              static_cast<size_t>(question_chunk) * chunk_bytes;
      if (++question_chunk == question_chunks) {
        question_chunk = -1;
        asked_at = k;
        answers_seen = peer.answers_ended.load();
      }
    }
    peer.sdk->SendAudioData(chunk, chunk_bytes, convsdk::kEncoderNone, 0);
    if (!picture_update.empty() && (k + 1) % chunks_per_picture == 0) {
      peer.sdk->UpdateMessage(picture_update.c_str());
      ++pictures;
    }
  }
  Phase(options, "streamed");
  // The last answer plays out before the idle window begins.
  const Clock::time_point quiet_by = Clock::now() + std::chrono::seconds(20);
  while (peer.in_answer.load() && Clock::now() < quiet_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Phase(options, "quiet");

  peer.sdk->Disconnect();
  peer.sdk->DestroyConversation();  // no callback after it: the counts are ours
  const uint64_t events = peer.events;
  const uint64_t answer_bytes = peer.answer_bytes;
  std::printf(
      "{\"client\":\"sdk\",\"answers\":%d,\"answer_bytes\":%llu,\"events\":%llu,"
      "\"chunks\":%lld,\"pictures\":%llu}\n",
      peer.answers_ended.load(), static_cast<unsigned long long>(answer_bytes),
      static_cast<unsigned long long>(events), static_cast<long long>(total_chunks),
      static_cast<unsigned long long>(pictures));
  return 0;
}
