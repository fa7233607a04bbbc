// Base64 of a camera frame, as the demo does for every frame it sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "conversation_utils.h"

namespace {

// A file of `size` random bytes (incompressible, like JPEG data).
std::string MakeFrameFile(size_t size) {
  const std::string path = "/tmp/zorvik-bench-frame-" + std::to_string(size) + ".jpg";
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void BM_Base64EncodeFromFilePath(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path = MakeFrameFile(size);
  convsdk::ConversationUtils utils;
  for (auto _ : state) {
    std::string text = utils.Base64EncodeFromFilePath(path);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  std::remove(path.c_str());
}
BENCHMARK(BM_Base64EncodeFromFilePath)->Arg(47 * 1024)->Unit(benchmark::kMicrosecond);

void BM_RandomUUID(benchmark::State& state) {
  convsdk::ConversationUtils utils;
  for (auto _ : state) benchmark::DoNotOptimize(utils.RandomUUID());
}
BENCHMARK(BM_RandomUUID);

}  // namespace

BENCHMARK_MAIN();
