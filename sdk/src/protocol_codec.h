// Encodes the messages the SDK sends and decodes those the service sends
// (docs/protocol.md); pure functions, no I/O.
#ifndef CONVSDK_SRC_PROTOCOL_CODEC_H_
#define CONVSDK_SRC_PROTOCOL_CODEC_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "conv_constants.h"
#include "conv_event.h"
#include "status.h"

namespace convsdk {

constexpr int kProtocolVersion = 1;
// Version 2 adds resuming after a lost connection; offered as this subprotocol.
constexpr int kProtocolVersionResume = 2;
constexpr char kResumeSubprotocol[] = "zorvik.v2";
constexpr size_t kMaxTextMessageBytes = 1024 * 1024;
constexpr size_t kMaxBinaryMessageBytes = 64 * 1024;

// Codes of the failed events the SDK makes itself.
enum SdkFailureCode {
  kSdkConnectionLost = 2001,
  kSdkKeepAliveTimeout = 2002,
  kSdkProtocolBroken = 2003,
  kSdkNotResumed = 2004,  // version 2: the resume was refused or its window passed
};

// Where a stream of counted messages stands (version 2): text frames and
// binary bytes so far.
struct StreamPosition {
  uint64_t text = 0;
  uint64_t audio = 0;
};

struct EventIds {
  std::string task_id;
  std::string dialog_id;
  std::string round_id;
};

// ---- client to service ----------------------------------------------------

// {"type":"start","protocol":N,"params":...}; `params` must not hold the key.
std::string EncodeStart(const Json::Value& params, int protocol = kProtocolVersion);

// {"type":"resume","protocol":2,"token":...,"text":N,"audio":N}: holds the
// resume token, so it is never logged.
std::string EncodeResume(const std::string& token, const StreamPosition& received);
// {"type":"ack","text":N,"audio":N}.
std::string EncodeAck(const StreamPosition& received);

// The protocol's name of `action`; null for a value the protocol lacks.
const char* ActionName(ConvAction action);
// Speech actions are answered by action_result; player actions are not.
bool IsSpeechAction(ConvAction action);

// {"type":"action","request_id":...,"action":...[,"data":base64]}.
std::string EncodeAction(const std::string& request_id, const char* action_name,
                         const std::string& data_base64);

// {"type":<type>,"payload":<json>} with the application's document copied
// byte for byte; kInvalidParameter unless `json` is exactly one JSON object.
Status EncodeDocumentMessage(const char* type, const char* json, std::string* out);

std::string EncodeStop();

// ---- service to client ----------------------------------------------------

enum class ServiceMessageType {
  kStarted,
  kDialogState,
  kSpeechStarted,
  kSpeechEnded,
  kOutputStarted,
  kOutputCompleted,
  kTranscript,
  kRespondingText,
  kActionResult,
  kFailed,
  kStopped,
  kVoiceInterrupt,  // speech during an answer: stopped it (accepted) or not
  kAck,      // version 2: not delivered as an event
  kResumed,  // version 2: not delivered as an event
  kUnknown,  // a type this version does not know: ignored
};

struct ServiceMessage {
  ServiceMessageType type = ServiceMessageType::kUnknown;
  std::string type_name;
  EventIds ids;
  int protocol = 0;        // started
  std::string resume_token;     // started, version 2; a secret: never logged
  int resume_window_ms = 0;     // started, version 2
  StreamPosition position;      // ack, resumed
  int state = -1;          // dialog_state
  std::string request_id;  // action_result
  std::string action;      // action_result
  bool accepted = false;   // action_result, voice_interrupt
  int code = 0;            // failed
  std::string message;     // failed, action_result
  std::string text;        // transcript, responding_text
  bool final = false;      // transcript, responding_text
};

// kProtocolError with the reason when `text` breaks the protocol.
Status DecodeServiceMessage(const std::string& text, ServiceMessage* message);

// The event delivered for a message; kConversationInvalid for action_result
// and unknown types, which deliver none. voice_interrupt depends on its
// `accepted`: VoiceInterruptEvent.
ConvEvent::ConvEventType EventTypeOf(ServiceMessageType type);
ConvEvent::ConvEventType VoiceInterruptEvent(bool accepted);

// What Connect returns for a `failed` answer to `start`.
ConvRetCode ConnectResultOfFailure(int code);

// ---- documents of the events the SDK makes --------------------------------

std::string MakeSdkFailedDocument(int code, const std::string& message, const EventIds& ids);
// `resuming`: version 2, the SDK is trying to resume (the member is absent otherwise).
std::string MakeDisconnectedDocument(const std::string& reason, const EventIds& ids,
                                     bool resuming = false);
std::string MakeConnectedDocument(const EventIds& ids);

// Compact JSON with raw UTF-8, no final line feed.
std::string WriteCompactJson(const Json::Value& value);

// Strict parse: one JSON value, no comments, nothing after it.
bool ParseStrictJson(const char* begin, const char* end, Json::Value* value,
                     std::string* error);

}  // namespace convsdk

#endif  // CONVSDK_SRC_PROTOCOL_CODEC_H_
