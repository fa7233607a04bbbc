// The lines of a session's record (docs/service.md, "Records"): what each
// event sent leaves there, and the line of each answer. The record is what
// tests compare with what the client received, so its fields are a contract.
#ifndef ZORVIK_SERVICE_SESSION_RECORD_H_
#define ZORVIK_SERVICE_SESSION_RECORD_H_

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

#include "answer/answer.h"
#include "perception/intent.h"

namespace zorvik {

// The line of an event sent to the client: its type and round, and the
// members a test checks (state, result, code, accepted, speech_ms; text,
// final and intent of a transcript).
Json::Value EventRecordLine(const Json::Value& event, const std::string& round_id);

// What an answer's line tells.
struct AnswerRecord {
  std::string task_id, dialog_id, round_id;
  std::string audio_format;
  int sample_rate = 0;
  // The audio as sent: frames, bytes, and the digest of those bytes.
  uint64_t chunks = 0;
  int64_t bytes = 0;
  std::string sha256;
  std::string text;
  Hearing hearing = Hearing::kNothing;
  // Recognized or rejected: what was heard; not recognized: why.
  std::string transcript;
  perception::Intent intent{};
  std::string unheard;
  std::optional<int64_t> decoder_wait_ms;  // when its speech went to the decoders
  Json::Value stages;         // the turn's stage times; null: none
  Json::Value picture_facts;  // null: none
  bool cut = false;
};

Json::Value AnswerRecordLine(const AnswerRecord& answer);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_SESSION_RECORD_H_
