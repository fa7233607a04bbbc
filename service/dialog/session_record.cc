// A session's record lines; see session_record.h.
#include "dialog/session_record.h"

namespace zorvik {

// Copies selected members, so whatever else an event carries stays out of the record. A refused
// voice_interrupt, for instance, sets accepted and reason, and of these only accepted reaches the
// line.
Json::Value EventRecordLine(const Json::Value& event, const std::string& round_id) {
  Json::Value line(Json::objectValue);
  line["event"] = event["type"];
  line["round_id"] = round_id;
  for (const char* member : {"state", "result", "code", "accepted", "speech_ms"}) {
    if (event.isMember(member)) line[member] = event[member];
  }
  // text and final are copied without a presence check, so a transcript line has both keys, null
  // where the event lacked them.
  if (event["type"].asString() == "transcript") {
    line["text"] = event["text"];
    line["final"] = event["final"];
    if (event.isMember("intent")) line["intent"] = event["intent"];
  }
  return line;
}

Json::Value AnswerRecordLine(const AnswerRecord& answer) {
  Json::Value line(Json::objectValue);
  line["event"] = "answer";
  line["task_id"] = answer.task_id;
  line["dialog_id"] = answer.dialog_id;
  line["round_id"] = answer.round_id;
  line["audio_format"] = answer.audio_format;
  line["sample_rate"] = answer.sample_rate;
  line["chunks"] = static_cast<Json::UInt64>(answer.chunks);
  line["bytes"] = static_cast<Json::Int64>(answer.bytes);
  line["sha256"] = answer.sha256;
  line["text"] = answer.text;
  line["hearing"] = HearingName(answer.hearing);
  if (answer.hearing == Hearing::kRecognized || answer.hearing == Hearing::kRejected) {
    line["transcript"] = answer.transcript;
    line["intent"] = perception::IntentName(answer.intent);
  } else if (answer.hearing == Hearing::kNotRecognized) {
    line["unheard"] = answer.unheard;
  }
  // Tests presence, not value: a wait of 0 ms is still written.
  if (answer.decoder_wait_ms) {
    line["decoder_wait_ms"] = static_cast<Json::Int64>(*answer.decoder_wait_ms);
  }
  // An empty stages object is left out like a null one, while picture_facts is left out only when
  // null.
  if (!answer.stages.isNull() && !answer.stages.empty()) line["stages"] = answer.stages;
  if (!answer.picture_facts.isNull()) line["picture_facts"] = answer.picture_facts;
  // Written only when true, so a missing cut means the answer was not cut.
  if (answer.cut) line["cut"] = true;
  return line;
}

}  // namespace zorvik
