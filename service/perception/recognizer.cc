// Grammar decoding through pocketsphinx; see recognizer.h. With
// question_lattice.cc the only files that include sphinxbase's headers
// (they clash with OpenCV's).
//
// Off-topic rule: a grammar of questions alone returns its nearest question
// for any speech, and its score alone drifts with what the decoder heard
// before. So the grammar offers a second way through, a loop of everyday
// words, scored in the same search on the same features: the drift hits
// both alike, and a sentence that is no question fits the loop better than
// any whole question. A loop of phones instead costs a sixth but lets more
// through; what it lets through fits its question words poorly, which the
// path's own acoustic score per frame (against the best state of each
// frame) can reject. Optionally a phone loop decoder runs beside it for the
// older frame-based rules.
#include "perception/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "perception/grammar.h"
#include "perception/language_model.h"
#include "perception/question_lattice.h"
#include "perception/voiced_span.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace perception {
namespace {

constexpr int kMaxPoolSize = 4096;
constexpr size_t kMaxDecoders = 4096;

// Memory one more decoder takes once it has decoded (private memory; the
// model's files are mapped, -mmap, and shared by all decoders of the
// process): measured as the growth of anonymous memory from 1 to 9 decoders
// after each had decoded questions in two voices (recognizer memory probe,
// grammar of the questions alone: 4.4 MB; with the off-topic word loop
// 15.7 MB; bench_perception --memory 9 with the word model: 4.1 MB, the
// word loop's grammar 10.0 MB). Rounded up for longer utterances, whose
// search history grows.
size_t EstimatedDecoderBytes(const RecognizerOptions& options) {
  size_t mb = options.word_model                           ? 6
              : options.other_loop && !options.other_phones ? 18
                                                            : 6;
  if (options.phone_loop) mb += 60;  // the phone loop's own decoder (not measured here)
  return mb << 20;
}
constexpr int kMaxNoiseFloor = 4096;

Status WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Status::Internal("cannot write " + path);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return Status::Internal("cannot write " + path);
  return Status::Ok();
}

// The dictionary and grammar live in files only while decoders are made.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zorvik-perception-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    for (const std::string& file : files_) std::remove(file.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  Status Write(const std::string& name, const std::string& text, std::string* path) {
    *path = path_ + "/" + name;
    files_.push_back(*path);
    return WriteFile(*path, text);
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

void SilenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

bool IsFiller(const char* word) { return word[0] == '<' || word[0] == '['; }

struct Segment {
  std::string word;
  int start = 0, end = 0;  // frames, inclusive
  int32 acoustic = 0;      // relative to the best senone of each frame
};

std::vector<Segment> BestPath(ps_decoder_t* ps) {
  std::vector<Segment> path;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    Segment s;
    const char* word = ps_seg_word(seg);
    s.word = word != nullptr ? ModelWord(word) : "";
    ps_seg_frames(seg, &s.start, &s.end);
    int32 lscr = 0, lback = 0;
    ps_seg_prob(seg, &s.acoustic, &lscr, &lback);
    if (s.end >= s.start) path.push_back(s);
  }
  return path;
}

// The largest per-frame amount by which the phone loop fits a question
// word's frames better than the word does. A word forced onto other speech
// stands out here even when the rest of the question fits.
double WorstWordGap(const std::vector<Segment>& words, const std::vector<Segment>& phones,
                    int* question_words) {
  *question_words = 0;
  if (phones.empty()) return 0;
  const int first = phones.front().start;
  const int last = phones.back().end;
  std::vector<double> per_frame(static_cast<size_t>(last - first + 1), 0.0);
  for (const Segment& p : phones) {
    const double share = static_cast<double>(p.acoustic) / (p.end - p.start + 1);
    for (int f = p.start; f <= p.end; ++f) {
      if (f >= first && f <= last) per_frame[static_cast<size_t>(f - first)] = share;
    }
  }
  double worst = -1e30;
  for (const Segment& w : words) {
    if (w.word.empty() || IsFiller(w.word.c_str())) continue;
    ++*question_words;
    double loop = 0;
    for (int f = w.start; f <= w.end; ++f) {
      if (f >= first && f <= last) loop += per_frame[static_cast<size_t>(f - first)];
    }
    worst = std::max(worst, (loop - w.acoustic) / (w.end - w.start + 1));
  }
  return *question_words > 0 ? worst : 0;
}

// How much better, per frame, the phone loop fits the whole utterance than
// the question path does, silences included: a likelihood ratio over the
// utterance's frames.
double PathGap(const std::vector<Segment>& words, const std::vector<Segment>& phones) {
  if (words.empty() || phones.empty()) return 0;
  double word_score = 0, phone_score = 0;
  for (const Segment& w : words) word_score += w.acoustic;
  for (const Segment& p : phones) phone_score += p.acoustic;
  const int frames = std::max(words.back().end, phones.back().end) -
                     std::min(words.front().start, phones.front().start) + 1;
  return (phone_score - word_score) / std::max(1, frames);
}

// A floor of white noise under the audio, before features. Synthesized or
// gated audio has stretches of digital silence, which give the log spectrum
// a floor no speech the model learnt from has; a quiet noise floor makes
// such audio look like a real microphone's. Measured with bench_perception
// (150 words a minute): no floor but a one-bit dither 86.0 % of questions
// right, 96.0 % of off-topic speech rejected, 13 wrong answers in 396; a
// floor of +-150 (about -51 dBFS) 93.6 %, 99.1 %, 2.
// Done here rather than by the library, whose dither draws from one
// unguarded global generator for all its decoders: with several decoding at
// once, what one heard would change what another did. Each utterance
// starts from the same seed, so the same audio always gives the same
// result, whichever decoder and thread take it.
class NoiseFloor {
 public:
  explicit NoiseFloor(int amplitude) : amplitude_(amplitude) {}
  void Restart() { rng_.seed(kSeed); }
  void Add(const int16_t* in, size_t count, int16_t* out) {
    if (amplitude_ <= 0) {
      std::copy(in, in + count, out);
      return;
    }
    const unsigned span = 2 * static_cast<unsigned>(amplitude_) + 1;
    for (size_t i = 0; i < count; ++i) {
      const int v = in[i] + static_cast<int>(rng_() % span) - amplitude_;
      out[i] = static_cast<int16_t>(std::clamp(v, INT16_MIN, INT16_MAX));
    }
  }

 private:
  static constexpr unsigned kSeed = 1;
  int amplitude_;
  std::minstd_rand rng_{kSeed};
};

// Audio to cepstra, a new front end for every utterance. The decoder's own
// front end keeps its noise estimate (spectral subtraction, -remove_noise)
// from one utterance to the next, and starting an utterance with a block of
// audio too short for a frame leaves the previous utterance's last frames
// in the window its first dynamic features are taken over. So the recognizer
// makes the cepstra itself, with the decoder's front-end settings, and hands
// the decoder only blocks that hold frames.
class FrontEnd {
 public:
  FrontEnd()
      : cepstra_(static_cast<mfcc_t**>(ckd_calloc_2d(kBlockFrames, kMaxWidth, sizeof(mfcc_t)))) {}
  ~FrontEnd() {
    Reset();
    ckd_free_2d(cepstra_);
  }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // A fresh front end with the settings of `ps`'s.
  bool Start(ps_decoder_t* ps) {
    Reset();
    fe_ = fe_init_auto_r(ps_get_config(ps));
    if (fe_ == nullptr) return false;
    const int width = fe_get_output_size(fe_);
    return width > 0 && width <= kMaxWidth && fe_start_utt(fe_) >= 0;
  }
  // Hands the frames of `samples` to `sink(cepstra, frames)` in blocks
  // (the last part of a frame waits for the next samples); false when the
  // front end or the sink failed.
  template <typename Sink>
  bool Process(const int16_t* samples, size_t count, Sink&& sink) {
    if (fe_ == nullptr) return false;
    const int16* in = samples;
    while (count > 0) {
      const size_t before = count;
      int32 frames = kBlockFrames;
      if (fe_process_frames(fe_, &in, &count, cepstra_, &frames, nullptr) < 0) return false;
      if (frames > 0 && !sink(cepstra_, frames)) return false;
      if (frames == 0 && count == before) return false;  // took nothing
    }
    return true;
  }
  // The utterance's last frame, if any; the front end is done after it.
  template <typename Sink>
  bool End(Sink&& sink) {
    if (fe_ == nullptr) return false;
    int32 frames = 0;
    const bool ok = fe_end_utt(fe_, cepstra_[0], &frames) >= 0 &&
                    (frames <= 0 || sink(cepstra_, frames));
    Reset();
    return ok;
  }

 private:
  // Enough for the frames held back before speech and then some.
  static constexpr int32 kBlockFrames = 256;
  static constexpr int kMaxWidth = 64;

  void Reset() {
    if (fe_ != nullptr) fe_free(fe_);
    fe_ = nullptr;
  }

  fe_t* fe_ = nullptr;
  mfcc_t** cepstra_;
};

ps_decoder_t* MakeDecoder(const RecognizerOptions& options, const std::vector<std::string>& flags,
                          const std::string& dict_path, const char* search_flag,
                          const std::string& search_file) {
  // Beams wider than the library's defaults: with those, one clean question
  // in ten lost every path through the grammar and came back empty
  // (measured with bench_perception: 93.6 -> 97.1 % of questions right with
  // the grammar alone, at about twice the decoding time). The word model
  // keeps them too: the defaults (1e-48, 1e-48, 7e-29) cost it 10-15 % less
  // and as many questions in the benchmark, but "is there anybody" and
  // "read the text for me" in the service's own voice came back empty; with
  // -ds 2 on top 40 % less, and 5 points of the questions.
  const bool ngram = std::string(search_flag) == "-lm";
  std::vector<std::string> args = {"-hmm",      options.acoustic_model,
                                   "-dict",     dict_path,
                                   search_flag, search_file,
                                   "-dither",   "no",
                                   "-beam",     "1e-80",
                                   "-pbeam",    "1e-80",
                                   "-wbeam",    "1e-60"};
  if (ngram) {
    // The word model's search: the first pass alone (the second and the
    // lattice's best path cost 80 ms at the end of speech and brought back
    // wrong facts), its language weight and word insertion penalty as
    // measured best with bench_perception.
    for (const char* flag : {"-fwdflat", "no", "-bestpath", "no", "-lw", "10", "-wip", "0.2"}) {
      args.push_back(flag);
    }
  }
  for (size_t i = 0; i + 1 < flags.size(); i += 2) {
    const auto name = std::find(args.begin(), args.end(), flags[i]);
    if (name != args.end() && (name - args.begin()) % 2 == 0) {
      *(name + 1) = flags[i + 1];  // the library refuses a flag given twice
    } else {
      args.push_back(flags[i]);
      args.push_back(flags[i + 1]);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("zorvik"));
  for (std::string& arg : args) argv.push_back(arg.data());
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  return ps;
}

// Where each utterance's cepstral mean normalization starts. The library
// carries its estimate from one utterance to the next, so what one speaker
// said changed how the next was heard; every utterance starts from this
// fixed prior instead, and only its own frames move the estimate (after
// 3 s of speech; see sphinxbase's cmn_live). The model's own initial value
// (c0 41) is far from what the front end makes of speech at a usual level.
// Found by measurement: the mean of the 13 cepstra over each utterance's
// frames (after the front end's silence removal, with the noise floor
// below), for 44 sentences (the questions and everyday requests) in 11
// voices of espeak-ng (en-us, en, en-us+f3, en-us+m3), flite (kal, kal16,
// slt, rms, awb) and festival (slt HTS, kal diphone), each clean, with pink
// noise at 20 and 10 dB, band-limited to 300-3400 Hz and with room reverb
// (4,356 utterances); the median per engine, averaged over the three
// engines. The spread over utterances is about 5 per coefficient (c0 is
// 51-68 from the telephone band to 10 dB noise).
constexpr float kCepstralPrior[13] = {57.6f, -4.0f, -0.6f, 3.0f, -4.3f, -5.6f, -3.3f,
                                      -7.4f, -4.1f, -1.6f, -0.3f, 0.0f,  -1.8f};

// Sets the decoder's normalization to the prior; false when its features
// do not have the model's 13 cepstra or normalize none.
bool RestartNormalization(ps_decoder_t* ps) {
  feat_t* feat = ps_get_feat(ps);
  if (feat == nullptr || feat->cmn_struct == nullptr ||
      feat->cmn_struct->veclen != static_cast<int32>(std::size(kCepstralPrior))) {
    return false;
  }
  mfcc_t prior[std::size(kCepstralPrior)];
  for (size_t i = 0; i < std::size(kCepstralPrior); ++i) prior[i] = FLOAT2MFCC(kCepstralPrior[i]);
  cmn_live_set(feat->cmn_struct, prior);
  return true;
}

// See Recognition::worst_word_fit, path_fit and noise_frames.
void MeasureFit(ps_decoder_t* ps, const std::vector<Segment>& words, Recognition* out) {
  double worst = 0, sum = 0;
  out->longest_phone = 0;
  int frames = 0, question_words = 0;
  out->noise_frames = 0;
  for (const Segment& w : words) {
    const int length = w.end - w.start + 1;
    if (w.word.empty() || IsFiller(w.word.c_str())) {
      if (!w.word.empty() && w.word[0] == '[') out->noise_frames += length;
      continue;
    }
    const double fit = static_cast<double>(w.acoustic) / length;
    // The word's frames per phone: a question word laid over other speech
    // is often stretched.
    std::string base = w.word.substr(0, w.word.find('('));
    if (char* pron = ps_lookup_word(ps, base.c_str())) {
      const int phones = 1 + static_cast<int>(std::count(pron, pron + std::strlen(pron), ' '));
      ckd_free(pron);
      out->longest_phone = std::max(out->longest_phone, static_cast<double>(length) / phones);
    }
    worst = question_words == 0 ? fit : std::min(worst, fit);
    sum += w.acoustic;
    frames += length;
    ++question_words;
  }
  out->worst_word_fit = worst;
  out->path_fit = frames > 0 ? sum / frames : 0;
}

// Frames the grammar path spends in silence or noise while the phone loop
// hears speech sounds there: speech a question could not explain.
int AbsorbedFrames(const std::vector<Segment>& words, const std::vector<Segment>& phones) {
  int absorbed = 0;
  for (const Segment& w : words) {
    if (!IsFiller(w.word.c_str())) continue;
    for (const Segment& p : phones) {
      if (p.word.empty() || IsFiller(p.word.c_str())) {
        continue;
      }
      absorbed += std::max(0, std::min(w.end, p.end) - std::max(w.start, p.start) + 1);
    }
  }
  return absorbed;
}

// Whether the best path went through the off-topic loop (the top rule
// takes one way or the other, never both).
bool HasOtherWord(const char* hyp) {
  if (hyp == nullptr) return false;
  std::istringstream in(hyp);
  std::string word;
  while (in >> word) {
    if (IsOtherWord(word)) return true;
  }
  return false;
}

// The words of a result, without the word model's token numbers.
std::string SpokenWords(const char* hyp) {
  if (hyp == nullptr) return std::string();
  std::istringstream in(hyp);
  std::string words;
  for (std::string w; in >> w;) words += (words.empty() ? "" : " ") + ModelWord(w);
  return words;
}

}  // namespace

struct DecoderPair {
  ps_decoder_t* words = nullptr;   // the question grammar
  ps_decoder_t* phones = nullptr;  // the phone loop, when the options ask for it
};

struct RecognizerPool::Shared {
  ~Shared() {
    MutexLock lock(&mu);
    for (const DecoderPair& pair : free_list) FreePair(pair);
  }
  static void FreePair(const DecoderPair& pair) {
    if (pair.words != nullptr) ps_free(pair.words);
    if (pair.phones != nullptr) ps_free(pair.phones);
  }
  // A new pair of decoders, from the dictionary and grammar kept in memory.
  Status MakePair(DecoderPair* out) const;
  void Release(const DecoderPair& pair) {
    MutexLock lock(&mu);
    free_list.push_back(pair);
    --in_use;
  }

  RecognizerOptions options;
  std::string dictionary;  // the decoder's dictionary, and its grammar
  std::string grammar;
  std::string phone_dictionary;  // the same for the phone loop, when asked for
  std::string phone_grammar;
  QuestionGraph graph;  // the word model's questions, for the lattice
  int max_decoders = 1;    // the memory bound, in decoders
  size_t decoder_bytes = 0;
  Mutex mu;
  int made GUARDED_BY(mu) = 0;  // including those being made
  int in_use GUARDED_BY(mu) = 0;
  std::vector<DecoderPair> free_list GUARDED_BY(mu);
};

Status RecognizerPool::Shared::MakePair(DecoderPair* out) const {
  // The library reads its dictionary and grammar from files: they live
  // only while the decoders are made.
  TempDir dir;
  if (!dir.ok()) return Status::Internal("cannot make a temporary folder");
  std::string dict_path, grammar_path, phone_dict_path, phone_grammar_path;
  Status status = dir.Write("questions.dict", dictionary, &dict_path);
  const bool ngram = options.word_model;
  if (status.ok()) status = dir.Write(ngram ? "questions.lm" : "questions.gram", grammar, &grammar_path);
  if (status.ok() && options.phone_loop) {
    status = dir.Write("phones.dict", phone_dictionary, &phone_dict_path);
    if (status.ok()) status = dir.Write("phones.gram", phone_grammar, &phone_grammar_path);
  }
  if (!status.ok()) return status;
  DecoderPair pair;
  pair.words = MakeDecoder(options, options.decoder_flags, dict_path, ngram ? "-lm" : "-jsgf",
                           grammar_path);
  if (options.phone_loop) {
    pair.phones = MakeDecoder(options, options.phone_loop_flags, phone_dict_path, "-jsgf",
                              phone_grammar_path);
  }
  if (pair.words == nullptr || (options.phone_loop && pair.phones == nullptr)) {
    FreePair(pair);
    return Status::Internal("decoder did not load the model");
  }
  // The recognizer sets the normalization itself at each utterance.
  if (!RestartNormalization(pair.words) ||
      (pair.phones != nullptr && !RestartNormalization(pair.phones))) {
    FreePair(pair);
    return Status::Internal("the model's features are not the 13 cepstra the recognizer normalizes");
  }
  *out = pair;
  return Status::Ok();
}

struct Recognizer::Impl {
  ~Impl() {
    if (in_utterance) EndBoth();
    shared->Release(pair);
  }
  // Ends the utterance on both decoders; false when either failed.
  bool EndBoth() {
    bool ok = ps_end_utt(pair.words) >= 0;
    if (pair.phones != nullptr) ok = ps_end_utt(pair.phones) >= 0 && ok;
    return ok;
  }

  // The utterance's audio within its voiced span (VoicedSpan), with the
  // noise floor, to cepstra for both decoders; false when any part failed.
  bool Hear(const int16_t* audio, size_t count) {
    passed.clear();
    span.Push(audio, count, &passed);
    return Decode(passed.data(), passed.size());
  }
  bool HearEnd() {
    passed.clear();
    span.Finish(&passed);
    return Decode(passed.data(), passed.size());
  }
  bool Decode(const int16_t* audio, size_t count) {
    int16_t block[1024];
    while (count > 0) {
      const size_t n = std::min(count, std::size(block));
      noise.Add(audio, n, block);
      if (!front_end.Process(block, n, [this](mfcc_t** cep, int32 frames) {
            return Search(cep, frames);
          })) {
        return false;
      }
      audio += n;
      count -= n;
    }
    return true;
  }
  bool Search(mfcc_t** cepstra, int32 frames) {
    if (ps_process_cep(pair.words, cepstra, frames, FALSE, FALSE) < 0) return false;
    return pair.phones == nullptr || ps_process_cep(pair.phones, cepstra, frames, FALSE, FALSE) >= 0;
  }

  std::shared_ptr<RecognizerPool::Shared> shared;
  DecoderPair pair;
  NoiseFloor noise{0};
  VoicedSpan span;
  std::vector<int16_t> passed;  // what the span lets through, per call
  FrontEnd front_end;
  bool in_utterance = false;
  size_t samples = 0;
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recognizer::~Recognizer() = default;

Status Recognizer::Start() {
  if (impl_->in_utterance) impl_->EndBoth();
  impl_->in_utterance = false;
  impl_->samples = 0;
  impl_->noise.Restart();
  impl_->span.Restart();
  if (!impl_->front_end.Start(impl_->pair.words)) return Status::Internal("front end did not start");
  if (ps_start_utt(impl_->pair.words) < 0) return Status::Internal("decoder did not start");
  if (impl_->pair.phones != nullptr && ps_start_utt(impl_->pair.phones) < 0) {
    ps_end_utt(impl_->pair.words);
    return Status::Internal("decoder did not start");
  }
  // Each utterance is heard on its own: nothing of the last one stays in
  // the normalization.
  RestartNormalization(impl_->pair.words);
  if (impl_->pair.phones != nullptr) RestartNormalization(impl_->pair.phones);
  impl_->in_utterance = true;
  return Status::Ok();
}

Status Recognizer::Feed(const int16_t* samples, size_t count) {
  if (!impl_->in_utterance) return Status::InvalidArgument("no utterance started");
  if (count == 0) return Status::Ok();
  if (samples == nullptr) return Status::InvalidArgument("no samples");
  if (count > kMaxUtteranceSamples - impl_->samples) {
    return Status::InvalidArgument("utterance too long");
  }
  if (!impl_->Hear(samples, count)) return Status::Internal("decoder failed on audio");
  impl_->samples += count;
  return Status::Ok();
}

std::string Recognizer::Partial() {
  if (!impl_->in_utterance) return std::string();
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->pair.words, &score);
  if (hyp == nullptr || HasOtherWord(hyp)) return std::string();
  return SpokenWords(hyp);
}

Status Recognizer::Finish(Recognition* out) {
  if (!impl_->in_utterance) return Status::InvalidArgument("no utterance started");
  impl_->in_utterance = false;
  const bool heard = impl_->HearEnd() && impl_->front_end.End(
      [this](mfcc_t** cep, int32 frames) { return impl_->Search(cep, frames); });
  if (!impl_->EndBoth() || !heard) return Status::Internal("decoder did not end the utterance");
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->pair.words, &score);
  *out = Recognition();
  out->best_path = SpokenWords(hyp);
  out->path_score = score;
  out->seconds = static_cast<double>(impl_->samples) / kRecognizerSampleRate;
  out->other_path = HasOtherWord(hyp);
  // Only a whole question has an intent: any word outside the questions,
  // the loop's among them, rejects, and so do question words that are no
  // whole question.
  out->intent = IntentOfTranscript(out->best_path);
  std::string whole_question = out->best_path;
  const std::vector<Segment> words = BestPath(impl_->pair.words);
  MeasureFit(impl_->pair.words, words, out);
  const RecognizerOptions& options = impl_->shared->options;
  if (options.word_model && options.max_question_gap >= 0) {
    LatticeQuestion question;
    if (FindLatticeQuestion(impl_->pair.words, impl_->shared->graph, options.lattice_word_penalty,
                            &question) &&
        question.found) {
      out->lattice_question = question.words;
      out->question_gap = question.gap;
      if (out->intent == Intent::kRejected && question.gap >= -options.max_question_gap) {
        out->intent = IntentOfTranscript(question.words);
        whole_question = question.words;
      }
    }
  }
  if (out->worst_word_fit < impl_->shared->options.min_word_fit ||
      out->path_fit < impl_->shared->options.min_path_fit) {
    out->intent = Intent::kRejected;
  }
  if (impl_->pair.phones != nullptr) {
    int question_words = 0;
    const std::vector<Segment> phones = BestPath(impl_->pair.phones);
    out->score_gap = WorstWordGap(words, phones, &question_words);
    out->path_gap = PathGap(words, phones);
    out->absorbed_frames = AbsorbedFrames(words, phones);
    if (question_words == 0 || out->absorbed_frames > options.max_absorbed_frames ||
        out->score_gap > options.max_score_gap || out->path_gap > options.max_path_gap) {
      out->intent = Intent::kRejected;
    }
  }
  out->rejected = out->intent == Intent::kRejected;
  if (!out->rejected) out->transcript = whole_question;
  return Status::Ok();
}

RecognizerPool::RecognizerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
RecognizerPool::~RecognizerPool() = default;

Status RecognizerPool::Create(const RecognizerOptions& options,
                              std::unique_ptr<RecognizerPool>* out) {
  if (options.pool_size < 0 || options.pool_size > kMaxPoolSize) {
    return Status::InvalidArgument("pool size out of range");
  }
  if (options.max_decoder_mb < 1) return Status::InvalidArgument("decoder memory bound too small");
  if (options.noise_floor < 0 || options.noise_floor > kMaxNoiseFloor) {
    return Status::InvalidArgument("noise floor out of range");
  }
  if (!(options.other_word_weight > 0 && options.other_word_weight <= 1)) {
    return Status::InvalidArgument("off-topic loop weight out of range");
  }
  if (options.decoder_flags.size() % 2 != 0) {
    return Status::InvalidArgument("decoder flags come as name and value");
  }
  if (access((options.acoustic_model + "/mdef").c_str(), R_OK) != 0) {
    return Status::Error(Status::kNotFound, "no acoustic model in " + options.acoustic_model);
  }
  if (!(options.leave_mass > 0 && options.leave_mass < 1)) {
    return Status::InvalidArgument("word model leave mass out of range");
  }
  if (!(options.phone_loop_weight > 0 && options.phone_loop_weight <= 1)) {
    return Status::InvalidArgument("phone loop weight out of range");
  }
  if (options.phone_loop_flags.size() % 2 != 0) {
    return Status::InvalidArgument("decoder flags come as name and value");
  }
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  // The loop's entries: the options' own, else the built-in words or phones.
  std::vector<std::string> loop;
  if (options.other_loop) {
    loop = !options.other_words.empty() ? options.other_words
           : options.other_phones       ? OtherPhones()
                                        : OtherWords();
  }
  const bool phone_loop = options.other_loop && options.other_phones;
  Status status = MakeQuestionDictionary(
      options.dictionary, phone_loop ? std::vector<std::string>() : loop, &shared->dictionary);
  if (!status.ok()) return status;
  if (phone_loop) shared->dictionary += PhoneLoopDictionary(loop);
  if (options.word_model) {
    std::string question_words;
    status = MakeQuestionDictionary(options.dictionary, std::vector<std::string>(), &question_words);
    if (!status.ok()) return status;
    QuestionModel model = MakeQuestionModel(question_words, loop, options.leave_mass);
    shared->dictionary += model.dictionary;
    shared->grammar = std::move(model.arpa);
    shared->graph.next = std::move(model.next);
    shared->graph.ends = std::move(model.ends);
  } else {
    shared->grammar = QuestionGrammar(loop, options.other_word_weight);
  }
  if (options.phone_loop) {
    shared->phone_dictionary = PhoneLoopDictionary(AllPhones());
    shared->phone_grammar = PhoneLoopGrammar(AllPhones(), options.phone_loop_weight);
  }

  SilenceLibraryLog();
  // One decoder at once, so that a model or option the library refuses
  // shows here rather than at the first question.
  DecoderPair first;
  status = shared->MakePair(&first);
  if (!status.ok()) return status;
  shared->decoder_bytes = EstimatedDecoderBytes(options);
  const size_t bound = static_cast<size_t>(options.max_decoder_mb) << 20;
  shared->max_decoders = static_cast<int>(
      std::clamp<size_t>(bound / shared->decoder_bytes, 1, kMaxDecoders));
  if (options.pool_size > 0) shared->max_decoders = std::min(shared->max_decoders, options.pool_size);
  {
    MutexLock lock(&shared->mu);
    shared->free_list.push_back(first);
    shared->made = 1;
  }
  out->reset(new RecognizerPool(std::move(shared)));
  return Status::Ok();
}

std::unique_ptr<Recognizer> RecognizerPool::Acquire() {
  DecoderPair pair;
  {
    MutexLock lock(&shared_->mu);
    if (!shared_->free_list.empty()) {
      pair = shared_->free_list.back();
      shared_->free_list.pop_back();
    } else if (shared_->made >= shared_->max_decoders) {
      return nullptr;
    } else {
      ++shared_->made;  // reserved; made outside the lock (a few ms)
    }
    ++shared_->in_use;
  }
  if (pair.words == nullptr && !shared_->MakePair(&pair).ok()) {
    MutexLock lock(&shared_->mu);
    --shared_->made;
    --shared_->in_use;
    return nullptr;
  }
  auto impl = std::make_unique<Recognizer::Impl>();
  impl->shared = shared_;
  impl->pair = pair;
  impl->noise = NoiseFloor(shared_->options.noise_floor);
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

int RecognizerPool::size() const { return stats().made; }

int RecognizerPool::in_use() const { return stats().in_use; }

RecognizerPool::Stats RecognizerPool::stats() const {
  Stats stats;
  stats.max_decoders = shared_->max_decoders;
  stats.bytes_per_decoder = shared_->decoder_bytes;
  stats.max_bytes = static_cast<size_t>(shared_->options.max_decoder_mb) << 20;
  MutexLock lock(&shared_->mu);
  stats.made = shared_->made;
  stats.in_use = shared_->in_use;
  return stats;
}

}  // namespace perception
}  // namespace zorvik
