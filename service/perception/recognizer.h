// Streaming recognition of the spoken questions: a process-wide pool of
// decoders and the per-utterance handle a session holds. The grammar offers
// a loop of everyday words beside the questions; speech that fits the loop
// better than any whole question is rejected, not forced onto the nearest.
#ifndef ZORVIK_PERCEPTION_RECOGNIZER_H_
#define ZORVIK_PERCEPTION_RECOGNIZER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "perception/intent.h"
#include "status.h"

namespace zorvik {
namespace perception {

struct RecognizerOptions {
  std::string acoustic_model = "/usr/share/pocketsphinx/model/en-us/en-us";
  // The full pronouncing dictionary; only the questions' words are kept.
  std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  // Decoders are made when Acquire finds none free, up to this much memory
  // for all of them (RecognizerPool::Stats says how many that is).
  int max_decoder_mb = 1024;
  // At most this many decoders as well; 0: as many as the memory allows.
  // (Formerly the decoders made at start-up.)
  int pool_size = 0;
  // White noise added to the audio before features, uniform within
  // +-noise_floor (16-bit sample units; 150 is about -51 dBFS). 0: none.
  int noise_floor = 150;
  // Off-topic speech: beside the questions a loop of everyday words, and an
  // utterance whose best path goes through it is rejected.
  bool other_loop = true;
  // The questions and the loop's words as a word model for the decoder's
  // n-gram search (MakeQuestionModel) rather than a grammar: an utterance
  // is a question only when its words are one whole question. A third to a
  // sixth of the grammar's decoding cost, with no wrong fact where the
  // grammar gave several (bench_perception; docs/performance.md).
  bool word_model = true;
  // The model's probability of leaving a question's words (0..1).
  double leave_mass = 0.1;
  // Weight of each loop entry (<= 1): the loop's cost per word or phone, so
  // that a string of them does not fit a question's speech better than the
  // question's own words. The phone loop wants about 1e-4.
  double other_word_weight = 1e-17;
  // The loop holds phones (one pseudo-word each, OtherPhones()) rather than
  // everyday words (OtherWords()). Six times cheaper (real-time factor 0.04
  // against 0.25 in CPU time) but, with the fit limits below, fewer
  // questions right for the same rejection (bench_perception --quick: 88.3
  // against 94.7 % at weight 1e-4; at 1e-5 90.6 %, but then "is there any
  // coffee left" in the service's voice passes as "is there anybody there").
  bool other_phones = false;
  // The loop's words (with `other_phones`, its phones), sorted; empty:
  // OtherWords() (OtherPhones()).
  std::vector<std::string> other_words;
  // Further decoder flags, name and value in turn ("-pip", "0.5"), after
  // the defaults (for benchmarks).
  std::vector<std::string> decoder_flags;
  // A second decoder fed the same features, whose grammar is a loop of all
  // the phones: the best path any speech can take. How much better it fits
  // the utterance than the question path does is the rejection test below
  // (a likelihood ratio).
  bool phone_loop = false;
  // The phone loop's weight per phone (<= 1): the cost of one more phone.
  double phone_loop_weight = 1e-3;
  // Further flags for the phone loop's decoder only, as decoder_flags.
  std::vector<std::string> phone_loop_flags;
  // Rules against the phone loop:
  // - speech the question path skips as silence or noise, in 10 ms frames
  //   (a question stretched over longer speech leaves words out);
  int max_absorbed_frames = 1000000;
  // - a question word fitting its frames worse than the phone loop by more
  //   than this per frame (decoder log units, base 1.0001, scaled);
  double max_score_gap = 1e9;
  // - the whole question path (its silences too) fitting the utterance worse
  //   than the phone loop by more than this per frame.
  double max_path_gap = 1e9;
  // A question is rejected when its worst word, or its words together, fit
  // their frames worse than this (Recognition::worst_word_fit, path_fit;
  // decoder log units per frame; -1e30: off). For the phone loop, which
  // lets more through: -75 and -49, about the first percentile of the
  // questions' own figures. Alone, with the grammar alone, they reject too
  // little (at best 94.7 % of questions right with 88.9 % of off-topic
  // speech rejected).
  double min_word_fit = -1e30;
  double min_path_fit = -1e30;
  // With the word model: when the search's best path is no whole question,
  // the best whole question in its word lattice is taken if its acoustic
  // score falls behind the lattice's best path by at most this much per
  // frame (Recognition::question_gap; decoder log units; < 0: off, and no
  // lattice is made). Off: at 8000 it turned 29 rejected questions right but
  // 55 other utterances into wrong facts, most in noise (bench_perception
  // --quick, all engines and conditions).
  double max_question_gap = -1;
  // What each word of both paths pays there (decoder log units, <= 0).
  int lattice_word_penalty = 0;
};

// Audio the recognizer takes: 16 kHz, 16-bit, mono.
constexpr int kRecognizerSampleRate = 16000;
// Longer utterances are refused: the decoder's lattice grows with length.
constexpr size_t kMaxUtteranceSamples = 30 * kRecognizerSampleRate;

struct Recognition {
  std::string transcript;  // the question's words; empty when rejected
  Intent intent = Intent::kRejected;
  bool rejected = true;  // off-topic speech, or nothing recognizable
  double seconds = 0;    // audio in the utterance
  std::string best_path;  // the grammar's best path, even when rejected (for logs)
  int32_t path_score = 0;  // its score (decoder log units; for benchmarks and tests)
  bool other_path = false;  // the best path went through the off-topic loop
  // The measures of the phone-loop rules (see RecognizerOptions); 0 without it.
  double score_gap = 0;
  double path_gap = 0;
  int absorbed_frames = 0;
  // How well the best path's question words fit their frames: the acoustic
  // score per frame against the best-scoring state of each frame (0 is a
  // perfect fit, more negative worse), for the worst word and over all its
  // question words; and the frames it gave to noise fillers. 0 without words.
  double worst_word_fit = 0;
  double path_fit = 0;
  int noise_frames = 0;
  // The most frames per phone any question word of the path took.
  double longest_phone = 0;
  // The best whole question of the word lattice and how far behind the
  // lattice's best path it falls per frame (RecognizerOptions::
  // max_question_gap); empty and 0 when the lattice holds none.
  std::string lattice_question;
  double question_gap = 0;
};

class RecognizerPool;

// One utterance at a time on a decoder borrowed from the pool; the decoder
// goes back when the handle is destroyed. Not thread-safe: one thread at a
// time, but successive calls may come from different threads (the caller
// orders them, as a queue or a strand does). What an utterance is heard as
// depends on its own audio alone, not on what the decoder heard before. It
// may outlive the pool it came from.
class Recognizer {
 public:
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Begins an utterance (ends one left open).
  Status Start();
  // Audio as it arrives, from the start of speech, in pieces of any size
  // (the result depends on the audio alone). Fails outside an utterance or
  // past kMaxUtteranceSamples.
  Status Feed(const int16_t* samples, size_t count);
  // The question's best words so far; "" while the off-topic loop leads
  // (the phone-loop rules run at Finish only).
  std::string Partial();
  // Ends the utterance and gives the final result.
  Status Finish(Recognition* out);

 private:
  friend class RecognizerPool;
  struct Impl;
  explicit Recognizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decoders made on demand up to a memory bound, and lent one utterance
// handle at a time. The acoustic model's files are mapped by each decoder
// (the library's -mmap), so the process holds their pages once. Create makes
// one decoder, so that a model or option the library refuses shows there.
// Thread-safe.
class RecognizerPool {
 public:
  static Status Create(const RecognizerOptions& options, std::unique_ptr<RecognizerPool>* out);
  ~RecognizerPool();
  RecognizerPool(const RecognizerPool&) = delete;
  RecognizerPool& operator=(const RecognizerPool&) = delete;

  // A free decoder, else a new one while under the bound (made here, in a
  // few milliseconds: call it from a decoding thread), else nullptr (the
  // caller answers without recognition and counts it).
  std::unique_ptr<Recognizer> Acquire();

  struct Stats {
    int made = 0;       // decoders made so far (none is freed before the pool)
    int in_use = 0;     // lent out now
    int max_decoders = 0;  // the memory bound in decoders
    size_t bytes_per_decoder = 0;  // estimate, once it has decoded
    size_t max_bytes = 0;  // the bound, RecognizerOptions::max_decoder_mb
  };
  Stats stats() const;
  int size() const;    // stats().made
  int in_use() const;  // stats().in_use

 private:
  friend class Recognizer;
  struct Shared;
  explicit RecognizerPool(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_RECOGNIZER_H_
