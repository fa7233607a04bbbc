// One event that the conversation SDK delivers to the event callback.
#ifndef CONVSDK_CONV_EVENT_H_
#define CONVSDK_CONV_EVENT_H_

#include <vector>

#include "conv_constants.h"

#if defined(_WIN32)
#define CONVSDK_API
#else
#define CONVSDK_API __attribute__((visibility("default")))
#endif

namespace convsdk {

// An event is owned by the SDK and valid only during the callback that
// receives it: copy whatever is needed later. Its getters are const and
// may be called any number of times.
class CONVSDK_API ConvEvent {
 public:
  enum ConvEventType {
    kConversationInvalid = -1,
    kConversationFailed = 0,       // the conversation is over for good; see GetAllResponse
    kConversationConnected = 1,
    kConversationInitialized = 2,
    kConversationStarted = 3,
    kConversationCompleted = 4,
    kSentenceBegin = 5,            // the service heard the user start speaking
    kSentenceEnd = 6,              // the service heard the end of the user's sentence
    kDataOutputStarted = 7,        // answer audio follows
    kDataOutputCompleted = 8,      // the answer audio is complete
    kBinary = 9,                   // a chunk of answer audio
    kSoundLevel = 10,
    kDialogStateChanged = 11,      // GetDialogStateChanged gives the new state
    kInterruptAccepted = 12,
    kInterruptDenied = 13,
    kVoiceInterruptAccepted = 14,
    kVoiceInterruptDenied = 15,
    kConnectionDisconnected = 16,  // the connection was lost
    kConnectionConnected = 17,
    kHumanSpeakingDetail = 18,     // recognised text of the user's speech
    kRespondingDetail = 19,        // text of the answer
    kNetworkStatus = 20,
  };

  virtual ~ConvEvent() = default;

  virtual ConvEventType GetMsgType() const = 0;

  // The printable name of `type`; -1 names this event's own type.
  virtual const char* GetMsgTypeString(int type = -1) const = 0;

  // Ids the event belongs to: never null, empty when absent.
  virtual const char* GetTaskId() const = 0;
  virtual const char* GetDialogId() const = 0;
  virtual const char* GetRoundId() const = 0;

  // The whole event as the service sent it, as JSON text; empty for kBinary.
  virtual const char* GetAllResponse() const = 0;

  // The new ConvDialogState on kDialogStateChanged; the current one otherwise.
  virtual int GetDialogStateChanged() const = 0;

  // Answer audio carried by kBinary; 0 and empty for the other types.
  virtual int GetBinaryDataSize() const = 0;
  virtual std::vector<unsigned char> GetBinaryData() const = 0;

 protected:
  ConvEvent() = default;
  ConvEvent(const ConvEvent&) = delete;
  ConvEvent& operator=(const ConvEvent&) = delete;
};

// Receives every event of a conversation. Runs on an SDK thread, one event of
// a conversation at a time and in order; it may call the conversation's
// sending functions; Connect, Disconnect and DestroyConversation are refused
// there with kInvalidState. It should return quickly: the conversation's
// later events wait for it.
typedef void (*ConversationCallbackMethod)(ConvEvent* event, void* param);

// Receives the SDK's own log lines at or above the configured level.
typedef void (*EventTrackCallbackMethod)(ConvLogLevel level, const char* log,
                                         void* user_data);

}  // namespace convsdk

#endif  // CONVSDK_CONV_EVENT_H_
