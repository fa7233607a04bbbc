// Accuracy and cost of the perception stages: intent accuracy over questions
// x engines and voices x speeds x acoustic conditions, rejection of everyday
// off-topic sentences, time per stage and decoder memory. Prints its
// figures, also per engine and per condition.
//
//   --engines espeak-ng,flite,festival|all   (espeak-ng by default; an engine
//                                             not installed is skipped)
//   --conditions clean,pink20,pink10,room,telephone,babble|all
//                                            (clean,pink20,pink10 by default)
//   --rt60 S --drr DB      the room (0.5 s, 0 dB)
//   --babble-snr DB        the talkers behind (10 dB)
//   --no-mu-law            the telephone line without its codec
//   bench_perception [--quick] [--no-other-loop] [--other-word-weight W] [--noise-floor N]
//                    [--phone-loop] [--phone-garbage] [--flag -name value]...
//                    [--max-absorbed-frames N] [--max-score-gap G] [--pool N]
//                    [--loop-entries a,b,...] [--min-word-fit F] [--min-path-fit F]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "answer/answer_text.h"
#include "perception/grammar.h"
#include "perception/looker.h"
#include "perception/recognizer.h"
#include "conditions.h"
#include "engines.h"
#include "test_pictures.h"
#include "voice.h"

namespace {

using zorvik::perception::Intent;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread: other work on a shared machine inflates the
// wall clock, not this.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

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

// Everyday requests, several close to the questions in words or form. Some
// hold words the off-topic loop lacks (keys, outside, london, chocolate...).
const char* const kOffTopic[] = {
    "what time is it",
    "what is the weather like",
    "what day is it today",
    "how old are you",
    "tell me a joke",
    "who are you",
    "what is your name",
    "is it raining",
    "how many days are in a week",
    "set an alarm for seven",
    "turn on the lights in the kitchen",
    "how is the weather today",
    "play some music please",
    "call my mother",
    "I would like a cup of coffee",
    "where is the nearest station",
    "the meeting starts at noon",
    "open the door please",
    "where are my keys",
    "is it cold outside",
    "is there any coffee left",
    "how many people live in london",
    "do you like chocolate",
    "what is the capital of france",
    "can you help me",
};

const int kRates[] = {120, 150, 180};

using zorvik::bench::Condition;
using zorvik::bench::EngineVoice;
using zorvik::bench::Setup;

// What the talkers behind say: none of it a question.
const char* const kBabbleLines[] = {
    "we went to the market on saturday morning",
    "my sister bought a new car last week",
    "the children played in the garden after school",
    "dinner will be ready in about ten minutes",
    "he said the train was late again",
    "the bank closes early on friday",
};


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
  double worst_fit, path_fit;
  int noise_frames;
  double longest_phone;
};

Intent Decide(const Sample& s, int max_absorbed, double max_gap) {
  return s.absorbed > max_absorbed || s.gap > max_gap ? Intent::kRejected : s.grammar;
}

struct Tally {
  int right = 0, total = 0;
};

struct Timing {
  double audio_s = 0, decode_ms = 0;  // feeding and partials, while speech arrives
  double decode_cpu_ms = 0, finish_cpu_ms = 0;  // the same in CPU time
  std::vector<double> finish_ms;      // after the end of speech
};

std::string VoiceName(const EngineVoice& v) {
  return std::string(zorvik::bench::EngineName(v.engine)) + " " + v.voice;
}


bool Recognize(zorvik::perception::RecognizerPool* pool, const std::vector<int16_t>& pcm,
               zorvik::perception::Recognition* out, Timing* timing) {
  auto recognizer = pool->Acquire();
  if (!recognizer || !recognizer->Start().ok()) return false;
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCpuMs();
  size_t chunks = 0;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    const size_t n = std::min(kChunk, pcm.size() - at);
    if (!recognizer->Feed(pcm.data() + at, n).ok()) return false;
    if (++chunks % kPartialEvery == 0) (void)recognizer->Partial();
  }
  const auto t1 = Clock::now();
  const double cpu1 = ThreadCpuMs();
  const bool ok = recognizer->Finish(out).ok();
  const auto t2 = Clock::now();
  timing->decode_cpu_ms += cpu1 - cpu0;
  timing->finish_cpu_ms += ThreadCpuMs() - cpu1;
  timing->audio_s += static_cast<double>(pcm.size()) / 16000;
  timing->decode_ms += Ms(t1 - t0);
  timing->finish_ms.push_back(Ms(t2 - t1));
  return ok;
}

// The headline figures of one engine or condition.
struct Figures {
  Tally in_set, off_topic;
  int wrong = 0;  // answers to the wrong question
  double audio_s = 0, decode_ms = 0, cpu_ms = 0;
};

// What the runs add up to.
struct Results {
  std::map<std::string, Tally> by_voice, by_rate, by_noise, by_intent;
  std::map<std::string, Figures> by_engine, by_condition, by_both;
  Tally in_set, off_topic;
  int wrong_intent = 0, in_set_rejected = 0, wrong_answers = 0;
  Timing timing;
  std::vector<std::string> misses;
  std::vector<Sample> samples;
};

// One sentence in one voice and speed, in every condition. An off-topic
// sentence expects kRejected.
bool RunSentence(zorvik::perception::RecognizerPool* pool, zorvik::bench::Synthesizer* synth,
                 const char* text, bool in_set, Intent expected, const EngineVoice& voice_of,
                 int rate, const Setup& setup, uint32_t* seed, Results* res) {
  const std::vector<int16_t>* spoken = nullptr;
  zorvik::Status status = synth->Speak(voice_of, text, rate, &spoken);
  if (!status.ok()) {
    std::fprintf(stderr, "speech: %s\n", status.message().c_str());
    return false;
  }
  std::vector<int16_t> clean = *spoken;
  zorvik::bench::Pad(100, 300, &clean);
  const std::string voice_name = VoiceName(voice_of);
  const char* const voice = voice_name.c_str();
  const char* const engine = zorvik::bench::EngineName(voice_of.engine);
  for (Condition condition : setup.conditions) {
    std::vector<int16_t> pcm = clean;
    status = zorvik::bench::ApplyCondition(condition, setup, seed, &pcm);
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", zorvik::bench::ConditionName(condition),
                   status.message().c_str());
      return false;
    }
    const std::string condition_name = zorvik::bench::ConditionName(condition);
    const Timing before = res->timing;
    zorvik::perception::Recognition r;
    if (!Recognize(pool, pcm, &r, &res->timing)) return false;
    Figures* figures[] = {&res->by_engine[engine], &res->by_condition[condition_name],
                          &res->by_both[std::string(engine) + " / " + condition_name]};
    const bool taken_wrong = r.intent != expected && !r.rejected;
    for (Figures* f : figures) {
      Tally& t = in_set ? f->in_set : f->off_topic;
      t.total++;
      t.right += r.intent == expected;
      f->wrong += taken_wrong;
      f->audio_s += res->timing.audio_s - before.audio_s;
      f->decode_ms += res->timing.decode_ms - before.decode_ms;
      f->cpu_ms += res->timing.decode_cpu_ms - before.decode_cpu_ms;
    }
    res->samples.push_back(
        {in_set, expected,
         r.other_path ? Intent::kRejected : zorvik::perception::IntentOfTranscript(r.best_path),
         r.absorbed_frames, r.score_gap, r.worst_word_fit, r.path_fit, r.noise_frames,
         r.longest_phone});
    const bool right = r.intent == expected;
    const std::string where = std::string(text) + " [" + voice + ", " + std::to_string(rate) +
                              ", " + condition_name + "] -> ";
    const std::string heard = "\"" + r.best_path + "\"" +
                              (r.absorbed_frames > 0
                                   ? " (absorbed " + std::to_string(r.absorbed_frames) + ")"
                                   : std::string());
    if (!in_set) {
      res->off_topic.total++;
      res->off_topic.right += right;
      if (!right) {
        res->wrong_answers++;
        res->misses.push_back("(off-topic) " + where + "taken: " + heard);
      }
      continue;
    }
    for (Tally* t : {&res->in_set, &res->by_voice[voice], &res->by_rate[std::to_string(rate)],
                     &res->by_noise[condition_name],
                     &res->by_intent[zorvik::perception::IntentName(expected)]}) {
      t->total++;
      t->right += right;
    }
    if (right) continue;
    if (r.rejected) {
      res->in_set_rejected++;
      res->misses.push_back(where + "rejected: " + heard);
    } else {
      res->wrong_intent++;
      res->wrong_answers++;
      res->misses.push_back(where + "wrong question: " + heard);
    }
  }
  return true;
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
  bool quick = false;  // the middle speed only
  std::vector<zorvik::bench::Engine> engines = {zorvik::bench::Engine::kEspeakNg};
  Setup setup;
  setup.conditions = {Condition::kClean, Condition::kPink20, Condition::kPink10};
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--engines") == 0 && has_value) {
      if (!zorvik::bench::ParseEngines(argv[++i], &engines)) {
        std::fprintf(stderr, "no such engine in %s (espeak-ng, flite, festival, all)\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--conditions") == 0 && has_value) {
      if (!zorvik::bench::ParseConditions(argv[++i], &setup.conditions)) {
        std::fprintf(stderr,
                     "no such condition in %s (clean, pink20, pink10, room, telephone, babble, "
                     "all)\n",
                     argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--rt60") == 0 && has_value) {
      setup.rt60_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--drr") == 0 && has_value) {
      setup.drr_db = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--babble-snr") == 0 && has_value) {
      setup.babble_snr_db = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-mu-law") == 0) {
      setup.mu_law = false;
    } else if (std::strcmp(argv[i], "--no-other-loop") == 0) {
      options.other_loop = false;
    } else if (std::strcmp(argv[i], "--noise-floor") == 0 && has_value) {
      options.noise_floor = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--phone-loop") == 0) {
      options.phone_loop = true;
    } else if (std::strcmp(argv[i], "--other-word-weight") == 0 && has_value) {
      options.other_word_weight = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--short-loop") == 0 && has_value) {
      const size_t letters = std::atoi(argv[++i]);
      for (const std::string& w : zorvik::perception::OtherWords()) {
        if (w.size() <= letters) options.other_words.push_back(w);
      }
    } else if (std::strcmp(argv[i], "--loop-entries") == 0 && has_value) {
      std::istringstream in(argv[++i]);  // "aa,ae,..." sorted
      for (std::string entry; std::getline(in, entry, ',');) options.other_words.push_back(entry);
    } else if (std::strcmp(argv[i], "--phone-garbage") == 0) {  // later flags may change it
      options.other_phones = true;
      options.other_word_weight = 1e-4;
      options.min_word_fit = -75;
      options.min_path_fit = -49;
    } else if (std::strcmp(argv[i], "--flag") == 0 && i + 2 < argc) {
      options.decoder_flags.push_back(argv[++i]);
      options.decoder_flags.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--max-absorbed-frames") == 0 && has_value) {
      options.max_absorbed_frames = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--min-word-fit") == 0 && has_value) {
      options.min_word_fit = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--min-path-fit") == 0 && has_value) {
      options.min_path_fit = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--max-score-gap") == 0 && has_value) {
      options.max_score_gap = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--pool") == 0 && has_value) {
      options.pool_size = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown or incomplete option %s\n", argv[i]);
      return 2;
    }
  }

  // The chosen voices of the engines that are here. The talkers behind
  // speak in every voice that is here, whichever are chosen.
  std::vector<EngineVoice> voices, talker_voices;
  for (const EngineVoice& v : zorvik::bench::AllVoices()) {
    std::string why;
    if (!zorvik::bench::EngineAvailable(v.engine, &why)) continue;
    talker_voices.push_back(v);
    if (std::find(engines.begin(), engines.end(), v.engine) != engines.end()) voices.push_back(v);
  }
  for (zorvik::bench::Engine e : engines) {
    std::string why;
    if (!zorvik::bench::EngineAvailable(e, &why)) {
      std::printf("%s skipped: %s\n", zorvik::bench::EngineName(e), why.c_str());
    }
  }
  if (voices.empty()) {
    std::fprintf(stderr, "no engine to speak with\n");
    return 1;
  }
  zorvik::bench::Synthesizer synth;
  if (std::find(setup.conditions.begin(), setup.conditions.end(), Condition::kBabble) !=
      setup.conditions.end()) {
    for (size_t i = 0; i < sizeof(kBabbleLines) / sizeof(kBabbleLines[0]); ++i) {
      for (const EngineVoice& v : talker_voices) {
        const std::vector<int16_t>* pcm = nullptr;
        if (!synth.Speak(v, kBabbleLines[i], kRates[1], &pcm).ok()) return 1;
        setup.babble.push_back(pcm);
      }
    }
  }
  {  // the synthesizer's own memory stays out of the decoders' figures
    std::vector<int16_t> warm;
    if (!zorvik::bench::Speak("hello", "en-us", kRates[0], &warm).ok()) return 1;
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
  std::printf("off-topic rule: %s", !options.other_loop    ? ""
                                    : options.other_phones ? "phone loop in the grammar"
                                                           : "word loop in the grammar");
  if (options.other_loop) std::printf(" (word weight %g)", options.other_word_weight);
  std::printf(", noise floor +-%d", options.noise_floor);
  if (options.phone_loop) {
    std::printf("%sphone loop: absorbed frames > %d or word score gap > %g",
                options.other_loop ? "; " : "", options.max_absorbed_frames,
                options.max_score_gap);
  }
  for (size_t i = 0; i + 1 < options.decoder_flags.size(); i += 2) {
    std::printf(" %s %s", options.decoder_flags[i].c_str(), options.decoder_flags[i + 1].c_str());
  }
  if (!options.other_words.empty()) std::printf(" (%zu loop entries)", options.other_words.size());
  if (options.min_word_fit > -1e29 || options.min_path_fit > -1e29) {
    std::printf("; fit at least %g per word, %g over the path", options.min_word_fit,
                options.min_path_fit);
  }
  std::printf("\n\n");

  // Audio made once per (sentence, voice, rate); each condition on a copy.
  Results res;
  uint32_t seed = 1;
  int voice_rates = 0;
  for (const EngineVoice& voice : voices) {
    for (int rate : kRates) {
      if ((quick || !voice.paced) && rate != kRates[1]) continue;
      ++voice_rates;
      for (const Question& q : kQuestions) {
        if (!RunSentence(pool.get(), &synth, q.text, true, q.intent, voice, rate, setup, &seed,
                         &res)) {
          return 1;
        }
      }
      for (const char* text : kOffTopic) {
        if (!RunSentence(pool.get(), &synth, text, false, Intent::kRejected, voice, rate, setup,
                         &seed, &res)) {
          return 1;
        }
      }
    }
  }
  const long rss2 = RssKb();

  auto line = [](const std::string& name, const Tally& t) {
    std::printf("  %-16s %4d / %4d  %6.2f %%\n", name.c_str(), t.right, t.total,
                100.0 * t.right / t.total);
  };
  std::printf("in-set questions (%zu phrasings x %d voice-speeds x %zu conditions)\n",
              sizeof(kQuestions) / sizeof(kQuestions[0]), voice_rates, setup.conditions.size());
  line("all", res.in_set);
  std::printf(" by voice\n");
  for (auto& [k, t] : res.by_voice) line(k, t);
  std::printf(" by speed (words/min)\n");
  for (auto& [k, t] : res.by_rate) line(k, t);
  std::printf(" by condition\n");
  for (auto& [k, t] : res.by_noise) line(k, t);
  std::printf(" by intent\n");
  for (auto& [k, t] : res.by_intent) line(k, t);
  std::printf("  misses: %d rejected, %d taken for another question\n", res.in_set_rejected,
              res.wrong_intent);
  std::printf("off-topic sentences rejected (%zu sentences x %d voice-speeds x %zu conditions)\n",
              sizeof(kOffTopic) / sizeof(kOffTopic[0]), voice_rates, setup.conditions.size());
  line("all", res.off_topic);
  std::printf("answers to the wrong question (wrong facts): %d\n", res.wrong_answers);
  {
    auto table = [](const char* title, const std::map<std::string, Figures>& rows) {
      std::printf(" %s\n  %-24s %16s %16s %6s %8s %8s\n", title, "", "in-set right",
                  "off-topic rej.", "wrong", "RTF", "RTF cpu");
      for (const auto& [name, f] : rows) {
        std::printf("  %-24s %5d/%4d %5.1f%% %5d/%4d %5.1f%% %6d %8.4f %8.4f\n", name.c_str(),
                    f.in_set.right, f.in_set.total,
                    100.0 * f.in_set.right / std::max(1, f.in_set.total), f.off_topic.right,
                    f.off_topic.total, 100.0 * f.off_topic.right / std::max(1, f.off_topic.total),
                    f.wrong, f.decode_ms / 1000 / f.audio_s, f.cpu_ms / 1000 / f.audio_s);
      }
    };
    std::printf("per engine and condition (room: RT60 %.2f s, direct/reverberant %.0f dB; "
                "telephone: %s; babble: %d talkers at %.0f dB)\n",
                setup.rt60_s, setup.drr_db, setup.mu_law ? "with mu-law" : "no codec",
                zorvik::bench::kBabbleTalkers, setup.babble_snr_db);
    table("by engine", res.by_engine);
    table("by condition", res.by_condition);
    table("by engine and condition", res.by_both);
  }
  for (const std::string& m : res.misses) std::printf("  miss: %s\n", m.c_str());

  if (options.phone_loop) {
    std::printf("\nthe phone-loop rule replayed at other limits (score gap limit as set)\n");
    std::printf("  %-22s %10s %10s\n", "max absorbed frames", "in-set", "off-topic");
    for (int limit : {5, 10, 15, 20, 25, 30, 35, 40, 50, 60, 1000000}) {
      Tally in, off;
      for (const Sample& s : res.samples) {
        const Intent got = Decide(s, limit, options.max_score_gap);
        Tally& t = s.in_set ? in : off;
        t.total++;
        t.right += got == s.expected;
      }
      std::printf("  %-22d %9.2f%% %9.2f%%\n", limit, 100.0 * in.right / in.total,
                  100.0 * off.right / off.total);
    }
    const char* const kinds[] = {"in-set, grammar right", "off-topic"};
    for (int k = 0; k < 2; ++k) {
      std::vector<int> absorbed;
      for (const Sample& s : res.samples) {
        if (k == 0 ? (s.in_set && s.grammar == s.expected) : !s.in_set) {
          absorbed.push_back(s.absorbed);
        }
      }
      std::sort(absorbed.begin(), absorbed.end());
      if (absorbed.empty()) continue;
      std::printf("  absorbed frames, %-22s min %d, p5 %d, median %d, p95 %d, max %d\n",
                  kinds[k], absorbed.front(), absorbed[absorbed.size() / 20],
                  absorbed[absorbed.size() / 2], absorbed[absorbed.size() * 19 / 20],
                  absorbed.back());
    }
  }

  {  // rejection by how well the question words fit, replayed
    auto percentiles = [](const char* name, std::vector<double> v) {
      if (v.empty()) return;
      std::sort(v.begin(), v.end());
      std::printf("  %-34s p1 %8.0f p5 %8.0f p25 %8.0f median %8.0f p95 %8.0f\n", name,
                  v[v.size() / 100], v[v.size() / 20], v[v.size() / 4], v[v.size() / 2],
                  v[v.size() * 19 / 20]);
    };
    std::vector<double> in_worst, off_worst, in_path, off_path, in_long, off_long, in_noise,
        off_noise;
    for (const Sample& s : res.samples) {
      if (s.grammar == zorvik::perception::Intent::kRejected) continue;
      if (s.in_set && s.grammar == s.expected) {
        in_worst.push_back(s.worst_fit);
        in_path.push_back(s.path_fit);
        in_long.push_back(-s.longest_phone);
        in_noise.push_back(-s.noise_frames);
      } else if (!s.in_set) {
        off_long.push_back(-s.longest_phone);
        off_noise.push_back(-s.noise_frames);
        off_worst.push_back(s.worst_fit);
        off_path.push_back(s.path_fit);
      }
    }
    std::printf("\nfit of the question words (taken by the grammar; per frame)\n");
    percentiles("worst word, in-set and right", in_worst);
    percentiles("worst word, off-topic", off_worst);
    percentiles("whole path, in-set and right", in_path);
    percentiles("whole path, off-topic", off_path);
    percentiles("-frames/phone, in-set and right", in_long);
    percentiles("-frames/phone, off-topic", off_long);
    percentiles("-noise frames, in-set and right", in_noise);
    percentiles("-noise frames, off-topic", off_noise);
    {  // frames per phone and worst word together
      std::sort(in_worst.begin(), in_worst.end());
      std::sort(in_long.begin(), in_long.end());
      std::printf("  %-12s %-12s %8s %8s %6s\n", "min worst", "max fr/ph", "in-set", "off-top",
                  "wrong");
      for (double ws : {0.0, 0.01, 0.02, 0.03, 0.05}) {
        for (double ls : {0.0, 0.01, 0.02, 0.03, 0.05, 0.08}) {
          const double wl = ws == 0 || in_worst.empty()
                                ? -1e18
                                : in_worst[static_cast<size_t>(ws * in_worst.size())];
          const double ll = ls == 0 || in_long.empty()
                                ? 1e18
                                : -in_long[static_cast<size_t>(ls * in_long.size())];
          Tally in, off;
          int wrong = 0;
          for (const Sample& s : res.samples) {
            Intent got = s.grammar;
            if (got != Intent::kRejected && (s.worst_fit < wl || s.longest_phone > ll)) {
              got = Intent::kRejected;
            }
            Tally& t = s.in_set ? in : off;
            t.total++;
            t.right += got == s.expected;
            wrong += got != s.expected && got != Intent::kRejected;
          }
          std::printf("  %-12g %-12g %7.2f%% %7.2f%% %6d\n", wl, ll, 100.0 * in.right / in.total,
                      100.0 * off.right / off.total, wrong);
        }
      }
    }
    std::printf("  %-12s %-12s %8s %8s %6s\n", "min worst", "min path", "in-set", "off-top",
                "wrong");
    // Limits at shares of the in-set questions' own figures.
    std::sort(in_worst.begin(), in_worst.end());
    std::sort(in_path.begin(), in_path.end());
    std::vector<double> worst_limits = {-1e18}, path_limits = {-1e18};
    for (double share : {0.005, 0.01, 0.02, 0.03, 0.05, 0.08}) {
      if (in_worst.empty()) break;
      worst_limits.push_back(in_worst[static_cast<size_t>(share * in_worst.size())]);
      path_limits.push_back(in_path[static_cast<size_t>(share * in_path.size())]);
    }
    for (double wl : worst_limits) {
      for (double pl : path_limits) {
        Tally in, off;
        int wrong = 0;
        for (const Sample& s : res.samples) {
          Intent got = s.grammar;
          if (got != zorvik::perception::Intent::kRejected &&
              (s.worst_fit < wl || s.path_fit < pl)) {
            got = zorvik::perception::Intent::kRejected;
          }
          Tally& t = s.in_set ? in : off;
          t.total++;
          t.right += got == s.expected;
          wrong += got != s.expected && got != zorvik::perception::Intent::kRejected;
        }
        std::printf("  %-12g %-12g %7.2f%% %7.2f%% %6d\n", wl, pl, 100.0 * in.right / in.total,
                    100.0 * off.right / off.total, wrong);
      }
    }
  }

  std::vector<double> finish = res.timing.finish_ms;
  std::sort(finish.begin(), finish.end());
  std::printf(
      "\nrecognition: real-time factor %.4f (feeding 20 ms chunks, partial every 100 ms)\n",
      res.timing.decode_ms / 1000 / res.timing.audio_s);
  std::printf("  in CPU time: real-time factor %.4f, final result %.2f ms a turn (mean)\n",
              res.timing.decode_cpu_ms / 1000 / res.timing.audio_s,
              res.timing.finish_cpu_ms / res.timing.finish_ms.size());
  std::printf("  after end of speech: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              finish[finish.size() / 2], finish[finish.size() * 95 / 100], finish.back());
  std::printf("  RSS after all utterances: +%.1f MB more than the new pool\n",
              (rss2 - rss1) / 1024.0);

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
