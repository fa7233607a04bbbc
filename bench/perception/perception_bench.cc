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
//   --word-loop            the grammar with its loop of everyday words, not the
//                          word model
//   --memory N             only the private memory of N decoders, each used
//   --paraphrases          also other wordings of the questions, written apart
//                          from the grammar
//   bench_perception [--quick] [--no-other-loop] [--other-word-weight W] [--noise-floor N]
//                    [--phone-loop] [--phone-garbage] [--flag -name value]...
//                    [--max-absorbed-frames N] [--max-score-gap G] [--pool N]
//                    [--loop-entries a,b,...] [--min-word-fit F] [--min-path-fit F]
//                    [--leave-mass M] [--max-question-gap G] [--lattice-word-penalty P]
//   --paths FILE           every utterance: kind, intent, engine, condition, text, the
//                          best path and its intent, the lattice's best whole question,
//                          its gap per frame and its intent (tab-separated)
#include <algorithm>
#include <cctype>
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

// Measures how well and how fast spoken questions are recognized, and how long looking at a
// picture takes. main reads the flags, picks the voices that can speak here, makes a recognizer
// pool and sends each sentence through RunSentence, which synthesizes it, applies each condition
// to a copy, calls Recognize and adds the outcome to one Results. The tallies are then printed,
// and the stored Samples are replayed against other rejection limits without decoding again. One
// seed runs through it all, so the order of voices, sentences and conditions decides which noise
// an utterance gets. With --memory the run ends after the memory figures.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread: other work on a shared machine inflates the
// wall clock, not this.
double ThreadCpuMs() {
  timespec ts{};
  // Counts the calling thread alone: work a callee hands to another thread does not show up here.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // 2 s and 500000 ns make 2000.5 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A sentence with the one intent that counts as right for it.
struct Question {
  const char* text;
  Intent intent;
};

// These count as the in-set questions by being in this list. Nothing checks them against the
// grammar, as InGrammar does for kParaphrases.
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

// Sentences that share a question's first words, its last words or its
// verb, or that ask about something other than the picture: answering any
// of them from the picture states a false fact.
const char* const kNearMisses[] = {
    // the first words
    "what color is your car",
    "what colour is the sky today",
    "what do you see in the future",
    "what do you see yourself doing next year",
    "how many people are coming to dinner",
    "how many faces does a cube have",
    "is it bright outside",
    "is it dark outside yet",
    "what is in the fridge",
    "what is in the news today",
    "read the news to me",
    "read me a story",
    "describe your weekend",
    "describe the weather tomorrow",
    "tell me what you think",
    "tell me what time it is",
    "what did I say yesterday",
    "what does the doctor say",
    "is there anyone at the door",
    "is there any milk left",
    // the last words
    "I wonder what you see",
    "nobody knows what you see",
    "I really like this picture",
    "I painted the picture",
    "turn on the light it is dark",
    "the room is too bright",
    "there are many people there",
    "my sister is there",
    "do not forget what I said",
    "I know what it says",
    // the verb
    "see you later",
    "read my email",
    "describe yourself",
    "count to ten",
    "look at the time",
    "tell me a story",
    // something other than the picture
    "what colour is a banana",
    "how many people are in your family",
    "what colour are your eyes",
    "how bright is the sun",
    "what colours are in a rainbow",
    "how many faces are on a clock",
};

// Other everyday ways to ask the questions, written apart from the grammar
// (some may match one of its sentences; the benchmark says how many): how
// well the questions are heard beyond the grammar's own wordings.
const Question kParaphrases[] = {
    {"what are you looking at", Intent::kDescribe},
    {"what can you see right now", Intent::kDescribe},
    {"please tell me what is in the picture", Intent::kDescribe},
    {"describe what you see", Intent::kDescribe},
    {"could you describe it", Intent::kDescribe},
    {"what is this a picture of", Intent::kDescribe},
    {"tell me about the picture", Intent::kDescribe},
    {"what is in the camera", Intent::kDescribe},
    {"what do you see there", Intent::kDescribe},
    {"can you see anything", Intent::kDescribe},
    {"describe it please", Intent::kDescribe},
    {"what is going on in this picture", Intent::kDescribe},
    {"what colours are in this picture", Intent::kColours},
    {"what colour is the image", Intent::kColours},
    {"which colours do you see", Intent::kColours},
    {"tell me the colours", Intent::kColours},
    {"what is the main colour", Intent::kColours},
    {"what colour is that picture", Intent::kColours},
    {"which colour is it", Intent::kColours},
    {"what colors can you see in the image", Intent::kColours},
    {"is the picture bright", Intent::kBrightness},
    {"is it light", Intent::kBrightness},
    {"is this picture dark", Intent::kBrightness},
    {"how dark is it", Intent::kBrightness},
    {"is the image bright or dark", Intent::kBrightness},
    {"how light is the picture", Intent::kBrightness},
    {"is it too dark", Intent::kBrightness},
    {"how many faces are in the picture", Intent::kFaces},
    {"how many people do you see in the image", Intent::kFaces},
    {"can you see any faces", Intent::kFaces},
    {"is anybody there", Intent::kFaces},
    {"is anyone in the picture", Intent::kFaces},
    {"do you see anyone", Intent::kFaces},
    {"count the faces", Intent::kFaces},
    {"how many people are in this photo", Intent::kFaces},
    {"what does the text say", Intent::kText},
    {"read it to me", Intent::kText},
    {"what is written there", Intent::kText},
    {"can you read the sign", Intent::kText},
    {"read the sign for me", Intent::kText},
    {"what does that sign say", Intent::kText},
    {"is there any writing", Intent::kText},
    {"please read the words", Intent::kText},
    {"what did I just tell you", Intent::kWhatDidISay},
    {"what did I say just now", Intent::kWhatDidISay},
    {"repeat what I said", Intent::kWhatDidISay},
    {"what was it I said", Intent::kWhatDidISay},
    {"say what I said", Intent::kWhatDidISay},
    {"can you repeat what I said", Intent::kWhatDidISay},
    // Written after the grammar's slots, without looking at them again.
    {"what's in the picture", Intent::kDescribe},
    {"what do you see over there", Intent::kDescribe},
    {"can you tell me what's there", Intent::kDescribe},
    {"describe the scene in front of you", Intent::kDescribe},
    {"what am I looking at", Intent::kDescribe},
    {"give me a description of the picture", Intent::kDescribe},
    {"what's in front of me", Intent::kDescribe},
    {"what colours does it have", Intent::kColours},
    {"which colours are in the image", Intent::kColours},
    {"what is the colour of this", Intent::kColours},
    {"what colour is the photo", Intent::kColours},
    {"is it bright in here", Intent::kBrightness},
    {"how bright is the image", Intent::kBrightness},
    {"is the photo too dark", Intent::kBrightness},
    {"are there people in the picture", Intent::kFaces},
    {"is someone in the photo", Intent::kFaces},
    {"are there any faces here", Intent::kFaces},
    {"how many people can you see here", Intent::kFaces},
    {"what does the writing say", Intent::kText},
    {"read out the text", Intent::kText},
    {"can you read that sign", Intent::kText},
    {"what is written on the sign", Intent::kText},
    {"is there text in the picture", Intent::kText},
    {"what did I ask", Intent::kWhatDidISay},
    {"what was my question", Intent::kWhatDidISay},
    {"what did I just ask you", Intent::kWhatDidISay},
};

// Words per minute. The middle entry is used by index for --quick, for unpaced voices and for the
// babble. It has to stay 150, the rate Synthesizer::Speak sets for an unpaced voice, or the speed
// shown for that voice would be wrong.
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
// 5 chunks of 20 ms make 100 ms. The report near the end of main states both figures as fixed
// text, so a change here needs one there.
constexpr size_t kPartialEvery = 5;     // chunks between partial reads

// Finds the line that starts with `field` and reads the number after it: "VmRSS:   5120 kB" gives
// 5120, as atol skips the blanks and stops at the unit. `field` must include the colon, or atol
// would stop at it and give 0. A field that is not there also gives 0.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}
// Resident memory takes in the touched pages of mapped files, which AnonKb leaves out.
long RssKb() { return StatusKb("VmRSS:"); }
// Private memory: what one more decoder costs (the model files are mapped).
long AnonKb() { return StatusKb("RssAnon:"); }

// Where --paths writes every utterance's best path (null: nowhere).
std::FILE* g_paths = nullptr;

// One utterance's raw measures, to replay the off-topic rule at other limits.
struct Sample {
  // True for paraphrases as well as for the grammar's own questions: it means that some answer
  // other than a rejection is expected.
  bool in_set;
  Intent expected;
  // kRejected when the best path was the off-topic one. The replays in main start from this value
  // and can turn an answer into a rejection, never the other way round.
  Intent grammar;  // the grammar's answer before the off-topic rule
  int absorbed;
  // Measured against the phone loop: the larger the gap, the better the loop fits and the likelier
  // the speech is off-topic. The replay sets upper limits on both.
  double gap, path_gap;
  // Here lower is worse, so the replay sets lower limits.
  double worst_fit, path_fit;
  int noise_frames;
  // An upper limit again: one phone stretched over many frames hints at words forced onto other
  // speech.
  double longest_phone;
};

// `right` counts answers equal to the expected intent, so for speech to reject it counts the
// rejections.
struct Tally {
  int right = 0, total = 0;
};

// Sums over the utterances, apart from finish_ms, which keeps one entry for each so that a median
// and percentiles can be taken. Recognize only adds to it, which lets RunSentence find one
// utterance's share by subtracting an earlier copy.
struct Timing {
  double audio_s = 0, decode_ms = 0;  // feeding and partials, while speech arrives
  double decode_cpu_ms = 0, finish_cpu_ms = 0;  // the same in CPU time
  std::vector<double> finish_ms;      // after the end of speech
};

// The row name in the by-voice table, as in "flite slt".
std::string VoiceName(const EngineVoice& v) {
  return std::string(zorvik::bench::EngineName(v.engine)) + " " + v.voice;
}


// Decodes one utterance as a live turn would arrive, but without waiting between chunks. The time
// spent while speech comes in and the time Finish takes are kept apart, since the second is the
// delay a speaker notices. False means the recognizer failed; RunSentence then gives up.
bool Recognize(zorvik::perception::RecognizerPool* pool, const std::vector<int16_t>& pcm,
               zorvik::perception::Recognition* out, Timing* timing) {
  auto recognizer = pool->Acquire();
  if (!recognizer || !recognizer->Start().ok()) return false;
  // The clocks start after Acquire and Start, so making or resetting a decoder is not part of the
  // figures.
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCpuMs();
  size_t chunks = 0;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    // The last chunk may be short: 1000 samples go in as 320, 320, 320 and 40.
    const size_t n = std::min(kChunk, pcm.size() - at);
    if (!recognizer->Feed(pcm.data() + at, n).ok()) return false;
    // The partial text is thrown away; the call is made because its cost belongs to the decoding
    // time.
    if (++chunks % kPartialEvery == 0) (void)recognizer->Partial();
  }
  // One reading ends the decoding time and starts the finishing time, so nothing between them is
  // counted twice or lost.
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

// What a sentence is: a question of the grammar's, another wording of one,
// or speech to reject (everyday, or close to a question).
enum class Kind { kQuestion, kParaphrase, kEveryday, kNearMiss };

// The tags of the first column in the --paths file.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kQuestion: return "in";
    case Kind::kParaphrase: return "para";
    case Kind::kEveryday: return "off";
    case Kind::kNearMiss: return "near";
  }
  return "";
}

// The headline figures of one engine or condition.
struct Figures {
  // Filled for each kind of sentence, unlike the by-voice, by-speed and by-intent tallies of
  // Results, which count the grammar's questions alone.
  Tally in_set, paraphrase, off_topic, near_miss;
  // Also counts off-topic sentences and near misses that got an answer, as no question was asked
  // there.
  int wrong = 0;  // answers to the wrong question
  // Feeding and partial reads only; the time in Finish is not in these sums.
  double audio_s = 0, decode_ms = 0, cpu_ms = 0;
};

// What the runs add up to.
struct Results {
  // Counted for kQuestion sentences only: RunSentence leaves the loop body earlier for the other
  // kinds. by_noise is keyed by the condition's name.
  std::map<std::string, Tally> by_voice, by_rate, by_noise, by_intent;
  // Keyed by engine, by condition, and by both as in "flite / room". A std::map keeps its keys
  // sorted, so the tables come out in alphabetical order, not in the order of the run.
  std::map<std::string, Figures> by_engine, by_condition, by_both;
  Tally in_set, paraphrase, off_topic, near_miss;
  Tally paraphrase_outside;  // the other wordings the grammar does not hold
  // wrong_answers spans the kinds of sentence and includes wrong_intent, which is for the
  // grammar's questions alone. in_set_rejected is kept apart, since a rejection states nothing
  // false.
  int wrong_intent = 0, in_set_rejected = 0, wrong_answers = 0;
  Timing timing;
  // One line of text per utterance gone wrong, printed after the tables.
  std::vector<std::string> misses;
  std::vector<Sample> samples;
};

bool InGrammar(const char* text) {
  // Fetched on the first call and kept for the rest of the run.
  static const std::vector<std::string> kSentences = zorvik::perception::QuestionSentences();
  std::string lower = text;
  // std::tolower is undefined for negative values, which a plain char can have; hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::binary_search(kSentences.begin(), kSentences.end(), lower);
}

// One sentence in one voice and speed, in every condition. Speech to
// reject expects kRejected.
bool RunSentence(zorvik::perception::RecognizerPool* pool, zorvik::bench::Synthesizer* synth,
                 const char* text, Kind kind, Intent expected, const EngineVoice& voice_of,
                 int rate, const Setup& setup, uint32_t* seed, Results* res) {
  // Will point into the synthesizer's cache, so the speech must be copied before anything changes
  // it. Padding the cached audio itself would lengthen it again with each use.
  const std::vector<int16_t>* spoken = nullptr;
  zorvik::Status status = synth->Speak(voice_of, text, rate, &spoken);
  if (!status.ok()) {
    std::fprintf(stderr, "speech: %s\n", status.message().c_str());
    return false;
  }
  std::vector<int16_t> clean = *spoken;
  // Padded once, before the conditions, so that noise, room or babble is applied to the padding
  // too.
  zorvik::bench::Pad(100, 300, &clean);
  const std::string voice_name = VoiceName(voice_of);
  const char* const voice = voice_name.c_str();
  const char* const engine = zorvik::bench::EngineName(voice_of.engine);
  // Paraphrases count as in-set here; they are told apart by `kind` further down.
  const bool in_set = expected != Intent::kRejected;
  for (Condition condition : setup.conditions) {
    // Each condition starts from the clean speech, so they do not pile up on one another.
    std::vector<int16_t> pcm = clean;
    // Advances the seed for a condition that uses chance. Adding or reordering conditions
    // therefore changes the noise later utterances get.
    status = zorvik::bench::ApplyCondition(condition, setup, seed, &pcm);
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", zorvik::bench::ConditionName(condition),
                   status.message().c_str());
      return false;
    }
    const std::string condition_name = zorvik::bench::ConditionName(condition);
    // Recognize adds to the running totals; the differences from this copy are this utterance's
    // own times.
    const Timing before = res->timing;
    zorvik::perception::Recognition r;
    if (!Recognize(pool, pcm, &r, &res->timing)) return false;
    // The three table rows this utterance belongs to. operator[] makes a row at its first use, and
    // the addresses stay good because a std::map does not move its entries.
    Figures* figures[] = {&res->by_engine[engine], &res->by_condition[condition_name],
                          &res->by_both[std::string(engine) + " / " + condition_name]};
    // An answer was given and it was not the expected one. For speech to reject, that is any
    // accepted intent.
    const bool taken_wrong = r.intent != expected && !r.rejected;
    for (Figures* f : figures) {
      Tally& t = kind == Kind::kQuestion     ? f->in_set
                 : kind == Kind::kParaphrase ? f->paraphrase
                 : kind == Kind::kEveryday   ? f->off_topic
                                             : f->near_miss;
      t.total++;
      t.right += r.intent == expected;
      f->wrong += taken_wrong;
      // audio_s grew by exactly this utterance in Recognize, so each row gets its own audio and
      // its own decoding time, and its real-time factor comes out right.
      f->audio_s += res->timing.audio_s - before.audio_s;
      f->decode_ms += res->timing.decode_ms - before.decode_ms;
      f->cpu_ms += res->timing.decode_cpu_ms - before.decode_cpu_ms;
    }
    // The values go in by position and must follow the order of Sample's fields; several share a
    // type, so a swap would still build. The grammar's own answer is taken from the best path, not
    // from r.intent, which the off-topic rule may already have turned into a rejection.
    res->samples.push_back(
        {in_set, expected,
         r.other_path ? Intent::kRejected : zorvik::perception::IntentOfTranscript(r.best_path),
         r.absorbed_frames, r.score_gap, r.path_gap, r.worst_word_fit, r.path_fit, r.noise_frames,
         r.longest_phone});
    if (g_paths != nullptr) {
      // The intents in the seventh and tenth columns are read from the two transcripts. They can
      // name a question even where the recognizer rejected the utterance.
      std::fprintf(g_paths, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\n", KindName(kind),
                   zorvik::perception::IntentName(expected), engine, condition_name.c_str(), text,
                   r.best_path.c_str(),
                   zorvik::perception::IntentName(zorvik::perception::IntentOfTranscript(r.best_path)),
                   r.lattice_question.c_str(), r.question_gap,
                   zorvik::perception::IntentName(
                       zorvik::perception::IntentOfTranscript(r.lattice_question)));
    }
    const bool right = r.intent == expected;
    const std::string where = std::string(text) + " [" + voice + ", " + std::to_string(rate) +
                              ", " + condition_name + "] -> ";
    // The absorbed frames are shown only when there are some, which helps to tell why a sentence
    // was or was not accepted.
    const std::string heard = "\"" + r.best_path + "\"" +
                              (r.absorbed_frames > 0
                                   ? " (absorbed " + std::to_string(r.absorbed_frames) + ")"
                                   : std::string());
    // Speech to reject is finished in this block and the next one finishes the paraphrases, so the
    // code after both sees only the grammar's questions.
    if (!in_set) {
      Tally& t = kind == Kind::kEveryday ? res->off_topic : res->near_miss;
      t.total++;
      t.right += right;
      if (!right) {
        // Being answered at all is the mistake here, so each miss is also a wrong answer.
        res->wrong_answers++;
        res->misses.push_back(std::string(kind == Kind::kEveryday ? "(off-topic) " : "(near miss) ") +
                              where + "taken: " + heard);
      }
      continue;
    }
    if (kind == Kind::kParaphrase) {
      res->paraphrase.total++;
      res->paraphrase.right += right;
      // A paraphrase that happens to be one of the grammar's sentences says nothing about hearing
      // new wordings, so those outside it get a second tally.
      if (!InGrammar(text)) {
        res->paraphrase_outside.total++;
        res->paraphrase_outside.right += right;
      }
      if (!right) {
        // Adds 1 only when an answer was given; a rejected paraphrase is a miss but not a wrong
        // answer.
        res->wrong_answers += !r.rejected;
        res->misses.push_back("(paraphrase) " + where + (r.rejected ? "rejected: " : "wrong question: ") +
                              heard);
      }
      continue;
    }
    // The overall tally and its four breakdowns are raised together, so each breakdown adds up to
    // the overall total.
    for (Tally* t : {&res->in_set, &res->by_voice[voice], &res->by_rate[std::to_string(rate)],
                     &res->by_noise[condition_name],
                     &res->by_intent[zorvik::perception::IntentName(expected)]}) {
      t->total++;
      t->right += right;
    }
    if (right) continue;
    // The two ways to miss a question are kept apart: a rejection can be asked again, while a
    // wrong intent gives a false answer.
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

// The mean over `reps` calls, first one included, so any one-time work inside `f` is spread over
// them: 30 ms for 5 calls gives 6 ms.
template <typename F>
double TimeMs(int reps, F f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return Ms(Clock::now() - t0) / reps;
}

}  // namespace

// Returns 2 for a bad flag or a --paths file that cannot be opened, 1 when something needed for
// the run fails, and 0 otherwise.
int main(int argc, char** argv) {
  zorvik::perception::RecognizerOptions options;
  bool quick = false;  // the middle speed only
  bool paraphrases = false;  // also the other wordings of the questions
  int memory_decoders = 0;   // --memory N: only the decoders' memory, N of them
  std::vector<zorvik::bench::Engine> engines = {zorvik::bench::Engine::kEspeakNg};
  Setup setup;
  setup.conditions = {Condition::kClean, Condition::kPink20, Condition::kPink10};
  // Flags are read from left to right. A later one replaces an earlier value, while --flag,
  // --phone-flag, --loop-entries and --short-loop add to their lists.
  for (int i = 1; i < argc; ++i) {
    // A flag that needs a value but stands last matches none of the branches and ends up at the
    // error message.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--engines") == 0 && has_value) {
      // Stepping `i` here moves past the value, so argv[i] in the message below is the list that
      // was given. Parsing empties the vector first, which drops the default.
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
      // With 3, words of up to three letters go into the loop and longer ones stay out.
      const size_t letters = std::atoi(argv[++i]);
      for (const std::string& w : zorvik::perception::OtherWords()) {
        if (w.size() <= letters) options.other_words.push_back(w);
      }
    } else if (std::strcmp(argv[i], "--loop-entries") == 0 && has_value) {
      std::istringstream in(argv[++i]);  // "aa,ae,..." sorted
      for (std::string entry; std::getline(in, entry, ',');) options.other_words.push_back(entry);
    } else if (std::strcmp(argv[i], "--phone-garbage") == 0) {  // later flags may change it
      // A preset of four options; a fit limit or word weight given before this flag is
      // overwritten.
      options.other_phones = true;
      options.other_word_weight = 1e-4;
      options.min_word_fit = -75;
      options.min_path_fit = -49;
    } else if (std::strcmp(argv[i], "--flag") == 0 && i + 2 < argc) {
      // Name and value are added together, so the list has an even length, which the printing loop
      // below relies on when it steps by two.
      options.decoder_flags.push_back(argv[++i]);
      options.decoder_flags.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--memory") == 0 && has_value) {
      // At least 2, because the result is divided by the number of decoders beyond the first.
      memory_decoders = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--paraphrases") == 0) {
      paraphrases = true;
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
    } else if (std::strcmp(argv[i], "--paths") == 0 && has_value) {
      // Stays open for the rest of the run; returning from main flushes and closes it.
      g_paths = std::fopen(argv[++i], "w");
      if (g_paths == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--word-loop") == 0) {
      options.word_model = false;
    } else if (std::strcmp(argv[i], "--word-model") == 0) {
      options.word_model = true;
    } else if (std::strcmp(argv[i], "--leave-mass") == 0 && has_value) {
      options.leave_mass = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--max-path-gap") == 0 && has_value) {
      options.max_path_gap = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--phone-loop-weight") == 0 && has_value) {
      options.phone_loop_weight = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--phone-flag") == 0 && i + 2 < argc) {
      // Kept in a list of its own, apart from the flags given with --flag.
      options.phone_loop_flags.push_back(argv[++i]);
      options.phone_loop_flags.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--max-question-gap") == 0 && has_value) {
      options.max_question_gap = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--lattice-word-penalty") == 0 && has_value) {
      options.lattice_word_penalty = std::atoi(argv[++i]);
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
  // One pass fills both lists. `voices` is the part of `talker_voices` whose engine was chosen, so
  // the babble can use an engine that is not itself being measured.
  for (const EngineVoice& v : zorvik::bench::AllVoices()) {
    std::string why;
    if (!zorvik::bench::EngineAvailable(v.engine, &why)) continue;
    talker_voices.push_back(v);
    if (std::find(engines.begin(), engines.end(), v.engine) != engines.end()) voices.push_back(v);
  }
  // Runs over the engines, not the voices, so a missing engine is reported once and not for each
  // of its voices.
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
  // Has to outlive the runs below: setup.babble and RunSentence both hold pointers into its cache.
  zorvik::bench::Synthesizer synth;
  // Made only when asked for, as it takes one synthesis for each line and voice: 6 lines in 8
  // voices make 48 with every engine installed, and 18 with espeak-ng alone. The talkers are
  // picked from this list, so the installed engines can change the babble even when the same
  // engines are tested.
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
    // Run even when espeak-ng is not among the chosen engines.
    std::vector<int16_t> warm;
    if (!zorvik::bench::Speak("hello", "en-us", kRates[0], &warm).ok()) return 1;
  }
  // Taken after the synthesizer has been used and before the pool exists, so the difference to
  // rss1 is the pool's.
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
  // The growth is shared out evenly: 61440 kB for 2 decoders prints as +60.0 MB and 30.0 MB each.
  // Whatever the decoders share is split in the same way.
  std::printf("recognizer pool: %d decoders, %.0f ms to make, RSS +%.1f MB (%.1f MB each)\n",
              pool->size(), create_ms, (rss1 - rss0) / 1024.0,
              (rss1 - rss0) / 1024.0 / pool->size());
  if (memory_decoders > 0) {
    // One decoder made and used, then more beside it, each used on speech
    // in two voices: the growth per decoder once used.
    std::vector<std::vector<int16_t>> speech(2);
    // Two sentences of different words and voices, so each decoder is used on more than one search
    // before it is measured.
    if (!zorvik::bench::Speak("what do you see in this picture", "en-us", kRates[1], &speech[0])
             .ok() ||
        !zorvik::bench::Speak("how many people are there", "en-us+f3", kRates[1], &speech[1])
             .ok()) {
      return 1;
    }
    // Holding on to the decoders makes each Acquire supply another one, instead of the same one
    // being used again.
    std::vector<std::unique_ptr<zorvik::perception::Recognizer>> held;
    long first_kb = 0, idle_kb = 0;
    for (int n = 0; n < memory_decoders; ++n) {
      // Private memory, not RSS, so model pages mapped from files do not count towards a decoder.
      const long before = AnonKb();
      held.push_back(pool->Acquire());
      // Null means that no further decoder can be had; `n` is then the number already held.
      if (held.back() == nullptr) {
        std::fprintf(stderr, "the memory bound allows %d decoders\n", n);
        return 1;
      }
      // The first decoder is left out, because one-time costs may fall on it.
      if (n > 0) idle_kb += AnonKb() - before;
      for (const std::vector<int16_t>& pcm : speech) {
        zorvik::perception::Recognition r;
        // The whole utterance goes in with a single Feed: memory is measured here, not time, so
        // chunks would add nothing.
        if (!held.back()->Start().ok() || !held.back()->Feed(pcm.data(), pcm.size()).ok() ||
            !held.back()->Finish(&r).ok()) {
          return 1;
        }
      }
      // The starting point for the second figure: the first decoder is made and fully used.
      if (n == 0) first_kb = AnonKb();
    }
    // With 4 decoders there are 3 extra, so a growth of 30720 kB is 10.0 MB each. The second
    // figure covers both getting and using a decoder, so it contains the idle one and is not to be
    // added to it.
    const int extra = memory_decoders - 1;
    std::printf("decoder memory (private, from 1 to %d decoders, each used): %.1f MB idle and "
                "%.1f MB once used per decoder\n",
                memory_decoders, idle_kb / 1024.0 / extra, (AnonKb() - first_kb) / 1024.0 / extra);
    return 0;
  }
  // The settings come ahead of the results, so a saved report shows which limits produced it. The
  // first condition that holds picks the name.
  std::printf("off-topic rule: %s", !options.other_loop    ? ""
                                    : options.word_model   ? "word model"
                                    : options.other_phones ? "phone loop in the grammar"
                                                           : "word loop in the grammar");
  if (options.word_model) {
    std::printf(" (leave mass %g)", options.leave_mass);
  } else if (options.other_loop) {
    std::printf(" (word weight %g)", options.other_word_weight);
  }
  std::printf(", noise floor +-%d", options.noise_floor);
  if (options.phone_loop) {
    std::printf("%sphone loop (weight %g): absorbed frames > %d, word gap > %g or path gap > %g",
                options.other_loop ? "; " : "", options.phone_loop_weight,
                options.max_absorbed_frames, options.max_score_gap, options.max_path_gap);
  }
  // Steps through name and value pairs.
  for (size_t i = 0; i + 1 < options.decoder_flags.size(); i += 2) {
    std::printf(" %s %s", options.decoder_flags[i].c_str(), options.decoder_flags[i + 1].c_str());
  }
  if (!options.other_words.empty()) std::printf(" (%zu loop entries)", options.other_words.size());
  // Anything at or below -1e29 is taken as no limit. One limit above that is enough for both to be
  // printed.
  if (options.min_word_fit > -1e29 || options.min_path_fit > -1e29) {
    std::printf("; fit at least %g per word, %g over the path", options.min_word_fit,
                options.min_path_fit);
  }
  std::printf("\n\n");

  // Audio made once per (sentence, voice, rate); each condition on a copy.
  Results res;
  // A fixed start: the same flags and the same voices give the same noise from run to run.
  uint32_t seed = 1;
  // Counts the voice and speed pairs that were really spoken, for the headings of the tables.
  int voice_rates = 0;
  for (const EngineVoice& voice : voices) {
    for (int rate : kRates) {
      // An unpaced voice sounds the same at each speed, so it runs once, at 150. With all eight
      // voices that makes 7 x 3 + 1 = 22 pairs, or 8 with --quick.
      if ((quick || !voice.paced) && rate != kRates[1]) continue;
      ++voice_rates;
      for (const Question& q : kQuestions) {
        // One failure ends the whole benchmark, since figures over part of the sentences could not
        // be compared with those of a full run.
        if (!RunSentence(pool.get(), &synth, q.text, Kind::kQuestion, q.intent, voice, rate,
                         setup, &seed, &res)) {
          return 1;
        }
      }
      for (const char* text : kOffTopic) {
        if (!RunSentence(pool.get(), &synth, text, Kind::kEveryday, Intent::kRejected, voice, rate,
                         setup, &seed, &res)) {
          return 1;
        }
      }
      for (const char* text : kNearMisses) {
        if (!RunSentence(pool.get(), &synth, text, Kind::kNearMiss, Intent::kRejected, voice, rate,
                         setup, &seed, &res)) {
          return 1;
        }
      }
      for (const Question& q : kParaphrases) {
        // Without --paraphrases the loop ends at its first sentence, so no seed is used up and the
        // other utterances keep their noise.
        if (!paraphrases) break;
        if (!RunSentence(pool.get(), &synth, q.text, Kind::kParaphrase, q.intent, voice, rate,
                         setup, &seed, &res)) {
          return 1;
        }
      }
    }
  }
  // Read before the report builds its own vectors.
  const long rss2 = RssKb();

  // Prints one row: 19 of 20 comes out as 95.00 %.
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
  // The two figures add up to the misses among the grammar's questions, paraphrases not counted.
  std::printf("  misses: %d rejected, %d taken for another question\n", res.in_set_rejected,
              res.wrong_intent);
  // A right result from here to the near misses means that the sentence was turned down.
  std::printf("off-topic sentences rejected (%zu sentences x %d voice-speeds x %zu conditions)\n",
              sizeof(kOffTopic) / sizeof(kOffTopic[0]), voice_rates, setup.conditions.size());
  line("all", res.off_topic);
  std::printf("near misses rejected (%zu sentences x %d voice-speeds x %zu conditions)\n",
              sizeof(kNearMisses) / sizeof(kNearMisses[0]), voice_rates, setup.conditions.size());
  line("all", res.near_miss);
  if (paraphrases) {
    int in_grammar = 0;
    // Adds 1 for each wording that the grammar holds word for word.
    for (const Question& q : kParaphrases) in_grammar += InGrammar(q.text);
    std::printf("other wordings right (%zu sentences, %d of them in the grammar, x %d voice-speeds "
                "x %zu conditions)\n",
                sizeof(kParaphrases) / sizeof(kParaphrases[0]), in_grammar, voice_rates,
                setup.conditions.size());
    line("all", res.paraphrase);
    // The row that shows how far the recognizer reaches beyond its own sentences.
    line("not in grammar", res.paraphrase_outside);
  }
  // Questions and paraphrases taken for another question, plus off-topic sentences and near misses
  // that were answered. Rejected questions are not in it.
  std::printf("answers to the wrong question (wrong facts): %d\n", res.wrong_answers);
  {
    auto table = [](const char* title, const std::map<std::string, Figures>& rows) {
      std::printf(" %s\n  %-24s %16s %16s %16s %16s %6s %8s %8s\n", title, "", "in-set right",
                  "other wordings", "off-topic rej.", "near-miss rej.", "wrong", "RTF", "RTF cpu");
      // Shows a dash where a row has no sentences of that kind, as under other wordings without
      // --paraphrases; a percentage would divide by zero there.
      auto cell = [](const Tally& t) {
        char text[32];
        if (t.total == 0) {
          std::snprintf(text, sizeof(text), "%16s", "-");
        } else {
          std::snprintf(text, sizeof(text), "%5d/%4d %5.1f%%", t.right, t.total,
                        100.0 * t.right / t.total);
        }
        return std::string(text);
      };
      for (const auto& [name, f] : rows) {
        // The real-time factor is processing time over audio time: 500 ms for 10 s of audio gives
        // 0.05. Below 1 the decoder keeps up with speech. The first is by the wall clock, the
        // second by CPU time.
        std::printf("  %-24s %s %s %s %s %6d %8.4f %8.4f\n", name.c_str(), cell(f.in_set).c_str(),
                    cell(f.paraphrase).c_str(), cell(f.off_topic).c_str(),
                    cell(f.near_miss).c_str(), f.wrong, f.decode_ms / 1000 / f.audio_s,
                    f.cpu_ms / 1000 / f.audio_s);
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
  // In the order of the run: by voice, speed and sentence, then by condition.
  for (const std::string& m : res.misses) std::printf("  miss: %s\n", m.c_str());

  // The gaps are measured against the phone loop, so the replay makes sense only when it was on.
  if (options.phone_loop) {
    // Limits at the share of the grammar's right answers each keeps.
    std::vector<double> in_gap, in_path_gap, off_gap, off_path_gap;
    for (const Sample& s : res.samples) {
      // Only answers that were right can be lost to a limit; one that was already wrong says
      // nothing about where the limit should be.
      if (s.in_set && s.grammar == s.expected) {
        in_gap.push_back(s.gap);
        in_path_gap.push_back(s.path_gap);
      } else if (!s.in_set && s.grammar != Intent::kRejected) {
        // Off-topic speech that the grammar alone would have answered. These are the gaps a limit
        // has to catch.
        off_gap.push_back(s.gap);
        off_path_gap.push_back(s.path_gap);
      }
    }
    // Takes its vector by value, so that it can sort without touching the caller's. With 200
    // values it prints those at index 10, 100, 190 and 198, then the last.
    auto spread = [](const char* name, std::vector<double> v) {
      if (v.empty()) return;
      std::sort(v.begin(), v.end());
      std::printf("  %-34s p5 %8.0f median %8.0f p95 %8.0f p99 %8.0f max %8.0f\n", name,
                  v[v.size() / 20], v[v.size() / 2], v[v.size() * 19 / 20], v[v.size() * 99 / 100],
                  v.back());
    };
    std::printf("\nagainst the phone loop (per frame; larger: the loop fits better)\n");
    spread("worst word gap, in-set and right", in_gap);
    spread("worst word gap, off-topic", off_gap);
    spread("path gap, in-set and right", in_path_gap);
    spread("path gap, off-topic", off_path_gap);
    // `spread` sorted copies of its own; at_share picks by index and needs these two in order as
    // well.
    std::sort(in_gap.begin(), in_gap.end());
    std::sort(in_path_gap.begin(), in_path_gap.end());
    // The limit that keeps about the share `keep` of the right answers. With 200 values and 0.95
    // it is the one at index 190, so the 9 larger ones would be rejected. A share of 1 gives 1e18,
    // which no real gap exceeds, and the min keeps the index inside the vector.
    auto at_share = [](const std::vector<double>& v, double keep) {
      if (v.empty() || keep >= 1) return 1e18;
      return v[std::min(v.size() - 1, static_cast<size_t>(keep * v.size()))];
    };
    std::printf("  %-10s %-10s %10s %10s %10s %6s\n", "word keeps", "path keeps", "word max",
                "path max", "in-set", "off-topic  wrong");
    // Tries each pair of shares, 6 x 6 = 36 rows, so the two limits can be judged together as well
    // as alone.
    for (double word_keep : {1.0, 0.995, 0.99, 0.98, 0.97, 0.95}) {
      for (double path_keep : {1.0, 0.995, 0.99, 0.98, 0.97, 0.95}) {
        // The limits are picked from the in-set answers alone; the off-topic sentences then show
        // what each pair is worth.
        const double word_max = at_share(in_gap, word_keep);
        const double path_max = at_share(in_path_gap, path_keep);
        Tally in, off;
        int wrong = 0;
        for (const Sample& s : res.samples) {
          // Exceeding either limit is enough to reject, and a gap equal to its limit passes. The
          // start is the grammar's own answer, so the limits this run used have no part in the
          // result.
          const Intent got =
              s.gap > word_max || s.path_gap > path_max ? Intent::kRejected : s.grammar;
          Tally& t = s.in_set ? in : off;
          t.total++;
          // Off-topic samples expect kRejected, so the same comparison serves both tallies.
          t.right += got == s.expected;
          // Any answer given that was not the expected one, over both groups; it goes down as the
          // limits tighten, while in-set rejections go up.
          wrong += got != s.expected && got != Intent::kRejected;
        }
        std::printf("  %-10g %-10g %10.0f %10.0f %9.2f%% %9.2f%% %6d\n", word_keep, path_keep,
                    word_max, path_max, 100.0 * in.right / in.total,
                    100.0 * off.right / off.total, wrong);
      }
    }
  }

  {  // rejection by how well the question words fit, replayed
    // Shows more of the low end than `spread` does, because for these measures small values are
    // the suspicious ones.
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
      // What the grammar itself turned down has no question words whose fit could be judged.
      if (s.grammar == zorvik::perception::Intent::kRejected) continue;
      if (s.in_set && s.grammar == s.expected) {
        in_worst.push_back(s.worst_fit);
        in_path.push_back(s.path_fit);
        // Stored with the sign turned, so that small means suspicious here too: a longest phone of
        // 40 frames becomes -40 and sorts ahead of -10.
        in_long.push_back(-s.longest_phone);
        // The sign is turned for the same reason as above.
        in_noise.push_back(-s.noise_frames);
      } else if (!s.in_set) {
        // Off-topic samples that the grammar took for a question; a good limit separates these
        // from the in-set ones.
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
      // Ascending, so the value at a given share of the length is the limit that gives up about
      // that share of the right answers.
      std::sort(in_worst.begin(), in_worst.end());
      std::sort(in_long.begin(), in_long.end());
      std::printf("  %-12s %-12s %8s %8s %6s\n", "min worst", "max fr/ph", "in-set", "off-top",
                  "wrong");
      // 5 x 6 = 30 pairs. A share of 0 stands for no limit, so the first row is the grammar
      // without either rule.
      for (double ws : {0.0, 0.01, 0.02, 0.03, 0.05}) {
        for (double ls : {0.0, 0.01, 0.02, 0.03, 0.05, 0.08}) {
          // With 200 right answers and a share of 0.05 the limit is the value at index 10, and the
          // 10 below it would be rejected. An empty list gives -1e18, which no fit falls below.
          const double wl = ws == 0 || in_worst.empty()
                                ? -1e18
                                : in_worst[static_cast<size_t>(ws * in_worst.size())];
          // Turns the sign back: an entry of -40 becomes an upper limit of 40 frames.
          const double ll = ls == 0 || in_long.empty()
                                ? 1e18
                                : -in_long[static_cast<size_t>(ls * in_long.size())];
          Tally in, off;
          int wrong = 0;
          for (const Sample& s : res.samples) {
            Intent got = s.grammar;
            // An utterance has to pass both limits. Those equal to a limit pass, and what the
            // grammar rejected stays rejected.
            if (got != Intent::kRejected && (s.worst_fit < wl || s.longest_phone > ll)) {
              got = Intent::kRejected;
            }
            Tally& t = s.in_set ? in : off;
            t.total++;
            t.right += got == s.expected;
            // Rejections are not counted as wrong, so this column shows false answers only.
            wrong += got != s.expected && got != Intent::kRejected;
          }
          // Prints the limits themselves rather than the shares, so that they can be compared with
          // the settings.
          std::printf("  %-12g %-12g %7.2f%% %7.2f%% %6d\n", wl, ll, 100.0 * in.right / in.total,
                      100.0 * off.right / off.total, wrong);
        }
      }
    }
    std::printf("  %-12s %-12s %8s %8s %6s\n", "min worst", "min path", "in-set", "off-top",
                "wrong");
    // Limits at shares of the in-set questions' own figures.
    std::sort(in_worst.begin(), in_worst.end());
    // The path fits have not been sorted yet, and the limits below are picked by index.
    std::sort(in_path.begin(), in_path.end());
    // The first entry of each list switches that limit off, so the table also shows each rule on
    // its own and neither of them.
    std::vector<double> worst_limits = {-1e18}, path_limits = {-1e18};
    for (double share : {0.005, 0.01, 0.02, 0.03, 0.05, 0.08}) {
      // in_worst and in_path are filled side by side, so testing one is enough for both. With no
      // right answers the lists keep just their first entry.
      if (in_worst.empty()) break;
      // A share of 0.05 over 200 answers picks index 10. The shares stay below 1, so the index
      // stays inside the list.
      worst_limits.push_back(in_worst[static_cast<size_t>(share * in_worst.size())]);
      path_limits.push_back(in_path[static_cast<size_t>(share * in_path.size())]);
    }
    // 7 x 7 = 49 rows, or a single one when no in-set answer was right.
    for (double wl : worst_limits) {
      for (double pl : path_limits) {
        Tally in, off;
        int wrong = 0;
        for (const Sample& s : res.samples) {
          // Starts afresh from the stored answer for each pair of limits; the samples themselves
          // are not changed.
          Intent got = s.grammar;
          if (got != zorvik::perception::Intent::kRejected &&
              (s.worst_fit < wl || s.path_fit < pl)) {
            got = zorvik::perception::Intent::kRejected;
          }
          // Paraphrases go into the in-set tally when they were run, so --paraphrases changes this
          // table as well.
          Tally& t = s.in_set ? in : off;
          t.total++;
          t.right += got == s.expected;
          wrong += got != s.expected && got != zorvik::perception::Intent::kRejected;
        }
        // The two -1e18 limits of the first row mean that nothing was rejected beyond the
        // grammar's own choice.
        std::printf("  %-12g %-12g %7.2f%% %7.2f%% %6d\n", wl, pl, 100.0 * in.right / in.total,
                    100.0 * off.right / off.total, wrong);
      }
    }
  }

  // A sorted copy, for the percentiles.
  std::vector<double> finish = res.timing.finish_ms;
  std::sort(finish.begin(), finish.end());
  // Total decoding time over total audio, so long utterances weigh more than short ones. Finish is
  // left out here and reported in the lines below.
  std::printf(
      "\nrecognition: real-time factor %.4f (feeding 20 ms chunks, partial every 100 ms)\n",
      res.timing.decode_ms / 1000 / res.timing.audio_s);
  // The mean time of Finish is per utterance: its CPU time added up, over the number of entries in
  // finish_ms.
  std::printf("  in CPU time: real-time factor %.4f, final result %.2f ms a turn (mean)\n",
              res.timing.decode_cpu_ms / 1000 / res.timing.audio_s,
              res.timing.finish_cpu_ms / res.timing.finish_ms.size());
  // Wall-clock times: 200 utterances give the values at index 100 and 190, then the slowest one.
  std::printf("  after end of speech: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              finish[finish.size() / 2], finish[finish.size() * 95 / 100], finish.back());
  // RSS is that of the whole process, so the cached speech and the stored samples count here along
  // with whatever the decoders have grown by.
  std::printf("  RSS after all utterances: +%.1f MB more than the new pool\n",
              (rss2 - rss1) / 1024.0);

  // Looking, per frame.
  std::unique_ptr<zorvik::perception::Looker> looker;
  // Made with default options: none of the command-line flags reaches the looker.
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
  // Two pictures are drawn here and two are loaded from fixtures, so the looks meet a plain
  // surface, large text and real photographs.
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
    // A fixture that could not be loaded leaves an image that is not valid; its row says so and
    // the other pictures still run.
    if (!f.image.valid()) {
      std::printf("  %-20s missing\n", f.name);
      continue;
    }
    // Drawn and loaded pictures are encoded alike, so that their decoding times can be compared.
    const std::vector<uint8_t> jpeg = zt::EncodeJpeg(f.image, 90);
    zorvik::perception::RgbImage decoded;
    // Only the time counts: the looks below use f.image, not `decoded`, so losses from the JPEG
    // coding do not reach the facts.
    const double decode = TimeMs(5, [&] {
      (void)zorvik::perception::DecodeJpeg(jpeg.data(), jpeg.size(), &decoded);
    });
    zorvik::perception::Seen seen;
    using zorvik::perception::kLookBrightness;
    using zorvik::perception::kLookColours;
    using zorvik::perception::kLookFaces;
    using zorvik::perception::kLookText;
    // One kind of look at a time, so each column holds the cost of that kind alone. `seen` is
    // passed again and again because its content does not matter for the timing.
    const double colours =
        TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookColours, &seen); });
    const double bright =
        TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookBrightness, &seen); });
    const double faces = TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookFaces, &seen); });
    const double text = TimeMs(5, [&] { (void)looker->LookAtImage(f.image, kLookText, &seen); });
    (void)looker->LookAtImage(f.image, kLookColours | kLookFaces | kLookText, &seen);
    // The facts are worded as the answer to a request to describe the picture, which lets a reader
    // check at a glance that the timed looks found something sensible.
    std::printf("  %-20s %8.2f %8.2f %8.2f %8.2f %8.2f  %s\n", f.name, decode, colours, bright,
                faces, text,
                zorvik::perception::AnswerText(Intent::kDescribe, "", true, seen).c_str());
  }
  return 0;
}
