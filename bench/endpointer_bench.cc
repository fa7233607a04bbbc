// The service's energy endpointing: the work per second of microphone audio
// on every listening session.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/endpointer.h"

namespace {

// One second of 16 kHz 16-bit little-endian PCM: half a tone, half silence.
std::vector<uint8_t> SecondOfSpeechAndSilence() {
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 16000; ++i) {
    const double level = i < 8000 ? 8000.0 * std::sin(i * 0.2) : 0.0;
    const auto sample = static_cast<uint16_t>(static_cast<int16_t>(level));
    pcm.push_back(static_cast<uint8_t>(sample & 0xFF));
    pcm.push_back(static_cast<uint8_t>(sample >> 8));
  }
  return pcm;
}

// Fed as the network delivers it: 20 ms frames of 640 bytes.
void BM_EndpointerSecondOfAudio(benchmark::State& state) {
  const std::vector<uint8_t> pcm = SecondOfSpeechAndSilence();
  const size_t chunk = static_cast<size_t>(state.range(0));
  zorvik::Endpointer endpointer{zorvik::EndpointerConfig()};
  for (auto _ : state) {
    for (size_t at = 0; at < pcm.size(); at += chunk) {
      const size_t size = std::min(chunk, pcm.size() - at);
      benchmark::DoNotOptimize(endpointer.Feed(pcm.data() + at, size));
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndpointerSecondOfAudio)->Arg(640)->Arg(3200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
