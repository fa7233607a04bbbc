// Start parameters and JSON helpers of the protocol; see protocol.h.
#include "dialog/protocol.h"

#include <exception>
#include <memory>
#include <sstream>

#include "log_text.h"

namespace zorvik {
namespace {

// An optional member of the given kind; false when present with another kind.
bool OptionalString(const Json::Value& object, const char* name, std::string* out) {
  // Looking up an absent member of a const object gives JSON null, so an absent member and an
  // explicit null are alike: `out` keeps the default the caller put there.
  const Json::Value& v = object[name];
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

// Only true and false pass; 0, 1 or "true" count as the wrong kind.
bool OptionalBool(const Json::Value& object, const char* name, bool* out) {
  const Json::Value& v = object[name];
  if (v.isNull()) return true;
  if (!v.isBool()) return false;
  *out = v.asBool();
  return true;
}

Status WrongKind(const std::string& name) {
  return Status::InvalidArgument("start parameter '" + name + "' has the wrong type");
}

// An optional count or rate: a number that is present is meant, so zero or
// less is refused rather than read as "absent" or with its sign dropped.
Status OptionalPositiveInt(const Json::Value& object, const char* name, const std::string& path,
                           int* out) {
  const Json::Value& v = object[name];
  if (v.isNull()) return Status::Ok();
  // JsonCpp's isInt also takes 16000.0, but not 1.5 or a number beyond int. It has to come before
  // asInt, which throws on a value that does not fit.
  if (!v.isInt()) return WrongKind(path);
  if (v.asInt() <= 0) {
    return Status::InvalidArgument("start parameter '" + path + "' must be greater than 0");
  }
  *out = v.asInt();
  return Status::Ok();
}

}  // namespace

// Fills a local copy and hands it over only at the end, so a refusal leaves `out` as it was. The
// first check that fails decides the message.
Status ParseSessionParams(const Json::Value& params, SessionParams* out) {
  if (!params.isObject()) return Status::InvalidArgument("params is not an object");
  SessionParams p;

  std::string mode = "full_duplex";
  if (!OptionalString(params, "mode", &mode)) return WrongKind("mode");
  // Each mode has two accepted spellings; an absent mode means full duplex.
  if (mode == "full_duplex" || mode == "duplex") {
    p.mode = DialogMode::kFullDuplex;
  } else if (mode == "push_to_talk" || mode == "push2talk") {
    p.mode = DialogMode::kPushToTalk;
  } else {
    return Status::InvalidArgument("unknown mode '" + Printable(mode) + "'");
  }
  if (!OptionalBool(params, "barge_in", &p.barge_in)) return WrongKind("barge_in");
  if (!OptionalBool(params, "uplink_echo_free", &p.uplink_echo_free)) {
    return WrongKind("uplink_echo_free");
  }
  if (!OptionalString(params, "task_id", &p.task_id)) return WrongKind("task_id");
  if (!OptionalString(params, "dialog_id", &p.dialog_id)) return WrongKind("dialog_id");
  // Ids go back in every event and into file names on the client.
  if (p.task_id.size() > kMaxIdBytes || p.dialog_id.size() > kMaxIdBytes) {
    return Status::InvalidArgument("task_id or dialog_id longer than " +
                                   std::to_string(kMaxIdBytes) + " bytes");
  }

  const Json::Value& up = params["upstream"];
  if (!up.isNull()) {
    if (!up.isObject()) return WrongKind("upstream");
    if (!OptionalString(up, "audio_format", &p.upstream_format)) {
      return WrongKind("upstream.audio_format");
    }
    Status status =
        OptionalPositiveInt(up, "sample_rate", "upstream.sample_rate", &p.upstream_rate);
    if (!status.ok()) return status;
  }

  const Json::Value& down = params["downstream"];
  // Zero stands for "absent" in these, which works because OptionalPositiveInt refuses a zero the
  // client sends.
  int rate = 0, frame_size = 0, bit_rate = 0;
  std::string intermediate;
  if (!down.isNull()) {
    if (!down.isObject()) return WrongKind("downstream");
    if (!OptionalString(down, "audio_format", &p.downstream_format)) {
      return WrongKind("downstream.audio_format");
    }
    // Pairs each name with its target so that one loop applies the same checks and builds the same
    // "downstream." path for messages.
    const struct {
      const char* name;
      int* out;
    } numbers[] = {{"sample_rate", &rate},
                   {"frame_size", &frame_size},
                   {"bit_rate", &bit_rate},
                   {"transmit_rate_limit", &p.transmit_rate_limit}};
    for (const auto& n : numbers) {
      Status status =
          OptionalPositiveInt(down, n.name, std::string("downstream.") + n.name, n.out);
      if (!status.ok()) return status;
    }
    if (!OptionalString(down, "intermediate_text", &intermediate)) {
      return WrongKind("downstream.intermediate_text");
    }
  }
  if (p.downstream_format == "pcm") {
    p.downstream.codec = AudioCodec::kPcm;
  } else if (p.downstream_format == "opus") {
    p.downstream.codec = AudioCodec::kOpus;
  } else if (p.downstream_format == "raw-opus") {
    p.downstream.codec = AudioCodec::kRawOpus;
  } else {
    return Status::InvalidArgument("downstream audio_format '" + Printable(p.downstream_format) +
                                   "' is not pcm, opus or raw-opus");
  }
  // The frame size follows from the rate when not given: the default 24000 gives 24000 / 50 = 480
  // samples, and 16000 gives 320. So the rate must be settled first.
  p.downstream.sample_rate = rate > 0 ? rate : 24000;
  // 20 ms frames unless asked otherwise.
  p.downstream.frame_samples = frame_size > 0 ? frame_size : p.downstream.sample_rate / 50;
  p.downstream.bit_rate = bit_rate;  // 0: absent, the encoder's choice
  // Checked only after the defaults are in, so a given frame size is judged together with the rate
  // really used, even when that rate is the default.
  Status status = ValidateDownstreamAudio(p.downstream);
  if (!status.ok()) return status;

  std::istringstream parts(intermediate);
  std::string part;
  // Parts are compared whole, spaces included, and unknown ones are ignored. "transcript,stages"
  // sets two flags; an empty string sets none.
  while (std::getline(parts, part, ',')) {
    if (part == "transcript") p.want_transcript = true;
    if (part == "dialog") p.want_dialog_text = true;
    if (part == "stages") p.want_stages = true;
  }
  *out = p;
  return Status::Ok();
}

bool ParseJsonObject(const std::string& text, Json::Value* out) {
  // The size is tested before any parsing, so an oversized text costs no more than this
  // comparison.
  if (text.size() > kMaxTextFrame) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  // A repeated key is accepted, and its last value counts.
  builder["rejectDupKeys"] = false;
  // Anything but white space after the first value makes the parse fail, so two objects in one
  // text are refused.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value value;
  try {
    // JsonCpp throws when the nesting passes stackLimit.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Arrays and bare values parse as JSON but are refused here; `out` is written only on success.
  if (!value.isObject()) return false;
  *out = std::move(value);
  return true;
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // With an empty indentation JsonCpp puts the whole value on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

const char* DialogStateName(DialogState state) {
  switch (state) {
    case DialogState::kIdle: return "idle";
    case DialogState::kListening: return "listening";
    case DialogState::kResponding: return "responding";
    case DialogState::kThinking: return "thinking";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new state lacks its name.
  return "thinking";
}

}  // namespace zorvik
