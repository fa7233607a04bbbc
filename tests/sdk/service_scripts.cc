// Scripts for the test peer that behave like the service in a whole turn,
// and the event order the SDK must deliver for them.
#include "service_scripts.h"

#include <memory>

#include "conv_event.h"

namespace convsdk_test {

using convsdk::ConvEvent;

// An empty list gives an empty object, not a null value; a name listed twice keeps its last value.
Json::Value Fields(std::initializer_list<std::pair<const char*, Json::Value>> fields) {
  Json::Value root(Json::objectValue);
  for (const auto& field : fields) root[field.first] = field.second;
  return root;
}

// The content depends only on `i`, so a test can rebuild the expected audio. Byte j is (31 * i +
// j) mod 256: chunk 2 has 1002 bytes, starts at 62 and wraps to 0 at j = 194. Each chunk has its
// own length, which makes a lost or swapped one visible.
std::string AnswerChunk(int i) {
  std::string chunk(static_cast<size_t>(1000 + i), '\0');
  for (size_t j = 0; j < chunk.size(); ++j) {
    chunk[j] = static_cast<char>((static_cast<size_t>(i) * 31 + j) & 0xff);
  }
  return chunk;
}

namespace {

// Sends the answer half of a turn, from thinking to the state after the output.
// FullDuplexTurnTypes lists the events expected for this order, so change both together.
void PlayAnswer(PeerConnection& connection, const ServiceBehaviour& behaviour) {
  connection.SendText(Event("dialog_state", Fields({{"state", 3}, {"state_name", "thinking"}})));
  connection.SendText(Event("transcript", Fields({{"text", "what do you see"}, {"final", true}})));
  connection.SendText(Event("dialog_state", Fields({{"state", 2}, {"state_name", "responding"}})));
  connection.SendText(
      Event("output_started", Fields({{"audio_format", "pcm"}, {"sample_rate", 24000}})));
  for (int i = 0; i < behaviour.answer_chunks; ++i) connection.SendBinary(AnswerChunk(i));
  connection.SendText(Event("responding_text", Fields({{"text", "I see you"}, {"final", true}})));
  connection.SendText(Event("output_completed", Fields({{"bytes", 0}})));
  // Push-to-talk ends idle and needs a new start_speech, while full duplex goes straight back to
  // listening.
  if (behaviour.push_to_talk) {
    connection.SendText(Event("dialog_state", Fields({{"state", 0}, {"state_name", "idle"}})));
  } else {
    connection.SendText(
        Event("dialog_state", Fields({{"state", 1}, {"state_name", "listening"}}), "R2"));
  }
}

}  // namespace

PeerScript StandardService(const ServiceBehaviour& behaviour) {
  // The returned lambda is not mutable, so it counts through a pointer, and copies of the script
  // share one count. The count belongs to the script, not to a connection.
  auto audio_bytes = std::make_shared<size_t>(0);
  return [behaviour, audio_bytes](PeerConnection& connection, const PeerMessage& message) {
    if (message.binary) {
      // Bytes, not frames: PCM chunks sent back to back may come joined.
      const size_t before = *audio_bytes;
      *audio_bytes += message.data.size();
      // True only for the message that crosses the threshold. With a threshold of 3200, going from
      // 3000 to 3400 bytes plays the answer, and later audio does not since `before` is already
      // past it. A threshold of 0 never triggers. Push-to-talk ignores the amount and waits for
      // stop_speech.
      if (!behaviour.push_to_talk && before < behaviour.audio_bytes_per_turn &&
          *audio_bytes >= behaviour.audio_bytes_per_turn) {
        connection.SendText(Event("speech_started"));
        connection.SendText(Event("speech_ended"));
        PlayAnswer(connection, behaviour);
      }
      return;
    }
    const Json::Value root = message.Json();
    const std::string type = message.Type();
    if (type == "start") {
      connection.SendText(Event("started", Fields({{"protocol", 1}}), ""));
      if (behaviour.push_to_talk) {
        connection.SendText(
            Event("dialog_state", Fields({{"state", 0}, {"state_name", "idle"}}), ""));
      } else {
        connection.SendText(
            Event("dialog_state", Fields({{"state", 1}, {"state_name", "listening"}})));
      }
    } else if (type == "action") {
      const std::string action = root["action"].asString();
      // The request_id is echoed so that the client can match the result to its request.
      Json::Value answer = Fields({{"request_id", root["request_id"]}, {"action", action}});
      // Other actions get no action_result at all.
      if (action != "start_speech" && action != "stop_speech") return;
      // A refusal sends no dialog_state, so the dialog stays in the state it had.
      if (behaviour.refuse_speech) {
        answer["result"] = "refuse";
        answer["message"] = "not now";
        connection.SendText(Event("action_result", answer));
        return;
      }
      answer["result"] = "accept";
      if (action == "start_speech") {
        // The new state goes out before the accept, so a client that handles messages in order
        // already knows it is listening when the accept arrives.
        connection.SendText(
            Event("dialog_state", Fields({{"state", 1}, {"state_name", "listening"}})));
        connection.SendText(Event("action_result", answer));
      } else {
        connection.SendText(Event("speech_ended"));
        connection.SendText(
            Event("dialog_state", Fields({{"state", 3}, {"state_name", "thinking"}})));
        connection.SendText(Event("action_result", answer));
        // PlayAnswer opens with its own thinking state, so state 3 is sent twice in a push-to-talk
        // turn, once on each side of the accept.
        PlayAnswer(connection, behaviour);
      }
    } else if (type == "stop" && behaviour.answer_stop) {
      // With answer_stop off, a stop message gets no reply, just like a message of unknown type.
      connection.SendText(Event("stopped"));
    }
  };
}

// The event types for one StandardService turn without push-to-talk, from the start message to
// listening again. There are 8 before the audio, one kBinary per chunk and 3 after, so 3 chunks
// give 14. The reply to a stop is not included.
std::vector<int> FullDuplexTurnTypes(int answer_chunks) {
  std::vector<int> types = {ConvEvent::kConversationStarted, ConvEvent::kDialogStateChanged,
                            ConvEvent::kSentenceBegin,       ConvEvent::kSentenceEnd,
                            ConvEvent::kDialogStateChanged,  ConvEvent::kHumanSpeakingDetail,
                            ConvEvent::kDialogStateChanged,  ConvEvent::kDataOutputStarted};
  for (int i = 0; i < answer_chunks; ++i) types.push_back(ConvEvent::kBinary);
  types.push_back(ConvEvent::kRespondingDetail);
  types.push_back(ConvEvent::kDataOutputCompleted);
  // This is the return to listening that closes PlayAnswer.
  types.push_back(ConvEvent::kDialogStateChanged);
  return types;
}

}  // namespace convsdk_test
