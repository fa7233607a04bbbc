// Arbitrary text into the SDK's decoder of service messages, version 2's
// started, ack and resumed included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  convsdk::ServiceMessage message;
  if (!convsdk::DecodeServiceMessage(text, &message).ok()) return 0;
  convsdk::EventTypeOf(message.type);
  switch (message.type) {
    case convsdk::ServiceMessageType::kFailed:
      convsdk::ConnectResultOfFailure(message.code);
      break;
    case convsdk::ServiceMessageType::kStarted:
      // A version-2 start that decodes always carries what a resume needs.
      if (message.protocol == convsdk::kProtocolVersionResume &&
          (message.resume_token.empty() || message.resume_window_ms <= 0)) {
        std::abort();
      }
      break;
    case convsdk::ServiceMessageType::kAck:
    case convsdk::ServiceMessageType::kResumed: {
      // The position goes back out in an ack and must come back the same.
      convsdk::ServiceMessage again;
      if (!convsdk::DecodeServiceMessage(convsdk::EncodeAck(message.position), &again).ok() ||
          again.position.text != message.position.text ||
          again.position.audio != message.position.audio) {
        std::abort();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
