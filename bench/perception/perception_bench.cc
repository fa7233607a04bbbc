// Accuracy and cost of the perception stages: intent accuracy over questions
// x voices x speeds x noise, rejection of everyday off-topic sentences, time
// per stage and decoder memory. Prints its figures.
//
//   bench_perception [--max-absorbed-frames N] [--max-score-gap G] [--pool N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "answer/answer_text.h"
#include "perception/looker.h"
#include "perception/recognizer.h"
#include "test_pictures.h"
#include "voice.h"

namespace {

using zorvik::perception::Intent;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Question {
  const char* text;
  Intent intent;
};

const Question kQuestions[] = {
    {"what do you see", Intent::kDescribe},
    {"what do you see in this picture", Intent::kDescribe},
    {"describe the picture", Intent::kDescribe},
    {"what is in front of me", Intent::kDescribe},
    {"tell me what you see", Intent::kDescribe},
    {"what colour is it", Intent::kColours},
    {"what colours do you see", Intent::kColours},
    {"what color is this", Intent::kColours},
    {"is it bright or dark", Intent::kBrightness},
    {"how bright is it", Intent::kBrightness},
    {"how many faces do you see", Intent::kFaces},
    {"how many people are there", Intent::kFaces},
    {"is there anybody", Intent::kFaces},
    {"is there anyone here", Intent::kFaces},
    {"read the text for me", Intent::kText},
    {"what does it say", Intent::kText},
    {"what does the sign say", Intent::kText},
    {"what did I say", Intent::kWhatDidISay},
    {"what did I just say", Intent::kWhatDidISay},
};

const char* const kOffTopic[] = {
    "what time is it",
    "turn on the lights in the kitchen",
    "how is the weather today",
    "play some music please",
    "call my mother",
    "set an alarm for seven",
    "I would like a cup of coffee",
    "where is the nearest station",
    "tell me a joke",
    "the meeting starts at noon",
    "open the door please",
    "how old are you",
};

// espeak-ng names British English plain "en".
const char* const kVoices[] = {"en-us", "en", "en-us+f3"};
const int kRates[] = {120, 150, 180};
const double kNoises[] = {0, 20, 10};  // 0: clean; else SNR in dB

constexpr size_t kChunk = 320;          // 20 ms, as the uplink delivers it
constexpr size_t kPartialEvery = 5;     // chunks between partial reads

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One utterance's raw measures, to replay the off-topic rule at other limits.
struct Sample {
  bool in_set;
  Intent expected;
  Intent grammar;  // the grammar's answer before the off-topic rule
  int absorbed;
  double gap;
};

Intent Decide(const Sample& s, int max_absorbed, double max_gap) {
  return s.absorbed > max_absorbed || s.gap > max_gap ? Intent::kRejected : s.grammar;
}

struct Tally {
  int right = 0, total = 0;
};

struct Timing {
  double audio_s = 0, decode_ms = 0;  // feeding and partials, while speech arrives
  std::vector<double> finish_ms;      // after the end of speech
};

bool Recognize(zorvik::perception::RecognizerPool* pool, const std::vector<int16_t>& pcm,
               zorvik::perception::Recognition* out, Timing* timing) {
  auto recognizer = pool->Acquire();
  if (!recognizer || !recognizer->Start().ok()) return false;
  const auto t0 = Clock::now();
  size_t chunks = 0;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    const size_t n = std::min(kChunk, pcm.size() - at);
    if (!recognizer->Feed(pcm.data() + at, n).ok()) return false;
    if (++chunks % kPartialEvery == 0) (void)recognizer->Partial();
  }
  const auto t1 = Clock::now();
  const bool ok = recognizer->Finish(out).ok();
  const auto t2 = Clock::now();
  timing->audio_s += static_cast<double>(pcm.size()) / 16000;
  timing->decode_ms += Ms(t1 - t0);
  timing->finish_ms.push_back(Ms(t2 - t1));
  return ok;
}

std::string NoiseName(double snr) {
  return snr == 0 ? "clean" : std::to_string(static_cast<int>(snr)) + " dB";
}

template <typename F>
double TimeMs(int reps, F f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return Ms(Clock::now() - t0) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  zorvik::perception::RecognizerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--max-absorbed-frames") == 0) {
      options.max_absorbed_frames = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--max-score-gap") == 0) {
      options.max_score_gap = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--pool") == 0) {
      options.pool_size = std::atoi(argv[i + 1]);
    }
  }

  const long rss0 = RssKb();
  const auto c0 = Clock::now();
  std::unique_ptr<zorvik::perception::RecognizerPool> pool;
  zorvik::Status status = zorvik::perception::RecognizerPool::Create(options, &pool);
  if (!status.ok()) {
    std::fprintf(stderr, "recognizer pool: %s\n", status.message().c_str());
    return 1;
  }
  const double create_ms = Ms(Clock::now() - c0);
  const long rss1 = RssKb();
  std::printf("recognizer pool: %d decoders, %.0f ms to make, RSS +%.1f MB (%.1f MB each)\n",
              pool->size(), create_ms, (rss1 - rss0) / 1024.0,
              (rss1 - rss0) / 1024.0 / pool->size());
  std::printf("off-topic rule: absorbed frames > %d or word score gap > %g\n\n",
              options.max_absorbed_frames, options.max_score_gap);

  // Audio made once per (sentence, voice, rate); noise added per level.
  std::map<std::string, Tally> by_voice, by_rate, by_noise, by_intent;
  Tally in_set, off_topic;
  int wrong_intent = 0, in_set_rejected = 0, wrong_answers = 0;
  Timing timing;
  std::vector<std::string> misses;
  std::vector<Sample> samples;
  uint32_t seed = 1;
  for (const char* voice : kVoices) {
    for (int rate : kRates) {
      for (const Question& q : kQuestions) {
        std::vector<int16_t> clean;
        status = zorvik::bench::Speak(q.text, voice, rate, &clean);
        if (!status.ok()) {
          std::fprintf(stderr, "speech: %s\n", status.message().c_str());
          return 1;
        }
        zorvik::bench::Pad(100, 300, &clean);
        for (double snr : kNoises) {
          std::vector<int16_t> pcm = clean;
          if (snr > 0) zorvik::bench::AddPinkNoise(snr, seed++, &pcm);
          zorvik::perception::Recognition r;
          if (!Recognize(pool.get(), pcm, &r, &timing)) return 1;
          samples.push_back({true, q.intent, zorvik::perception::IntentOfTranscript(r.best_path),
                             r.absorbed_frames, r.score_gap});
          const bool right = r.intent == q.intent;
          for (auto* t : {&in_set, &by_voice[voice], &by_rate[std::to_string(rate)],
                          &by_noise[NoiseName(snr)],
                          &by_intent[zorvik::perception::IntentName(q.intent)]}) {
            t->total++;
            t->right += right;
          }
          if (!right) {
            (r.rejected ? in_set_rejected : wrong_intent)++;
            if (!r.rejected) wrong_answers++;
            misses.push_back(std::string(q.text) + " [" + voice + ", " + std::to_string(rate) +
                             ", " + NoiseName(snr) + "] -> " +
                             (r.rejected ? "rejected (\"" + r.best_path + "\", absorbed " +
                                               std::to_string(r.absorbed_frames) + ")"
                                         : "\"" + r.transcript + "\""));
          }
        }
      }
      for (const char* text : kOffTopic) {
        std::vector<int16_t> clean;
        if (!zorvik::bench::Speak(text, voice, rate, &clean).ok()) return 1;
        zorvik::bench::Pad(100, 300, &clean);
        for (double snr : kNoises) {
          std::vector<int16_t> pcm = clean;
          if (snr > 0) zorvik::bench::AddPinkNoise(snr, seed++, &pcm);
          zorvik::perception::Recognition r;
          if (!Recognize(pool.get(), pcm, &r, &timing)) return 1;
          samples.push_back({false, Intent::kRejected,
                             zorvik::perception::IntentOfTranscript(r.best_path),
                             r.absorbed_frames, r.score_gap});
          off_topic.total++;
          off_topic.right += r.rejected;
          if (!r.rejected) {
            wrong_answers++;
            misses.push_back(std::string("(off-topic) ") + text + " [" + voice + ", " +
                             std::to_string(rate) + ", " + NoiseName(snr) + "] -> \"" +
                             r.transcript + "\" (absorbed " +
                             std::to_string(r.absorbed_frames) + ")");
          }
        }
      }
    }
  }

  auto line = [](const std::string& name, const Tally& t) {
    std::printf("  %-16s %4d / %4d  %6.2f %%\n", name.c_str(), t.right, t.total,
                100.0 * t.right / t.total);
  };
  std::printf("in-set questions (%zu phrasings x 3 voices x 3 speeds x 3 noise levels)\n",
              sizeof(kQuestions) / sizeof(kQuestions[0]));
  line("all", in_set);
  std::printf(" by voice\n");
  for (auto& [k, t] : by_voice) line(k, t);
  std::printf(" by speed (words/min)\n");
  for (auto& [k, t] : by_rate) line(k, t);
  std::printf(" by noise (pink)\n");
  for (auto& [k, t] : by_noise) line(k, t);
  std::printf(" by intent\n");
  for (auto& [k, t] : by_intent) line(k, t);
  std::printf("  misses: %d rejected, %d taken for another question\n", in_set_rejected,
              wrong_intent);
  std::printf("off-topic sentences rejected (%zu sentences x 27 conditions)\n",
              sizeof(kOffTopic) / sizeof(kOffTopic[0]));
  line("all", off_topic);
  std::printf("answers to the wrong question (wrong facts): %d\n", wrong_answers);
  for (const std::string& m : misses) std::printf("  miss: %s\n", m.c_str());

  std::printf("\nthe off-topic rule replayed at other limits (score gap limit as set)\n");
  std::printf("  %-22s %10s %10s\n", "max absorbed frames", "in-set", "off-topic");
  for (int limit : {5, 10, 15, 20, 25, 30, 35, 40, 50, 60, 1000000}) {
    Tally in, off;
    for (const Sample& s : samples) {
      const Intent got = Decide(s, limit, options.max_score_gap);
      Tally& t = s.in_set ? in : off;
      t.total++;
      t.right += got == s.expected;
    }
    std::printf("  %-22d %9.2f%% %9.2f%%\n", limit, 100.0 * in.right / in.total,
                100.0 * off.right / off.total);
  }
  std::vector<std::string> kinds = {"in-set, grammar right", "off-topic"};
  for (int k = 0; k < 2; ++k) {
    std::vector<int> absorbed;
    for (const Sample& s : samples) {
      if (k == 0 ? (s.in_set && s.grammar == s.expected) : !s.in_set) {
        absorbed.push_back(s.absorbed);
      }
    }
    std::sort(absorbed.begin(), absorbed.end());
    if (absorbed.empty()) continue;
    std::printf("  absorbed frames, %-22s min %d, p5 %d, median %d, p95 %d, max %d\n",
                kinds[k].c_str(), absorbed.front(), absorbed[absorbed.size() / 20],
                absorbed[absorbed.size() / 2], absorbed[absorbed.size() * 19 / 20],
                absorbed.back());
  }

  std::vector<double> finish = timing.finish_ms;
  std::sort(finish.begin(), finish.end());
  std::printf("\nrecognition: real-time factor %.4f (feeding 20 ms chunks, partial every 100 ms)\n",
              timing.decode_ms / 1000 / timing.audio_s);
  std::printf("  after end of speech: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              finish[finish.size() / 2], finish[finish.size() * 95 / 100], finish.back());

  // Looking, per frame.
  std::unique_ptr<zorvik::perception::Looker> looker;
  status = zorvik::perception::Looker::Create(zorvik::perception::LookerOptions(), &looker);
  if (!status.ok()) {
    std::fprintf(stderr, "looker: %s\n", status.message().c_str());
    return 1;
  }
  namespace zt = zorvik::testing;
  struct Frame {
    const char* name;
    zorvik::perception::RgbImage image;
  };
  const Frame frames[] = {
      {"green 640x480", zt::SolidPicture(640, 480, {40, 160, 60})},
      {"sign 640x480", zt::TextPicture({"DOUBLE PARKING", "PROHIBITED"}, 640, 480,
                                       {235, 235, 225})},
      {"footballer 600x480", zt::LoadFixture("footballer.jpg")},
      {"robin 380x254", zt::LoadFixture("robin.jpg")},
  };
  std::printf("\nlooking (ms per frame, mean of 5)\n");
  std::printf("  %-20s %8s %8s %8s %8s %8s  facts\n", "frame", "decode", "colours", "bright",
              "faces", "text");
  for (const Frame& f : frames) {
    if (!f.image.valid()) {
      std::printf("  %-20s missing\n", f.name);
      continue;
    }
    const std::vector<uint8_t> jpeg = zt::EncodeJpeg(f.image, 90);
    zorvik::perception::RgbImage decoded;
    const double decode = TimeMs(5, [&] {
      (void)zorvik::perception::DecodeJpeg(jpeg.data(), jpeg.size(), &decoded);
    });
    zorvik::perception::Seen seen;
    using zorvik::perception::kLookBrightness;
    using zorvik::perception::kLookColours;
    using zorvik::perception::kLookFaces;
    using zorvik::perception::kLookText;
    const double colours =
        TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookColours, &seen); });
    const double bright =
        TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookBrightness, &seen); });
    const double faces = TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookFaces, &seen); });
    const double text = TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookText, &seen); });
    (void)looker->LookAtImage(f.image, kLookColours | kLookFaces | kLookText, &seen);
    std::printf("  %-20s %8.2f %8.2f %8.2f %8.2f %8.2f  %s\n", f.name, decode, colours, bright,
                faces, text,
                zorvik::perception::AnswerText(Intent::kDescribe, "", true, seen).c_str());
  }
  return 0;
}
