// The init parameters of Connect: what the SDK itself reads from them, and
// the document that travels to the service.
#include "client_options.h"

#include <cstring>

#include "protocol_codec.h"

namespace convsdk {

namespace {

// Turns the JSON text given to Connect into typed ClientOptions plus start_params, a copy of the
// document without the API key. The Read helpers share one contract: an absent or null key leaves
// the default in *out and counts as success, and a value of the wrong kind returns false without
// touching *out. ParseClientOptions checks one group of settings after another and returns at the
// first that fails, with a Status naming the group.
Status Invalid(const std::string& why) { return Status(kInvalidParameter, why); }

bool ReadString(const Json::Value& root, const char* key, std::string* out) {
  // On a const value, operator[] returns a null value for a missing key and adds nothing, so
  // "absent" and an explicit null look the same.
  const Json::Value& value = root[key];
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

bool ReadBool(const Json::Value& root, const char* key, bool* out) {
  const Json::Value& value = root[key];
  if (value.isNull()) return true;
  if (!value.isBool()) return false;
  *out = value.asBool();
  return true;
}

// A sample rate; values <= 0 (the demo's "unset") keep the default.
bool ReadRate(const Json::Value& root, const char* key, int* out) {
  const Json::Value& value = root[key];
  if (value.isNull()) return true;
  // isInt also refuses fractions and numbers outside int's range, so asInt below cannot throw.
  if (!value.isInt()) return false;
  if (value.asInt() > 0) *out = value.asInt();
  return true;
}

// A time setting in milliseconds, 1 ms to 10 minutes.
bool ReadMillis(const Json::Value& root, const char* key, std::chrono::milliseconds* out) {
  const Json::Value& value = root[key];
  if (value.isNull()) return true;
  // isInt comes first so that asInt sees only integers. Both ends are included: 1 and 600000 pass,
  // while 0 is an error here, not "unset" as in ReadRate.
  if (!value.isInt() || value.asInt() < 1 || value.asInt() > 600000) return false;
  *out = std::chrono::milliseconds(value.asInt());
  return true;
}

}  // namespace

// Matches whole names, case included: "Info" is unknown. An unknown name returns false and leaves
// *level as it was.
bool ParseLogLevel(const std::string& name, ConvLogLevel* level) {
  static const struct {
    const char* name;
    ConvLogLevel level;
  } kLevels[] = {
      {"verbose", kConvLogLevelVerbose}, {"debug", kConvLogLevelDebug},
      {"info", kConvLogLevelInfo},       {"warn", kConvLogLevelWarning},
      {"warning", kConvLogLevelWarning}, {"error", kConvLogLevelError},
      {"none", kConvLogLevelNone},
  };
  for (const auto& known : kLevels) {
    if (name == known.name) {
      *level = known.level;
      return true;
    }
  }
  return false;
}

Status ParseClientOptions(const char* init_params, ClientOptions* options) {
  if (init_params == nullptr) return Invalid("no init parameters");
  Json::Value root;
  std::string error;
  if (!ParseStrictJson(init_params, init_params + std::strlen(init_params), &root, &error)) {
    return Invalid("the init parameters are no valid JSON: " + error);
  }
  // Must come before the lookups by key below, which jsoncpp allows only on an object or null.
  if (!root.isObject()) return Invalid("the init parameters are no JSON object");

  // Filled on the side and moved into *options at the very end, so a failed parse leaves the
  // caller's options unchanged.
  ClientOptions parsed;
  const Json::Value& url = root["url"];
  // A missing url is null, fails isString and so gives kInvalidUrl, not kInvalidParameter.
  if (!url.isString() || !ParseUrl(url.asString(), &parsed.url)) {
    return Status(kInvalidUrl, "url is no ws:// or wss:// URL with a host");
  }
  if (!ReadString(root, "apikey", &parsed.api_key)) return Invalid("apikey is no string");

  // ReadString leaves this text in place when log_level is absent, so the level is then info,
  // whatever default ClientOptions carries.
  std::string level = "info";
  if (!ReadString(root, "log_level", &level) || !ParseLogLevel(level, &parsed.log_level)) {
    return Invalid("log_level is none of verbose, debug, info, warn, error, none");
  }
  if (!ReadString(root, "debug_path", &parsed.debug_path) ||
      !ReadBool(root, "save_log", &parsed.save_log) ||
      !ReadBool(root, "save_wav", &parsed.save_wav) ||
      !ReadBool(root, "resume", &parsed.resume) ||
      !ReadBool(root, "barge_in", &parsed.barge_in) ||
      !ReadBool(root, "uplink_echo_free", &parsed.uplink_echo_free) ||
      !ReadString(root, "task_id", &parsed.task_id)) {
    return Invalid(
        "debug_path, save_log, save_wav, resume, barge_in, uplink_echo_free or task_id has "
        "the wrong kind");
  }

  const Json::Value& upstream = root["upstream"];
  const Json::Value& downstream = root["downstream"];
  // An absent or null section is accepted here and skipped below, which keeps the default format
  // and rate.
  if ((!upstream.isNull() && !upstream.isObject()) ||
      (!downstream.isNull() && !downstream.isObject())) {
    return Invalid("upstream or downstream is no object");
  }
  if (upstream.isObject() && (!ReadString(upstream, "audio_format", &parsed.upstream_format) ||
                              !ReadRate(upstream, "sample_rate", &parsed.upstream_rate))) {
    return Invalid("upstream audio_format or sample_rate has the wrong kind");
  }
  if (downstream.isObject() &&
      (!ReadString(downstream, "audio_format", &parsed.downstream_format) ||
       !ReadRate(downstream, "sample_rate", &parsed.downstream_rate))) {
    return Invalid("downstream audio_format or sample_rate has the wrong kind");
  }

  if (!ReadMillis(root, "connect_timeout_ms", &parsed.connect_timeout) ||
      !ReadMillis(root, "action_timeout_ms", &parsed.action_timeout) ||
      !ReadMillis(root, "keepalive_interval_ms", &parsed.keepalive_interval) ||
      !ReadMillis(root, "keepalive_timeout_ms", &parsed.keepalive_timeout)) {
    return Invalid("a *_ms setting is no whole number from 1 to 600000");
  }

  // Copied from the raw document, not from the parsed values: keys this function does not read
  // stay in, and a sample_rate of 0 stays 0 here although the parsed rate keeps its default.
  parsed.start_params = root;
  // Removed from the copy only; the key itself lives on in api_key.
  parsed.start_params.removeMember("apikey");
  *options = std::move(parsed);
  return Status::Ok();
}

}  // namespace convsdk
