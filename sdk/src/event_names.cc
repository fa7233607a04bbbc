// Printable names of the conversation events.
#include "event_names.h"

namespace convsdk {

// Looks up an event's name by its number, which is the index into the table, so the order of the
// names must follow the event numbering from 0.
const char* EventTypeName(int type) {
  static const char* const kNames[] = {
      "ConversationFailed",    "ConversationConnected",   "ConversationInitialized",
      "ConversationStarted",   "ConversationCompleted",   "SentenceBegin",
      "SentenceEnd",           "DataOutputStarted",       "DataOutputCompleted",
      "Binary",                "SoundLevel",              "DialogStateChanged",
      "InterruptAccepted",     "InterruptDenied",         "VoiceInterruptAccepted",
      "VoiceInterruptDenied",  "ConnectionDisconnected",  "ConnectionConnected",
      "HumanSpeakingDetail",   "RespondingDetail",        "NetworkStatus",
  };
  if (type == -1) return "ConversationInvalid";
  // The table holds 21 names: 20 gives "NetworkStatus" and 21 gives "Unknown".
  if (type < 0 || type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "Unknown";
  }
  return kNames[type];
}

}  // namespace convsdk
