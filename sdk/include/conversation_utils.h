// Small utilities that come with the conversation SDK.
#ifndef CONVSDK_CONVERSATION_UTILS_H_
#define CONVSDK_CONVERSATION_UTILS_H_

#include <string>

#include "conv_event.h"

namespace convsdk {

// Stateless; safe for concurrent use, also through one object.
class CONVSDK_API ConversationUtils {
 public:
  ConversationUtils() = default;
  ~ConversationUtils() = default;

  // Standard base64 (with padding, no line breaks) of the whole file.
  // Empty for an empty, missing or unreadable file.
  std::string Base64EncodeFromFilePath(const std::string& path);

  // A random version-4 UUID in canonical form, e.g.
  // "0b9a1f3c-5d2e-4c6b-9a7f-3e1d2c4b5a69".
  std::string RandomUUID();
};

}  // namespace convsdk

#endif  // CONVSDK_CONVERSATION_UTILS_H_
