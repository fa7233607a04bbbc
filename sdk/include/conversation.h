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
//
// Delivery threads: all conversations of a process share a small pool of
// delivery threads (one, while callbacks return quickly); a conversation
// with events waiting takes turns with the others, up to 16 events a turn.
// A callback that blocks (writing a file, waiting on a lock) holds up only
// its own conversation's later events: once every delivery thread has been
// inside one callback for 2 ms while other conversations' events wait, the
// pool starts one more thread, so another conversation's event waits about
// 2 ms plus the start of a thread (up to 64 threads; past that, for the
// first of them to return). Threads added this way end after 5 s without
// work.
//
// What a callback (event or log) may call on its own conversation: the
// sending calls (SendAudioData, SetAction, SendResponseData, UpdateMessage)
// and GetVersion. Connect, Disconnect and DestroyConversation are refused
// there with kInvalidState: they wait, and the conversation's later events
// would wait with them. A speech action from a callback waits for the
// service's answer (at most action_timeout_ms) but not for the delivery of
// earlier events, and holds the later ones while it waits. While
// DestroyConversation runs on another thread and waits for a callback, that
// callback may go on calling: sending calls return kNotConnected, a speech
// action waiting in it ends with kNotConnected, and Connect, Disconnect and
// DestroyConversation are still refused.
//
// Bounds: events wait for the callback in a bounded queue (while it is full,
// the SDK stops reading the connection). Log lines wait for the log callback
// in a queue of at most 1,024 lines or 1 MiB of text; beyond, lines are
// dropped, and the next line that fits is preceded by one saying how many. A
// log line is cut at 4 KiB and holds no control character; text from the
// service that it quotes is cut at 256 bytes, with control characters and
// bytes that are no UTF-8 escaped. With debug_path, the debug files (save_log, save_wav) are written
// on a thread of the conversation's own, never on the network thread that all
// conversations share; if the disk falls more than 4 MiB behind, recordings
// and log lines are left out of the files (the log says so). The save_log
// file ends at 64 MiB with a line saying that it stops there.
//
// A lost connection. With the init parameter "resume" (a bool, true when
// absent) Connect offers protocol version 2, and a service that takes it
// keeps the conversation for a window it names (resume_window_ms) after its
// connection is lost. When the connection is lost (a read or write error,
// the keep-alive time passing with nothing from the service, or a close
// without stopped or failed), the SDK delivers kConnectionDisconnected once,
// its document {"type":"disconnected","message":...,"origin":"sdk",
// "resuming":true,...ids}, and connects again: at once, then after waits that
// double from about 100 ms up to 0.8 s (each shortened at random by up to
// half), each attempt bounded by connect_timeout_ms and the window. When the
// service has taken the conversation back, kConnectionConnected
// ({"type":"connected","origin":"sdk",...ids}) follows, then every event the
// service sent meanwhile, in order, none lost and none twice; what the
// application sent meanwhile reaches the service in order and once. A
// refused resume, or the window passing, ends the conversation with
// kConversationFailed, code 2004 (document {"type":"failed","code":2004,
// "message":...,"origin":"sdk",...ids}). Keep-alive settings
// (keepalive_interval_ms, keepalive_timeout_ms) make a dead connection
// noticed sooner. With "resume" false, or with a service that speaks only
// version 1, a lost connection ends the conversation: kConnectionDisconnected
// then kConversationFailed (2001 lost, 2002 keep-alive, 2003 protocol).
//
// Barge-in. In full-duplex mode the service listens while it answers: when
// the user speaks over the answer (its own echo on the microphone aside), it
// stops the answer and delivers kVoiceInterruptAccepted, then
// kDataOutputCompleted with "cut":true and "bytes" the answer bytes it sent,
// then the listening of the next round, which hears that speech from its
// start. The application should stop its player at kVoiceInterruptAccepted.
// At that moment the SDK drops the chunks (kBinary) of the cut answer that
// have not been handed to the callback yet; every other event stays and
// keeps its order, so the kBinary bytes delivered may add up to less than the
// cut kDataOutputCompleted's "bytes". Where the service does not stop (push
// to talk, or the init parameter "barge_in" false; a bool, true when absent)
// it delivers kVoiceInterruptDenied once per answer and the answer plays on.
// GetAllResponse is the service's voice_interrupt document (docs/protocol.md).
// Until the service has learnt how loud the answer's echo on the microphone
// is (about the first second of each answer), speech stops the answer only
// when it is much louder than the answer. An application whose microphone
// carries no echo of what it plays (a headset, the device's own echo
// cancellation) sets the init parameter "uplink_echo_free" true (a bool,
// false when absent; sent in start): speech then stops the answer from its
// first word. Set on a microphone that does hear the answer, the answer's
// echo stops it.
//
// In the gap (version 2, between the loss and the resume) the sending calls
// queue their message and return kSuccess; a speech action waits for its
// answer, after the resume, within action_timeout_ms as usual. The SDK keeps
// at most 1 MiB of messages the service has not acknowledged (those sent on
// the lost connection and those queued since); past it a sending call returns
// kSendQueueFull and takes nothing. That bound holds while connected too, and
// the service's acknowledgements normally keep far below it. Disconnect in the
// gap returns kSuccess at once: the attempts end and no further event comes.
// DestroyConversation ends an attempt in progress.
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
  // refused, or the connect time limit is over; the text is copied. A host
  // name lookup that is not done by then is abandoned: it goes on alone, on a
  // thread of its own, until the system's resolver gives up, and nothing
  // waits for it. At most 32 lookups run at once in a process; a Connect
  // beyond gives kConnectUnreachable. kInvalidState from a callback.
  virtual ConvRetCode Connect(const char* init_params) = 0;

  // Ends the dialog and closes the connection; bounded in time (at worst 2 s
  // for the answer to the stop, then 2 s for the close). Events already on
  // their way may still be delivered until DestroyConversation. While a lost
  // connection is being resumed it returns at once and ends the attempts.
  // kInvalidState from a callback of this conversation.
  virtual ConvRetCode Disconnect() = 0;

  // Waits for a callback in progress, drops events not yet delivered, releases
  // the conversation and deletes this object. Safe in any state, also after the
  // connection was lost. Apart from the callback in progress it is bounded: it
  // waits at most 2 s for the debug files to be written and closed (past
  // that, they are finished on their own thread), and never for a host name
  // lookup. kInvalidState from a callback of this conversation.
  virtual ConvRetCode DestroyConversation() = 0;

  // The SDK's version, e.g. "0.1.0"; a static text.
  virtual const char* GetVersion() const = 0;

  // The sending calls queue their message and return. kSendQueueFull: the
  // outgoing queue holds 16 MiB not yet written, or (protocol version 2) 1 MiB
  // the service has not acknowledged, and the message was not taken.
  // kNotConnected: the connection is closed, or is closing (Disconnect, a lost
  // connection that is not being resumed, or the SDK closing it because the
  // service broke the protocol).

  // Sends microphone audio. kEncoderNone sends the bytes unchanged.
  // `timestamp_ms` is the capture time of the first byte, 0 when unknown.
  virtual ConvRetCode SendAudioData(const uint8_t* data, size_t data_size,
                                    EncoderType encoder_type,
                                    uint64_t timestamp_ms) = 0;

  // Reports a player state or asks for a push-to-talk speech start or stop.
  // Speech actions wait (bounded) for the service's answer and return only
  // after every event the service sent before that answer was delivered;
  // a refusal gives kActionRefused. The service's first answer to an action
  // counts; later answers to it are dropped, and a flood of answers to no
  // waiting action is a protocol error that ends the connection. Player
  // actions do not wait. `data` may be null when `data_size` is 0.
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
