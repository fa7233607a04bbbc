// The stage times as a record member; see turn_times.h.
#include "dialog/turn_times.h"

#include "dialog/steady_micros.h"

namespace zorvik {
namespace {

// Turns the optional stage times of one turn into two JSON objects: absolute microseconds for the
// record, and milliseconds from a common base for the client. A stage that never happened leaves
// its key out, so readers test for the key and not for zero.
void Put(Json::Value* out, const char* name, const std::optional<TurnTimes::TimePoint>& at) {
  if (!at) return;
  (*out)[name] = SteadyMicros(*at);
}

void PutSince(Json::Value* out, const char* name, TurnTimes::TimePoint from,
              const std::optional<TurnTimes::TimePoint>& at) {
  if (!at) return;
  // The integer division cuts to whole tenths before the double is made: 1234567 us gives 12345,
  // then 1234.5 ms.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*at - from).count();
  (*out)[name] = static_cast<double>(us / 100) / 10.0;  // 0.1 ms steps
}

}  // namespace

Json::Value TurnTimes::SinceSpeechEnd() const {
  Json::Value out(Json::objectValue);
  // Without either time there is no base and the object stays empty; with turn_end alone,
  // turn_end_ms is 0.
  const std::optional<TimePoint> from = speech_end ? speech_end : turn_end;
  if (!from) return out;
  PutSince(&out, "turn_end_ms", *from, turn_end);
  PutSince(&out, "transcript_ms", *from, transcript);
  PutSince(&out, "text_ms", *from, text);
  PutSince(&out, "first_encoded_ms", *from, first_encoded);
  PutSince(&out, "first_sent_ms", *from, first_sent);
  return out;
}

Json::Value TurnTimes::ToJson() const {
  Json::Value out(Json::objectValue);
  Put(&out, "speech_end_us", speech_end);
  Put(&out, "turn_end_us", turn_end);
  Put(&out, "transcript_us", transcript);
  Put(&out, "text_us", text);
  Put(&out, "first_encoded_us", first_encoded);
  Put(&out, "first_sent_us", first_sent);
  if (ended_by != nullptr) out["turn_ended_by"] = ended_by;
  return out;
}

}  // namespace zorvik
