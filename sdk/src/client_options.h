// The init parameters of Connect: what the SDK itself reads from them, and
// the document that travels to the service.
#ifndef CONVSDK_SRC_CLIENT_OPTIONS_H_
#define CONVSDK_SRC_CLIENT_OPTIONS_H_

#include <json/json.h>

#include <chrono>
#include <string>

#include "conv_constants.h"
#include "status.h"
#include "url.h"

namespace convsdk {

struct ClientOptions {
  Url url;
  std::string api_key;  // goes into the upgrade request only; never logged
  ConvLogLevel log_level = kConvLogLevelInfo;
  std::string debug_path;
  bool save_log = false;
  bool save_wav = false;
  std::string task_id;
  std::string upstream_format = "pcm";
  int upstream_rate = 16000;
  std::string downstream_format = "pcm";
  int downstream_rate = 24000;

  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds action_timeout{5000};
  std::chrono::milliseconds keepalive_interval{5000};
  std::chrono::milliseconds keepalive_timeout{15000};
  bool resume = true;  // offer protocol version 2: resume after a lost connection
  bool barge_in = true;  // travels in `start`: speech may cut the answer
  // Travels in `start`: the microphone carries no echo of the answer, so
  // speech may cut it from its first word.
  bool uplink_echo_free = false;

  Json::Value start_params;  // the init parameters less `apikey`
};

// kInvalidParameter for a missing, unparsable or ill-typed document;
// kInvalidUrl when `url` is missing or no ws:// or wss:// URL. The message
// never quotes the key.
Status ParseClientOptions(const char* init_params, ClientOptions* options);

// "verbose", "debug", "info", "warn"/"warning", "error", "none".
bool ParseLogLevel(const std::string& name, ConvLogLevel* level);

}  // namespace convsdk

#endif  // CONVSDK_SRC_CLIENT_OPTIONS_H_
