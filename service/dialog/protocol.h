// The service's side of the conversation protocol (docs/protocol.md): limits,
// failure codes, JSON reading and writing, and the start parameters.
#ifndef ZORVIK_SERVICE_PROTOCOL_H_
#define ZORVIK_SERVICE_PROTOCOL_H_

#include <json/json.h>

#include <cstddef>
#include <string>

#include "media/audio_encoder.h"
#include "status.h"

namespace zorvik {

constexpr int kProtocolVersion = 1;
constexpr size_t kMaxTextFrame = 1048576;
constexpr size_t kMaxBinaryFrame = 65536;
constexpr size_t kMaxUpgradeHeaderBytes = 8192;  // else 431
constexpr size_t kMaxIdBytes = 128;  // task_id and dialog_id
constexpr const char kInferencePath[] = "/api-ws/v1/inference";

// failed.code values.
enum FailureCode {
  kFailKeyRefused = 1001,
  kFailParamsRefused = 1002,
  kFailVersion = 1003,
  kFailProtocol = 1004,
  kFailTooLarge = 1005,
  kFailTimedOut = 1006,
  kFailBusy = 1007,
  kFailInternal = 1008,
  kFailShuttingDown = 1009,
  // 1010 is the refused resume (net/conversation.cc).
  kFailTicketRefused = 1011,  // a browser's ticket: unknown, used or expired
  kFailOriginRefused = 1012,  // a page of a site not allowed
};

// WebSocket close codes the service uses.
constexpr int kCloseNormal = 1000;
constexpr int kCloseGoingAway = 1001;
constexpr int kClosePolicy = 1008;
constexpr int kCloseTooBig = 1009;
constexpr int kCloseInternal = 1011;

enum class DialogMode { kFullDuplex, kPushToTalk };

// The `state` of a dialog_state event: numbers on the wire, names beside
// them in `state_name`.
enum class DialogState { kIdle = 0, kListening = 1, kResponding = 2, kThinking = 3 };
const char* DialogStateName(DialogState state);

// What the service takes from `start.params`.
struct SessionParams {
  DialogMode mode = DialogMode::kFullDuplex;
  std::string task_id;    // empty: the service makes one
  std::string dialog_id;  // empty: the service makes one
  std::string upstream_format = "pcm";
  int upstream_rate = 0;  // 0: not declared
  std::string downstream_format = "pcm";
  DownstreamAudio downstream;
  int transmit_rate_limit = 0;  // answer bytes per second; 0: real-time pace
  bool want_transcript = false;
  bool want_dialog_text = false;
  bool want_stages = false;  // `turn_stages` after each answer's first frame
  // Full duplex: speech during an answer stops it and opens the next turn.
  bool barge_in = true;
  // The client says its microphone carries none of the answer it plays (a
  // headset, echo cancellation): speech over an answer needs no echo guard.
  bool uplink_echo_free = false;
};

// Refuses (kInvalidArgument, with the reason) what the service cannot do.
Status ParseSessionParams(const Json::Value& params, SessionParams* out);

// One JSON object, at most kMaxTextFrame bytes and 64 levels deep.
bool ParseJsonObject(const std::string& text, Json::Value* out);

// Compact JSON with raw UTF-8, no line feed.
std::string WriteJson(const Json::Value& value);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_PROTOCOL_H_
