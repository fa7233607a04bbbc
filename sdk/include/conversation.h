// A conversation with the dialog service: the conversation SDK's main entry.
#ifndef CONVSDK_CONVERSATION_H_
#define CONVSDK_CONVERSATION_H_

#include <cstddef>
#include <cstdint>

#include "conv_code.h"
#include "conv_constants.h"
#include "conv_event.h"

namespace convsdk {

// One conversation over one connection to the service.
//
// Life: CreateConversation, Connect, any sending calls, Disconnect,
// DestroyConversation. DestroyConversation deletes the object.
//
// Threads: every call is safe for concurrent use on one conversation, except
// that DestroyConversation must be the last call and must not race any other.
// Callbacks run on SDK threads (never on the caller's thread); a
// conversation's events arrive one at a time, in the order the service sent
// them. Once DestroyConversation has returned, no callback runs or will run
// for this conversation.
class CONVSDK_API Conversation {
 public:
  // Makes a conversation whose events go to `callback` and whose SDK log lines
  // go to `log_callback` (may be null); both receive `user_data` unchanged.
  // Returns null when `callback` is null or the SDK cannot start.
  static Conversation* CreateConversation(ConversationCallbackMethod callback,
                                          EventTrackCallbackMethod log_callback,
                                          void* user_data);

  // Connects with the init parameters (a JSON document, see the protocol
  // notes) and starts the dialog. Blocks until the service has accepted or
  // refused, or the connect time limit is over; the text is copied.
  virtual ConvRetCode Connect(const char* init_params) = 0;

  // Ends the dialog and closes the connection; bounded in time. Events already
  // on their way may still be delivered until DestroyConversation.
  virtual ConvRetCode Disconnect() = 0;

  // Waits for a callback in progress, drops events not yet delivered, releases
  // the conversation and deletes this object. Safe in any state, also after the
  // connection was lost.
  virtual ConvRetCode DestroyConversation() = 0;

  // The SDK's version, e.g. "0.1.0"; a static text.
  virtual const char* GetVersion() const = 0;

  // Sends microphone audio. kEncoderNone sends the bytes unchanged.
  // `timestamp_ms` is the capture time of the first byte, 0 when unknown.
  virtual ConvRetCode SendAudioData(const uint8_t* data, size_t data_size,
                                    EncoderType encoder_type,
                                    uint64_t timestamp_ms) = 0;

  // Reports a player state or asks for a push-to-talk speech start or stop.
  // Speech actions wait (bounded) for the service's answer and return only
  // after every event the service sent before that answer was delivered;
  // a refusal gives kActionRefused. Player actions do not wait.
  // `data` may be null when `data_size` is 0.
  virtual ConvRetCode SetAction(ConvAction action, const uint8_t* data,
                                size_t data_size) = 0;

  // Passes a JSON document to the service unchanged: SendResponseData for
  // commands (such as opening the video channel), UpdateMessage for updates
  // (such as a camera picture). The text is copied.
  virtual ConvRetCode SendResponseData(const char* json) = 0;
  virtual ConvRetCode UpdateMessage(const char* json) = 0;

 protected:
  Conversation() = default;
  virtual ~Conversation() = default;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
};

}  // namespace convsdk

#endif  // CONVSDK_CONVERSATION_H_
