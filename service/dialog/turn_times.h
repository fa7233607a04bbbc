// The times of a turn's stages, from the user's last voiced audio to the
// first answer byte handed to the connection, for the session record. All
// on the steady clock (CLOCK_MONOTONIC), as `sent_us` is, so a client on the
// same host can set its own times beside them.
#ifndef ZORVIK_SERVICE_TURN_TIMES_H_
#define ZORVIK_SERVICE_TURN_TIMES_H_

#include <json/json.h>

#include <chrono>
#include <optional>

namespace zorvik {

struct TurnTimes {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The audio frame that held the last voiced speech of the turn arrived.
  std::optional<TimePoint> speech_end;
  // The service decided the turn was over (silence window, early end after a
  // question, no audio, stop action, turn limit).
  std::optional<TimePoint> turn_end;
  // The decoder's final result (absent without a decoder).
  std::optional<TimePoint> transcript;
  // The answer's sentence was composed (looking included).
  std::optional<TimePoint> text;
  // The first sentence's audio was synthesized and encoded.
  std::optional<TimePoint> first_encoded;
  // The first answer frame went to the connection.
  std::optional<TimePoint> first_sent;
  // How the turn ended, for the record ("silence", "question", ...).
  const char* ended_by = nullptr;

  // {"speech_end_us":...,...}: only the stages that happened; microseconds.
  Json::Value ToJson() const;
  // {"turn_end_ms":...,...}: each stage that happened, in milliseconds after
  // the end of speech (after the turn's end when no speech was heard), for
  // the client's `turn_stages` event.
  Json::Value SinceSpeechEnd() const;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TURN_TIMES_H_
