// Grammar decoding through pocketsphinx; see recognizer.h. The only file
// that includes sphinxbase's headers (they clash with OpenCV's).
#include "perception/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/jsgf.h>
#include <sphinxbase/logmath.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <vector>

#include "perception/grammar.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace perception {
namespace {

constexpr int kMaxPoolSize = 64;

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
  const std::string& path() const { return path_; }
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

// The grammar as the finite state grammar the decoder runs, in text form.
Status GrammarToFsg(const std::string& grammar, const std::string& scratch_path,
                    std::string* out) {
  jsgf_t* jsgf = jsgf_parse_string(grammar.c_str(), nullptr);
  if (jsgf == nullptr) return Status::Internal("question grammar does not parse");
  Status status = Status::Internal("question grammar has no public rule");
  jsgf_rule_t* rule = jsgf_get_public_rule(jsgf);
  if (rule != nullptr) {
    logmath_t* lmath = logmath_init(1.0001, 0, 0);
    fsg_model_t* fsg = jsgf_build_fsg(jsgf, rule, lmath, 1.0);
    status = Status::Internal("question grammar does not convert");
    if (fsg != nullptr) {
      fsg_model_writefile(fsg, scratch_path.c_str());
      fsg_model_free(fsg);
      std::ifstream in(scratch_path);
      std::stringstream text;
      text << in.rdbuf();
      *out = text.str();
      std::remove(scratch_path.c_str());
      status = out->empty() ? Status::Internal("cannot write " + scratch_path) : Status::Ok();
    }
    logmath_free(lmath);
  }
  jsgf_grammar_free(jsgf);
  return status;
}

bool IsGarbage(const std::string& hyp) {
  return hyp.find(kGarbagePrefix) != std::string::npos;
}

}  // namespace

struct RecognizerPool::Shared {
  ~Shared() {
    for (ps_decoder_t* ps : all) ps_free(ps);
  }
  void Release(ps_decoder_t* ps) {
    MutexLock lock(&mu);
    free_list.push_back(ps);
  }

  std::vector<ps_decoder_t*> all;  // fixed once the pool is made
  Mutex mu;
  std::vector<ps_decoder_t*> free_list GUARDED_BY(mu);
};

struct Recognizer::Impl {
  ~Impl() {
    if (in_utterance) ps_end_utt(ps);
    shared->Release(ps);
  }

  std::shared_ptr<RecognizerPool::Shared> shared;
  ps_decoder_t* ps = nullptr;
  bool in_utterance = false;
  size_t samples = 0;
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recognizer::~Recognizer() = default;

Status Recognizer::Start() {
  if (impl_->in_utterance) ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
  impl_->samples = 0;
  if (ps_start_utt(impl_->ps) < 0) return Status::Internal("decoder did not start");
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
  if (ps_process_raw(impl_->ps, samples, count, FALSE, FALSE) < 0) {
    return Status::Internal("decoder failed on audio");
  }
  impl_->samples += count;
  return Status::Ok();
}

std::string Recognizer::Partial() {
  if (!impl_->in_utterance) return std::string();
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  if (hyp == nullptr || IsGarbage(hyp)) return std::string();
  return hyp;
}

Status Recognizer::Finish(Recognition* out) {
  if (!impl_->in_utterance) return Status::InvalidArgument("no utterance started");
  impl_->in_utterance = false;
  if (ps_end_utt(impl_->ps) < 0) return Status::Internal("decoder did not end the utterance");
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  const std::string text = hyp != nullptr ? hyp : "";
  *out = Recognition();
  out->seconds = static_cast<double>(impl_->samples) / kRecognizerSampleRate;
  out->best_path = text;
  out->intent = IntentOfTranscript(text);
  out->rejected = out->intent == Intent::kRejected;
  if (!out->rejected) out->transcript = text;
  return Status::Ok();
}

RecognizerPool::RecognizerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
RecognizerPool::~RecognizerPool() = default;

Status RecognizerPool::Create(const RecognizerOptions& options,
                              std::unique_ptr<RecognizerPool>* out) {
  if (options.pool_size < 1 || options.pool_size > kMaxPoolSize) {
    return Status::InvalidArgument("pool size out of range");
  }
  if (!(options.garbage_phone_probability > 0 && options.garbage_phone_probability <= 1)) {
    return Status::InvalidArgument("garbage phone probability must be in (0, 1]");
  }
  if (access((options.acoustic_model + "/mdef").c_str(), R_OK) != 0) {
    return Status::Error(Status::kNotFound, "no acoustic model in " + options.acoustic_model);
  }
  std::string dict;
  Status status = MakeQuestionDictionary(options.dictionary, &dict);
  if (!status.ok()) return status;
  TempDir dir;
  if (!dir.ok()) return Status::Internal("cannot make a temporary folder");
  SilenceLibraryLog();
  std::string dict_path, fsg_path, fsg;
  status = dir.Write("questions.dict", dict, &dict_path);
  if (status.ok()) status = GrammarToFsg(QuestionGrammar(), dir.path() + "/raw.fsg", &fsg);
  if (status.ok()) {
    status = dir.Write("questions.fsg",
                       WeightGarbageTransitions(fsg, options.garbage_phone_probability),
                       &fsg_path);
  }
  if (!status.ok()) return status;

  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < options.pool_size; ++i) {
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm",
                                   options.acoustic_model.c_str(), "-dict", dict_path.c_str(),
                                   "-fsg", fsg_path.c_str(), nullptr);
    if (config == nullptr) return Status::Internal("decoder configuration refused");
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (ps == nullptr) return Status::Internal("decoder did not load the model");
    shared->all.push_back(ps);
  }
  {
    MutexLock lock(&shared->mu);
    shared->free_list = shared->all;
  }
  out->reset(new RecognizerPool(std::move(shared)));
  return Status::Ok();
}

std::unique_ptr<Recognizer> RecognizerPool::Acquire() {
  ps_decoder_t* ps = nullptr;
  {
    MutexLock lock(&shared_->mu);
    if (shared_->free_list.empty()) return nullptr;
    ps = shared_->free_list.back();
    shared_->free_list.pop_back();
  }
  auto impl = std::make_unique<Recognizer::Impl>();
  impl->shared = shared_;
  impl->ps = ps;
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

int RecognizerPool::size() const { return static_cast<int>(shared_->all.size()); }

int RecognizerPool::in_use() const {
  MutexLock lock(&shared_->mu);
  return size() - static_cast<int>(shared_->free_list.size());
}

}  // namespace perception
}  // namespace zorvik
