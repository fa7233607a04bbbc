// Encodes the messages the SDK sends and decodes those the service sends
// (docs/protocol.md); pure functions, no I/O.
#include "protocol_codec.h"

#include <cstring>
#include <memory>

#include "json_check.h"

namespace convsdk {

namespace {

// DecodeServiceMessage looks a wire name up in the table of these. A type without a row decodes as
// kUnknown and raises no error, so a new message type needs a row here and a case in EventTypeOf.
struct TypeName {
  const char* name;
  ServiceMessageType type;
};

constexpr TypeName kServiceTypes[] = {
    {"started", ServiceMessageType::kStarted},
    {"dialog_state", ServiceMessageType::kDialogState},
    {"speech_started", ServiceMessageType::kSpeechStarted},
    {"speech_ended", ServiceMessageType::kSpeechEnded},
    {"output_started", ServiceMessageType::kOutputStarted},
    {"output_completed", ServiceMessageType::kOutputCompleted},
    {"transcript", ServiceMessageType::kTranscript},
    {"responding_text", ServiceMessageType::kRespondingText},
    {"action_result", ServiceMessageType::kActionResult},
    {"failed", ServiceMessageType::kFailed},
    {"stopped", ServiceMessageType::kStopped},
    {"voice_interrupt", ServiceMessageType::kVoiceInterrupt},
    {"ack", ServiceMessageType::kAck},
    {"resumed", ServiceMessageType::kResumed},
};

Status Broken(const std::string& why) { return Status(kProtocolError, why); }

// An optional string member: absent gives "", another kind is an error.
bool OptionalString(const Json::Value& root, const char* key, std::string* out) {
  // Indexing a const Json::Value gives a null for a missing key and inserts nothing, so an absent
  // member and an explicit null look the same here.
  const Json::Value& value = root[key];
  if (value.isNull()) {
    out->clear();
    return true;
  }
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

// An empty string passes, so a caller that needs content tests for it, as DecodeServiceMessage
// does with resume_token.
bool RequiredString(const Json::Value& root, const char* key, std::string* out) {
  return root.isMember(key) && OptionalString(root, key, out);
}

bool RequiredInt(const Json::Value& root, const char* key, int* out) {
  const Json::Value& value = root[key];
  // isInt tests the range as well as the kind: 5000000000 is refused rather than cut to 32 bits. A
  // missing key reads as null and fails too.
  if (!value.isInt()) return false;
  *out = value.asInt();
  return true;
}

// A position: "text" and "audio", whole numbers from 0 up.
bool RequiredPosition(const Json::Value& root, StreamPosition* out) {
  const Json::Value& text = root["text"];
  const Json::Value& audio = root["audio"];
  // Both are tested before either is stored, so `out` never holds half a position. -1, 1.5 and a
  // missing member all fail.
  if (!text.isUInt64() || !audio.isUInt64()) return false;
  out->text = text.asUInt64();
  out->audio = audio.asUInt64();
  return true;
}

// Unlike OptionalString, an absent member leaves `out` as it was, so the caller's initial value is
// the default: `final` stays false.
bool OptionalBool(const Json::Value& root, const char* key, bool* out) {
  const Json::Value& value = root[key];
  if (value.isNull()) return true;
  if (!value.isBool()) return false;
  *out = value.asBool();
  return true;
}

// Ids that are still empty are written as empty strings and not left out, so a reader finds all
// three keys in each document the SDK makes.
Json::Value IdsToJson(const EventIds& ids) {
  Json::Value root(Json::objectValue);
  root["task_id"] = ids.task_id;
  root["dialog_id"] = ids.dialog_id;
  root["round_id"] = ids.round_id;
  return root;
}

}  // namespace

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool ParseStrictJson(const char* begin, const char* end, Json::Value* value,
                     std::string* error) {
  // Making a reader costs as much as parsing a small event; each thread
  // keeps one (a reader keeps no state between documents).
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    // strictMode also refuses duplicate keys and a root that is neither object nor array, so a
    // bare 5 fails here, before any isObject test of a caller.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return reader->parse(begin, end, value, error);
}

// jsoncpp keeps object members sorted by key, so the text reads params, protocol, type whatever
// the order of the assignments.
std::string EncodeStart(const Json::Value& params, int protocol) {
  Json::Value root(Json::objectValue);
  root["type"] = "start";
  root["protocol"] = protocol;
  root["params"] = params;
  return WriteCompactJson(root);
}

std::string EncodeResume(const std::string& token, const StreamPosition& received) {
  Json::Value root(Json::objectValue);
  root["type"] = "resume";
  root["protocol"] = kProtocolVersionResume;
  root["token"] = token;
  // The casts pick the 64-bit unsigned constructor of Json::Value; a plain uint64_t can be
  // ambiguous among its integer overloads on some platforms.
  root["text"] = Json::UInt64(received.text);
  root["audio"] = Json::UInt64(received.audio);
  return WriteCompactJson(root);
}

// Joining strings works because both values are plain digits; a string member added here would
// need escaping.
std::string EncodeAck(const StreamPosition& received) {
  // Sent a few times a second per conversation: no JSON writer needed.
  return "{\"type\":\"ack\",\"text\":" + std::to_string(received.text) +
         ",\"audio\":" + std::to_string(received.audio) + "}";
}

// Without a default, compilers that warn about unhandled enum values point here when ConvAction
// grows. Any other number cast to the enum ends in null, which must be caught before the name goes
// to EncodeAction.
const char* ActionName(ConvAction action) {
  switch (action) {
    case kPlayerStarted:
      return "player_started";
    case kPlayerStopped:
      return "player_stopped";
    case kStartHumanSpeech:
      return "start_speech";
    case kStopHumanSpeech:
      return "stop_speech";
  }
  return nullptr;
}

bool IsSpeechAction(ConvAction action) {
  return action == kStartHumanSpeech || action == kStopHumanSpeech;
}

std::string EncodeAction(const std::string& request_id, const char* action_name,
                         const std::string& data_base64) {
  Json::Value root(Json::objectValue);
  root["type"] = "action";
  root["request_id"] = request_id;
  root["action"] = action_name;
  // Empty data leaves the member out, so the service cannot tell "no data" from "empty data".
  if (!data_base64.empty()) root["data"] = data_base64;
  return WriteCompactJson(root);
}

// `out` is written only after all checks have passed, so a refused document leaves it as it was.
// `type` goes in unescaped and must be a plain name without quotes or backslashes. `json` must not
// point into `*out`, which is cleared before the copy.
Status EncodeDocumentMessage(const char* type, const char* json, std::string* out) {
  if (json == nullptr) return Status(kInvalidParameter, "no document");
  const size_t length = std::strlen(json);
  // A plain document (a camera picture twice a second) needs no parse into
  // values; the strict reader judges the rest.
  if (!IsPlainJsonObject(json, length)) {
    Json::Value document;
    std::string error;
    if (!ParseStrictJson(json, json + length, &document, &error)) {
      return Status(kInvalidParameter, "the document is no valid JSON: " + error);
    }
    if (!document.isObject()) return Status(kInvalidParameter, "the document is no JSON object");
  }
  // The checked text goes out as it came, so the service sees exactly what
  // the application wrote (and a 64 KB picture is not printed again).
  out->clear();
  // The wrapper takes 22 characters (9 before the type, 12 after it, 1 closing brace), so a type
  // of up to 42 characters fits without a second allocation.
  out->reserve(length + 64);
  out->append("{\"type\":\"").append(type).append("\",\"payload\":");
  out->append(json, length);
  out->append("}");
  return Status::Ok();
}

std::string EncodeStop() { return "{\"type\":\"stop\"}"; }

// Works in stages: parse, find the type, read the ids, then check the members that belong to that
// type. The result is built in a local and moved out at the end, so `message` is untouched on
// failure. Members that are not read here cause no error.
Status DecodeServiceMessage(const std::string& text, ServiceMessage* message) {
  Json::Value root;
  std::string error;
  if (!ParseStrictJson(text.data(), text.data() + text.size(), &root, &error)) {
    return Broken("not JSON: " + error);
  }
  if (!root.isObject()) return Broken("not a JSON object");
  ServiceMessage decoded;
  if (!RequiredString(root, "type", &decoded.type_name)) return Broken("no string type");
  decoded.type = ServiceMessageType::kUnknown;
  for (const TypeName& known : kServiceTypes) {
    if (decoded.type_name == known.name) decoded.type = known.type;
  }
  if (!OptionalString(root, "task_id", &decoded.ids.task_id) ||
      !OptionalString(root, "dialog_id", &decoded.ids.dialog_id) ||
      !OptionalString(root, "round_id", &decoded.ids.round_id)) {
    // Only a known type is named: the reason goes into log lines.
    return Broken((decoded.type == ServiceMessageType::kUnknown ? std::string("a message")
                                                                : decoded.type_name) +
                  ": an id is no string");
  }

  switch (decoded.type) {
    case ServiceMessageType::kStarted:
      if (!RequiredInt(root, "protocol", &decoded.protocol)) {
        return Broken("started: no integer protocol");
      }
      // For any number but 2 the token and window go unread and keep their defaults. In version 2
      // ResumingLink needs both after a loss, so an empty token or a window of 0 ms is refused
      // here.
      if (decoded.protocol == kProtocolVersionResume &&
          (!RequiredString(root, "resume_token", &decoded.resume_token) ||
           decoded.resume_token.empty() ||
           !RequiredInt(root, "resume_window_ms", &decoded.resume_window_ms) ||
           decoded.resume_window_ms <= 0)) {
        return Broken("started: version 2 without resume_token or resume_window_ms");
      }
      break;
    case ServiceMessageType::kAck:
    case ServiceMessageType::kResumed:
      if (!RequiredPosition(root, &decoded.position)) {
        return Broken(decoded.type_name + ": text or audio is no whole number");
      }
      break;
    case ServiceMessageType::kDialogState:
      // 0 and 3 pass, -1 and 4 do not, so later code can treat the number as a dialog state
      // without testing it again.
      if (!RequiredInt(root, "state", &decoded.state) || decoded.state < kDialogIdle ||
          decoded.state > kDialogThinking) {
        return Broken("dialog_state: state is not 0 to 3");
      }
      break;
    case ServiceMessageType::kTranscript:
    case ServiceMessageType::kRespondingText:
      if (!RequiredString(root, "text", &decoded.text) ||
          !OptionalBool(root, "final", &decoded.final)) {
        return Broken(decoded.type_name + ": no string text");
      }
      break;
    case ServiceMessageType::kActionResult: {
      std::string result;
      if (!RequiredString(root, "request_id", &decoded.request_id) ||
          !RequiredString(root, "result", &result) ||
          !OptionalString(root, "action", &decoded.action) ||
          !OptionalString(root, "message", &decoded.message)) {
        return Broken("action_result: request_id or result missing");
      }
      // Only the two exact words pass, so `accepted` being false in an action_result means an
      // explicit refuse.
      if (result != "accept" && result != "refuse") {
        return Broken("action_result: result is neither accept nor refuse");
      }
      decoded.accepted = result == "accept";
      break;
    }
    case ServiceMessageType::kVoiceInterrupt:
      // A missing member reads as null and fails isBool, so it is not mistaken for a denied
      // interrupt.
      if (!root["accepted"].isBool()) return Broken("voice_interrupt: no boolean accepted");
      decoded.accepted = root["accepted"].asBool();
      break;
    case ServiceMessageType::kFailed:
      if (!RequiredInt(root, "code", &decoded.code) ||
          !OptionalString(root, "message", &decoded.message)) {
        return Broken("failed: no integer code");
      }
      break;
    // Reached by types that carry nothing beyond the ids, such as speech_started and stopped, and
    // by kUnknown, which decodes successfully.
    default:
      break;
  }
  *message = std::move(decoded);
  return Status::Ok();
}

// The switch lists each type and has no default, so compilers can warn here when
// ServiceMessageType grows.
ConvEvent::ConvEventType EventTypeOf(ServiceMessageType type) {
  switch (type) {
    case ServiceMessageType::kStarted:
      return ConvEvent::kConversationStarted;
    case ServiceMessageType::kDialogState:
      return ConvEvent::kDialogStateChanged;
    case ServiceMessageType::kSpeechStarted:
      return ConvEvent::kSentenceBegin;
    case ServiceMessageType::kSpeechEnded:
      return ConvEvent::kSentenceEnd;
    case ServiceMessageType::kOutputStarted:
      return ConvEvent::kDataOutputStarted;
    case ServiceMessageType::kOutputCompleted:
      return ConvEvent::kDataOutputCompleted;
    case ServiceMessageType::kTranscript:
      return ConvEvent::kHumanSpeakingDetail;
    case ServiceMessageType::kRespondingText:
      return ConvEvent::kRespondingDetail;
    case ServiceMessageType::kFailed:
      return ConvEvent::kConversationFailed;
    case ServiceMessageType::kStopped:
      return ConvEvent::kConversationCompleted;
    case ServiceMessageType::kVoiceInterrupt:  // see VoiceInterruptEvent
      return ConvEvent::kVoiceInterruptDenied;
    case ServiceMessageType::kActionResult:
    case ServiceMessageType::kAck:
    case ServiceMessageType::kResumed:
    case ServiceMessageType::kUnknown:
      break;
  }
  return ConvEvent::kConversationInvalid;
}

ConvEvent::ConvEventType VoiceInterruptEvent(bool accepted) {
  return accepted ? ConvEvent::kVoiceInterruptAccepted : ConvEvent::kVoiceInterruptDenied;
}

// A code without a case, 1003 for example, gives kProtocolError, so Connect has a definite failure
// for numbers it does not know.
ConvRetCode ConnectResultOfFailure(int code) {
  switch (code) {
    case 1001:
      return kConnectKeyRefused;
    case 1002:
      return kConnectParamsRefused;
    case 1007:
    case 1008:
    case 1009:
      return kConnectUnreachable;
    default:
      return kProtocolError;
  }
}

// The service's own failed message has the same type, code and message members; `origin` is what
// tells the two apart.
std::string MakeSdkFailedDocument(int code, const std::string& message, const EventIds& ids) {
  Json::Value root = IdsToJson(ids);
  root["type"] = "failed";
  root["code"] = code;
  root["message"] = message;
  root["origin"] = "sdk";
  return WriteCompactJson(root);
}

// The reason goes under "message", the key a failed document uses as well, so a reader finds the
// text in the same place in both.
std::string MakeDisconnectedDocument(const std::string& reason, const EventIds& ids,
                                     bool resuming) {
  Json::Value root = IdsToJson(ids);
  root["type"] = "disconnected";
  root["message"] = reason;
  root["origin"] = "sdk";
  if (resuming) root["resuming"] = true;
  return WriteCompactJson(root);
}

std::string MakeConnectedDocument(const EventIds& ids) {
  Json::Value root = IdsToJson(ids);
  root["type"] = "connected";
  root["origin"] = "sdk";
  return WriteCompactJson(root);
}

}  // namespace convsdk
