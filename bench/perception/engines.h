// Speech from several synthesizers for the perception benchmark: espeak-ng
// through its library, flite and festival run as programs. A rule tuned on
// one engine's timing and spectrum can fail on another's, so the figures
// are kept per engine.
#ifndef ZORVIK_BENCH_PERCEPTION_ENGINES_H_
#define ZORVIK_BENCH_PERCEPTION_ENGINES_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "status.h"

namespace zorvik {
namespace bench {

enum class Engine { kEspeakNg, kFlite, kFestival };

const char* EngineName(Engine engine);  // "espeak-ng", "flite", "festival"
// "a,b,..." or "all"; false on a name it does not know.
bool ParseEngines(const std::string& list, std::vector<Engine>* engines);

struct EngineVoice {
  Engine engine;
  const char* voice;  // the engine's own name for it
  bool paced;         // takes a speaking rate (festival's HTS voice ignores it)
};

// The voices the benchmark speaks with, espeak-ng's first.
const std::vector<EngineVoice>& AllVoices();

// Whether the engine can speak here; if not, why in `why`.
bool EngineAvailable(Engine engine, std::string* why);

// Speaks and keeps what it said: the same (voice, rate, text) is
// synthesized once per run. 16 kHz mono out. Not thread-safe.
class Synthesizer {
 public:
  Synthesizer();
  ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // `rate` in words per minute; 150 is each engine's own pace.
  Status Speak(const EngineVoice& voice, const std::string& text, int rate,
               const std::vector<int16_t>** pcm16k);

 private:
  Status SpeakWithProgram(const EngineVoice& voice, const std::string& text, int rate,
                          std::vector<int16_t>* pcm16k);

  std::string dir_;  // scratch files of the programs, removed at the end
  std::map<std::tuple<int, std::string, int, std::string>, std::vector<int16_t>> cache_;
};

// 16-bit PCM from a RIFF WAV file, mixed down to mono.
Status ReadWav(const std::string& path, std::vector<int16_t>* pcm, int* sample_rate);

}  // namespace bench
}  // namespace zorvik

#endif  // ZORVIK_BENCH_PERCEPTION_ENGINES_H_
