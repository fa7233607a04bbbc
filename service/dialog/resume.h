// Protocol version 2's messages and secrets: the subprotocol that offers it,
// the resume token, and the `resume` and `ack` messages (docs/protocol.md,
// section 11).
#ifndef ZORVIK_SERVICE_RESUME_H_
#define ZORVIK_SERVICE_RESUME_H_

#include <json/json.h>

#include <string>

#include "dialog/replay_log.h"

namespace zorvik {

constexpr int kResumeProtocolVersion = 2;
constexpr const char kResumeSubprotocol[] = "zorvik.v2";
// On the upgrade of a resume, "1": no new session comes with it, so a node
// that takes no new sessions (its hearing is full) lets it through.
constexpr const char kResumeHeader[] = "Zorvik-Resume";

// Whether a Sec-WebSocket-Protocol value (a comma-separated list) offers
// `name`.
bool OffersSubprotocol(const std::string& header, const std::string& name);

// 32 random bytes, base64url without padding (43 characters). Empty when the
// random source fails.
std::string NewResumeToken();

// A token's SHA-256, the form in which the service looks tokens up.
std::string TokenDigest(const std::string& token);

// Constant time in the contents of equal-sized strings.
bool SecretsEqual(const std::string& a, const std::string& b);

struct ResumeRequest {
  std::string token;
  StreamPosition from;  // the client's receive position of the downlink
};

// {"type":"resume","protocol":2,"token":...,"text":...,"audio":...}; false
// when a member is missing or of the wrong kind.
bool ParseResume(const Json::Value& message, ResumeRequest* out);

// `text` and `audio` of an ack (or resume): integers from 0 up.
bool ParsePosition(const Json::Value& message, StreamPosition* out);

Json::Value AckMessage(const StreamPosition& position);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_RESUME_H_
