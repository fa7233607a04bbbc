// Synthesizers for the perception benchmark; see engines.h.
#include "engines.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "media/resampler.h"
#include "name_list.h"
#include "voice.h"

// Turns text into 16 kHz mono speech with one of three synthesizers and keeps the result.
// Synthesizer::Speak looks in its cache first; on a miss espeak-ng is reached through bench::Speak
// and the other engines through SpeakWithProgram, which writes the text to a scratch file, runs
// the program, reads its WAV back with ReadWav and resamples it. Both scratch files are reused
// from call to call, so two calls must not overlap. Failures come back as a Status and leave no
// cache entry.
extern char** environ;

namespace zorvik {
namespace bench {
namespace {

// The program each engine runs as; espeak-ng needs none.
const char* ProgramOf(Engine engine) {
  switch (engine) {
    case Engine::kFlite:
      return "flite";
    case Engine::kFestival:
      return "text2wave";
    case Engine::kEspeakNg:
      break;
  }
  return nullptr;
}

// An empty PATH entry is skipped, not read as the current folder. With PATH unset the two usual
// system folders are searched.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv[0] from PATH with its output thrown away; no shell between.
Status Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the child's start; the null after them ends
  // the list.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading from /dev/null gives a program that asks for input an end of file instead of a wait on
  // the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno.
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::Internal(args[0] + ": " + std::strerror(err));
  int wstatus = 0;
  // A signal can interrupt the wait, so EINTR means wait again.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::Internal(args[0] + ": waitpid failed");
  }
  // Death by a signal counts as failure too. The number shown is the raw wait status: on Linux,
  // exit code 1 reads as 256.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return Status::Internal(args[0] + " failed (status " + std::to_string(wstatus) + ")");
  }
  return Status::Ok();
}

// Bytes 80 3E 00 00 give 0x3E80 = 16000. The cast keeps a top byte of 0x80 or more from being
// shifted into an int's sign bit.
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

const char* EngineName(Engine engine) {
  switch (engine) {
    case Engine::kEspeakNg:
      return "espeak-ng";
    case Engine::kFlite:
      return "flite";
    case Engine::kFestival:
      return "festival";
  }
  return "?";
}

// Keeps the order of the list; an engine named twice is there twice.
bool ParseEngines(const std::string& list, std::vector<Engine>* engines) {
  return ParseNameList(list, {Engine::kEspeakNg, Engine::kFlite, Engine::kFestival}, EngineName,
                       engines);
}

const std::vector<EngineVoice>& AllVoices() {
  // espeak-ng names British English plain "en". flite: two American, one
  // Scottish voice; festival: the diphone voice and the HTS voice.
  static const std::vector<EngineVoice> voices = {
      {Engine::kEspeakNg, "en-us", true},      {Engine::kEspeakNg, "en", true},
      {Engine::kEspeakNg, "en-us+f3", true},   {Engine::kFlite, "slt", true},
      {Engine::kFlite, "rms", true},           {Engine::kFlite, "awb", true},
      {Engine::kFestival, "kal_diphone", true}, {Engine::kFestival, "cmu_us_slt_arctic_hts", false},
  };
  return voices;
}

// Looks for the program only, not for its voices; `why` is written just when the answer is false.
bool EngineAvailable(Engine engine, std::string* why) {
  const char* program = ProgramOf(engine);
  if (program == nullptr || OnPath(program)) return true;
  *why = std::string(program) + " is not installed";
  return false;
}

Synthesizer::Synthesizer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zorvik-voices.XXXXXX";
  // mkdtemp fills in the X's in place. If it fails, dir_ stays empty and SpeakWithProgram reports
  // it; espeak-ng still works.
  if (mkdtemp(&pattern[0]) != nullptr) dir_ = pattern;
}

Synthesizer::~Synthesizer() {
  if (dir_.empty()) return;
  // rmdir removes only an empty folder, so the files go first. Their names must match those in
  // SpeakWithProgram.
  for (const char* name : {"text.txt", "speech.wav"}) std::remove((dir_ + "/" + name).c_str());
  rmdir(dir_.c_str());
}

// The pointer handed out stays good as long as the Synthesizer lives: std::map does not move its
// entries when others are added, and none is erased.
Status Synthesizer::Speak(const EngineVoice& voice, const std::string& text, int rate,
                          const std::vector<int16_t>** pcm16k) {
  // One rate for an unpaced voice means one cache entry, whatever rate was asked for.
  if (!voice.paced) rate = 150;
  const auto key = std::make_tuple(static_cast<int>(voice.engine), std::string(voice.voice), rate,
                                   text);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    std::vector<int16_t> pcm;
    const Status status = voice.engine == Engine::kEspeakNg
                              ? bench::Speak(text, voice.voice, rate, &pcm)
                              : SpeakWithProgram(voice, text, rate, &pcm);
    if (!status.ok()) return status;
    it = cache_.emplace(key, std::move(pcm)).first;
  }
  *pcm16k = &it->second;
  return Status::Ok();
}

Status Synthesizer::SpeakWithProgram(const EngineVoice& voice, const std::string& text, int rate,
                                     std::vector<int16_t>* pcm16k) {
  if (dir_.empty()) return Status::Internal("no scratch folder for the synthesizers");
  const std::string text_path = dir_ + "/text.txt", wav_path = dir_ + "/speech.wav";
  {
    // The inner scope closes the file before the program opens it.
    std::ofstream out(text_path, std::ios::trunc);
    out << text << "\n";
    if (!out) return Status::Internal("cannot write " + text_path);
  }
  // Without this, a program that ends well but writes nothing would pass off the previous sentence
  // as this one.
  std::remove(wav_path.c_str());
  // Both stretch durations by a factor: 150 words a minute is their pace.
  char stretch[32];
  // 120 words a minute gives 1.250, 180 gives 0.833.
  std::snprintf(stretch, sizeof stretch, "%.3f", 150.0 / rate);
  std::vector<std::string> args;
  if (voice.engine == Engine::kFlite) {
    args = {"flite", "-voice", voice.voice, "--setf", std::string("duration_stretch=") + stretch,
            "-f", text_path, "-o", wav_path};
  } else {
    args = {"text2wave", "-eval", std::string("(voice_") + voice.voice + ")"};
    if (voice.paced) {
      args.push_back("-eval");
      args.push_back(std::string("(Parameter.set 'Duration_Stretch ") + stretch + ")");
    }
    args.insert(args.end(), {text_path, "-o", wav_path});
  }
  Status status = Run(args);
  if (!status.ok()) return status;
  std::vector<int16_t> pcm;
  int sample_rate = 0;
  status = ReadWav(wav_path, &pcm, &sample_rate);
  if (!status.ok()) return status;
  return ResamplePcm(pcm, sample_rate, 16000, pcm16k);
}

// Walks the chunks after the 12-byte header until "data". "fmt " must come earlier, since
// `channels` is still 0 without it.
Status ReadWav(const std::string& path, std::vector<int16_t>* pcm, int* sample_rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return Status::Internal(path + " is no WAV file");
  }
  int channels = 0, bits = 0;
  *sample_rate = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = Le32(b + at + 4), body = at + 8;
    // A chunk that claims more than the file holds is cut at the file's end.
    const size_t end = std::min(bytes.size(), body + size);
    if (id == "fmt " && size >= 16) {
      if (Le16(b + body) != 1) return Status::Internal(path + ": not PCM");
      channels = Le16(b + body + 2);
      *sample_rate = static_cast<int>(Le32(b + body + 4));
      bits = Le16(b + body + 14);
    } else if (id == "data") {
      if (channels <= 0 || bits != 16) return Status::Internal(path + ": not 16-bit PCM");
      pcm->clear();
      const size_t frame = 2 * static_cast<size_t>(channels);
      // An incomplete last frame is dropped.
      for (size_t f = body; f + frame <= end; f += frame) {
        int sum = 0;
        for (int c = 0; c < channels; ++c) sum += static_cast<int16_t>(Le16(b + f + 2 * c));
        // The mean of the channels, cut towards zero: 100 and 201 give 150.
        pcm->push_back(static_cast<int16_t>(sum / channels));
      }
      return Status::Ok();
    }
    // Chunks start at even offsets: a body of 5 bytes takes up 6.
    at = body + size + (size & 1);
  }
  return Status::Internal(path + ": no audio");
}

}  // namespace bench
}  // namespace zorvik
