// Arbitrary text into the SDK's decoder of service messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  convsdk::ServiceMessage message;
  if (convsdk::DecodeServiceMessage(text, &message).ok()) {
    convsdk::EventTypeOf(message.type);
    if (message.type == convsdk::ServiceMessageType::kFailed) {
      convsdk::ConnectResultOfFailure(message.code);
    }
  }
  return 0;
}
