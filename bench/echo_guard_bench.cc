// The echo guard's learning time and what it costs the first words of an
// answer: how far into an answer the echo's level is known, how soon a user
// on a headset is heard (with the guard, and with the uplink declared free
// of echo), and, for each learning setting tried, whether the answer's own
// echo is ever taken for speech.
//
//   bench_echo_guard [--min-learnt N,N,...]
//
// The answers are the spoken samples under samples/; the uplink is
// simulated in audio time, 20 ms a frame, with the answer sent 300 ms ahead
// of real time as the service sends it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/barge_in.h"
#include "media/audio_encoder.h"
#include "media/echo_guard.h"
#include "media/endpointer.h"

namespace {

using namespace zorvik;
using Pcm = std::vector<int16_t>;

constexpr int kRate = 16000;
constexpr int kFrameMs = 20;
constexpr size_t kFrame = kRate * kFrameMs / 1000;
constexpr int kLeadFrames = 300 / kFrameMs;
constexpr double kVoicedRms = 300.0;
constexpr int kStartFrames = 3;

Pcm LoadPcm(const std::string& name) {
  std::ifstream in(std::string(ZORVIK_SAMPLES_DIR) + "/" + name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pcm pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8)));
  }
  return pcm;
}

double FrameRms(const Pcm& pcm, size_t frame) {
  double sum = 0.0;
  for (size_t i = frame * kFrame; i < (frame + 1) * kFrame; ++i) {
    const double s = i < pcm.size() ? pcm[i] : 0;
    sum += s * s;
  }
  return std::sqrt(sum / kFrame);
}

struct Room {
  double echo_gain = 0.0;  // 0: a headset
  int echo_delay_ms = 0;
  int user_at_ms = -1;  // the user's question from then on; -1: never
  bool reverb = false;  // reflections 30 and 80 ms after the echo, at 1/2 and 1/4
  int noise_rms = 0;    // a steady noise floor (a fan)
};

// What the microphone hears while `answer` plays, for `ms` of audio.
Pcm Microphone(const Pcm& answer, const Pcm& user, const Room& room, int ms) {
  Pcm mic(static_cast<size_t>(kRate) * ms / 1000, 0);
  const int64_t delay = int64_t{kRate} * room.echo_delay_ms / 1000;
  const int64_t user_at = int64_t{kRate} * room.user_at_ms / 1000;
  struct Path {
    int64_t delay;
    double gain;
  };
  std::vector<Path> paths = {{delay, room.echo_gain}};
  if (room.reverb) {
    paths.push_back({delay + kRate * 30 / 1000, room.echo_gain / 2});
    paths.push_back({delay + kRate * 80 / 1000, room.echo_gain / 4});
  }
  uint32_t seed = 12345;
  for (size_t t = 0; t < mic.size(); ++t) {
    double v = 0.0;
    for (const Path& path : paths) {
      const int64_t e = static_cast<int64_t>(t) - path.delay;
      if (e >= 0 && e < static_cast<int64_t>(answer.size())) {
        v += path.gain * answer[static_cast<size_t>(e)];
      }
    }
    if (room.noise_rms > 0) {
      seed = seed * 1664525u + 1013904223u;  // uniform, RMS = range / sqrt(3)
      v += (static_cast<double>(seed >> 8) / (1 << 24) * 2 - 1) * room.noise_rms * std::sqrt(3.0);
    }
    const int64_t u = static_cast<int64_t>(t) - user_at;
    if (room.user_at_ms >= 0 && u >= 0 && u < static_cast<int64_t>(user.size())) {
      v += user[static_cast<size_t>(u)];
    }
    mic[t] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return mic;
}

struct GuardRun {
  int learnt_ms = -1;       // audio time by which the echo's gain was known
  int false_runs = 0;       // runs of voiced frames not taken for echo
  int first_false_ms = -1;  // where the first of them became certain
};

// The guard alone over an echo-only uplink: each run of kStartFrames voiced
// frames it does not explain would have cut the answer.
GuardRun RunGuard(const EchoGuardConfig& config, const Pcm& answer, const Room& room) {
  const int ms = static_cast<int>(answer.size() * 1000 / kRate) + 1000;
  const Pcm mic = Microphone(answer, Pcm(), room, ms);
  const size_t answer_frames = answer.size() / kFrame;
  EchoGuard guard(config);
  GuardRun run;
  size_t sent = 0;
  int voiced_run = 0;
  for (size_t j = 0; j < mic.size() / kFrame; ++j) {
    for (; sent < answer_frames && sent <= j + kLeadFrames; ++sent) {
      guard.AddAnswer(answer.data() + sent * kFrame, kFrame, kRate);
    }
    const double rms = FrameRms(mic, j);
    const bool explained = guard.Explains(rms);
    if (run.learnt_ms < 0 && guard.learnt()) run.learnt_ms = static_cast<int>(j + 1) * kFrameMs;
    if (rms < kVoicedRms || explained) {
      voiced_run = 0;
      continue;
    }
    if (++voiced_run == kStartFrames) {
      ++run.false_runs;
      if (run.first_false_ms < 0) run.first_false_ms = static_cast<int>(j + 1) * kFrameMs;
    }
  }
  return run;
}

// The session's detector, as the service runs it, with the answer going out
// in its wire chunks 300 ms ahead: the audio time of the decision since the
// answer began, or -1 when the user was not heard while it played.
int HeardAtMs(const Pcm& answer, const Pcm& user, const Room& room, bool echo_free) {
  DownstreamAudio audio;
  audio.codec = AudioCodec::kPcm;
  audio.sample_rate = kRate;
  audio.frame_samples = kRate / 50;
  std::vector<WireChunk> chunks;
  if (!EncodeForWire(answer, audio, &chunks).ok()) return -1;
  EndpointerConfig listening;
  listening.sample_rate = kRate;
  BargeInDetector detector(listening, kRate, echo_free);
  detector.StartAnswer();
  const int ms = static_cast<int>(answer.size() * 1000 / kRate);
  const Pcm mic = Microphone(answer, user, room, ms);
  int64_t sent_us = 0;
  size_t next = 0;
  for (size_t j = 0; j < mic.size() / kFrame; ++j) {
    const int64_t due_us = (static_cast<int64_t>(j) + kLeadFrames) * kFrameMs * 1000;
    for (; next < chunks.size() && sent_us <= due_us; ++next) {
      detector.OnAnswerSent(chunks[next]);
      sent_us += chunks[next].duration_us;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(mic.data() + j * kFrame);
    if (detector.Feed(bytes, kFrame * 2)) return static_cast<int>(j + 1) * kFrameMs;
  }
  return -1;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) values.push_back(std::atoi(part.c_str()));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> min_learnt = {25, 20, 15, 10, 5, 3};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--min-learnt") == 0 && i + 1 < argc) {
      min_learnt = ParseList(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--min-learnt N,N,...]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Pcm> answers;
  Pcm long_answer;
  for (const char* name : {"questions/describe.pcm", "questions/off-topic.pcm",
                           "questions/text.pcm"}) {
    answers.push_back(LoadPcm(name));
    long_answer.insert(long_answer.end(), answers.back().begin(), answers.back().end());
  }
  answers.push_back(long_answer);
  const Pcm question = LoadPcm("question.pcm");
  if (question.empty() || long_answer.empty()) {
    std::fprintf(stderr, "no samples under %s\n", ZORVIK_SAMPLES_DIR);
    return 1;
  }

  const EchoGuardConfig defaults;
  std::printf("echo guard: lags %d..%d ms, learn_frames %d, min_learnt %d\n\n",
              defaults.min_lag_ms, defaults.max_lag_ms, defaults.learn_frames,
              defaults.min_learnt);
  std::printf("learning time (audio since the answer's first frame until the echo gain is "
              "known)\n");
  const Room learn_rooms[] = {{0.0, 0}, {0.5, 40}, {0.5, 120}, {0.5, 250}, {0.5, 500}, {0.5, 700}};
  for (const Room& room : learn_rooms) {
    const GuardRun run = RunGuard(defaults, long_answer, room);
    std::printf("  echo gain %.2f delay %3d ms: %5d ms\n", room.echo_gain, room.echo_delay_ms,
                run.learnt_ms);
  }

  std::printf("\nheadset user, question at its own level: heard (decision, audio ms since the "
              "answer began)\n");
  std::printf("  onset ms   guard          uplink_echo_free\n");
  for (int onset : {20, 200, 400, 600, 800, 1000, 1200, 1400, 2000}) {
    const Room room{0.0, 0, onset};
    const int guarded = HeardAtMs(long_answer, question, room, false);
    const int free = HeardAtMs(long_answer, question, room, true);
    auto show = [&](int at) {
      char text[32];
      if (at < 0) {
        std::snprintf(text, sizeof(text), "not heard");
      } else {
        std::snprintf(text, sizeof(text), "%d (+%d)", at, at - onset);
      }
      return std::string(text);
    };
    std::printf("  %8d   %-14s %s\n", onset, show(guarded).c_str(), show(free).c_str());
  }

  // Echo only, at every lag the guard claims and attenuations up to none.
  const double gains[] = {0.1, 0.25, 0.5, 0.75, 1.0};
  struct Condition {
    bool reverb;
    int noise_rms;
  };
  const Condition conditions[] = {{false, 0}, {true, 0}, {false, 150}, {true, 150}};
  std::printf("\nmin_learnt against echo alone: %zu answers x %zu gains x delays 0..700 ms "
              "(20 ms steps) x %zu rooms (dry, reverberant, noise at RMS 150, both)\n",
              answers.size(), std::size(gains), std::size(conditions));
  std::printf("  min_learnt  learning ms (headset)  rooms with a false start  false starts  "
              "first at ms\n");
  for (int learnt : min_learnt) {
    EchoGuardConfig config;
    config.min_learnt = learnt;
    int rooms = 0, rooms_false = 0, false_runs = 0, first = -1;
    for (const Pcm& answer : answers) {
      for (double gain : gains) {
        for (int delay = 0; delay <= 700; delay += 20) {
          for (const Condition& c : conditions) {
          const GuardRun run =
              RunGuard(config, answer, Room{gain, delay, -1, c.reverb, c.noise_rms});
          ++rooms;
          rooms_false += run.false_runs > 0;
          false_runs += run.false_runs;
          if (run.first_false_ms >= 0 && (first < 0 || run.first_false_ms < first)) {
            first = run.first_false_ms;
          }
          }
        }
      }
    }
    const int headset_ms = RunGuard(config, long_answer, Room{0.0, 0}).learnt_ms;
    std::printf("  %10d  %21d  %14d of %4d  %12d  %11d\n", learnt, headset_ms, rooms_false, rooms,
                false_runs, first);
  }
  return 0;
}
