// The SDK's protocol codec: what the network thread does for every event
// it receives and every message the application sends.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol_codec.h"

namespace {

const char kIds[] =
    "\"task_id\":\"0b6c5a6e-7d0e-4f43-9d55-2f1f3b2a9c11\","
    "\"dialog_id\":\"5f0c2d8a-1b7e-4c1a-8f0e-6a2b3c4d5e6f\","
    "\"round_id\":\"9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4\"";

// Events as the service sends them, with their send time.
const std::string kDialogState = std::string("{\"type\":\"dialog_state\",\"state\":2,") +
                                 "\"state_name\":\"responding\"," + kIds +
                                 ",\"sent_us\":1234567890123}";
const std::string kRespondingText =
    std::string("{\"type\":\"responding_text\",\"text\":\"I see a picture of 480 by 720 pixels, "
                "mostly blue.\",\"final\":true,") +
    kIds + ",\"sent_us\":1234567890123}";

void BM_DecodeEvent(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    convsdk::ServiceMessage message;
    benchmark::DoNotOptimize(convsdk::DecodeServiceMessage(text, &message).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_DecodeEvent, dialog_state, kDialogState);
BENCHMARK_CAPTURE(BM_DecodeEvent, responding_text, kRespondingText);

void BM_EncodeAction(benchmark::State& state) {
  uint64_t request = 0;
  for (auto _ : state) {
    std::string text = convsdk::EncodeAction(std::to_string(++request), "player_stopped", "");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeAction);

// A camera picture: the document is checked as JSON and copied as it is.
void BM_EncodeUpdateInfo(benchmark::State& state) {
  const std::string document =
      "{\"type\":\"update_info\",\"parameters\":{\"images\":[{\"type\":\"base64\",\"value\":\"" +
      std::string(static_cast<size_t>(state.range(0)), 'A') + "\"}]}}";
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        convsdk::EncodeDocumentMessage("update_info", document.c_str(), &out).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_EncodeUpdateInfo)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
