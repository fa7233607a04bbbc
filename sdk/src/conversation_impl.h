// The SDK's Conversation: the state of one conversation between the
// application's calls, the connection and the event dispatch.
#ifndef CONVSDK_SRC_CONVERSATION_IMPL_H_
#define CONVSDK_SRC_CONVERSATION_IMPL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_options.h"
#include "conversation.h"
#include "debug_recorder.h"
#include "event_dispatcher.h"
#include "file_writer.h"
#include "logger.h"
#include "zorvik/mutex.h"
#include "protocol_codec.h"
#include "resuming_link.h"
#include "transport.h"

namespace convsdk {

class NetContext;

// Threads: the application's (the API), the network thread (the link's
// listener calls), a delivery thread of the shared pool (callbacks, markers,
// the resume handler) and, with debug files, the disk thread. State shared
// between them is under mu_. Lock order: the link's listener lock, mu_, the
// link's own lock, then the logger's, then the dispatcher's (then the
// delivery pool's) or the disk queue's. Nothing waits for the network
// thread, the delivery thread or the disk while holding mu_ (the link is
// shut down with mu_ released).
class ConversationImpl final : public Conversation, private LinkListener {
 public:
  // Null when `callback` is null or a thread cannot be started.
  static ConversationImpl* Create(ConversationCallbackMethod callback,
                                  EventTrackCallbackMethod log_callback, void* user_data,
                                  const EventDispatcher::Limits& limits);

  ConvRetCode Connect(const char* init_params) override EXCLUDES(mu_);
  ConvRetCode Disconnect() override EXCLUDES(mu_);
  ConvRetCode DestroyConversation() override EXCLUDES(mu_);
  const char* GetVersion() const override;
  ConvRetCode SendAudioData(const uint8_t* data, size_t data_size, EncoderType encoder_type,
                            uint64_t timestamp_ms) override EXCLUDES(mu_);
  ConvRetCode SetAction(ConvAction action, const uint8_t* data, size_t data_size) override
      EXCLUDES(mu_);
  ConvRetCode SendResponseData(const char* json) override EXCLUDES(mu_);
  ConvRetCode UpdateMessage(const char* json) override EXCLUDES(mu_);

  // The most events that ever waited for delivery at once (for tests).
  size_t EventQueueHighWater() const { return dispatcher_.HighWater(); }
  // Uplink bytes kept until the service acknowledges them (for tests).
  size_t UplinkUnacknowledgedBytes() const EXCLUDES(mu_);

 private:
  enum class State { kCreated, kConnecting, kConnected, kDisconnecting, kClosed };

  // A speech action waiting for its answer and for the delivery of the
  // events before the answer.
  struct PendingAction {
    bool on_delivery_thread = false;  // asked from a callback: it cannot wait for delivery
    bool answered = false;
    bool accepted = false;
    bool delivered = false;
    bool aborted = false;  // the connection ended first
    std::string message;
  };

  ConversationImpl(std::shared_ptr<NetContext> net, ConversationCallbackMethod callback,
                   EventTrackCallbackMethod log_callback, void* user_data,
                   const EventDispatcher::Limits& limits);
  ~ConversationImpl() override;

  // LinkListener: the network thread.
  void OnLinkOpened(const TransportError& result, int version) override EXCLUDES(mu_);
  bool OnLinkMessage(const ServiceMessage& message, std::string text) override EXCLUDES(mu_);
  bool OnLinkBinary(std::vector<uint8_t> data) override EXCLUDES(mu_);
  void OnLinkBroken(const std::string& why) override EXCLUDES(mu_);
  void OnLinkLost(const TransportError& why) override EXCLUDES(mu_);
  void OnLinkResumed() override EXCLUDES(mu_);
  void OnLinkClosed(const TransportError& why) override EXCLUDES(mu_);

  bool HandleMessageLocked(const ServiceMessage& message, std::string text) REQUIRES(mu_);
  void HandleActionResultLocked(const ServiceMessage& message) REQUIRES(mu_);
  void ProtocolBrokenLocked(const std::string& why) REQUIRES(mu_);
  bool PushEventLocked(ConvEvent::ConvEventType type, const EventIds& ids,
                       std::string response) REQUIRES(mu_);
  void AbortPendingActionsLocked(bool answered_too) REQUIRES(mu_);
  ConvRetCode SendableLocked() const REQUIRES(mu_);
  // What a send that the transport did not queue returns.
  ConvRetCode SendFailureLocked(SendResult result, const std::string& what) REQUIRES(mu_);
  ConvRetCode SendDocument(const char* type, const char* json) EXCLUDES(mu_);
  ConvRetCode WaitForActionLocked(const std::string& name, PendingAction* pending)
      REQUIRES(mu_);
  void OpenDebugFiles(const ClientOptions& options) EXCLUDES(mu_);
  // Queues `size` bytes for `file` on the disk thread.
  void RecordLocked(const std::shared_ptr<AudioFile>& file, const uint8_t* data, size_t size)
      REQUIRES(mu_);
  void CloseDebugFiles() EXCLUDES(mu_);
  void ResumeReading() EXCLUDES(mu_);

  // First member: released last, after every other member is gone (the
  // release may stop and join the network thread).
  std::shared_ptr<NetContext> net_;
  const int serial_;
  EventDispatcher dispatcher_;
  FileWriter disk_;  // before the logger, which writes on it
  Logger logger_;

  mutable zorvik::Mutex mu_;
  zorvik::CondVar cv_{&mu_};
  State state_ GUARDED_BY(mu_) = State::kCreated;
  std::shared_ptr<ResumingLink> link_ GUARDED_BY(mu_);
  int version_ GUARDED_BY(mu_) = kProtocolVersion;  // in force once connected
  // kConnectionDisconnected went out for a loss that is not over yet.
  bool loss_reported_ GUARDED_BY(mu_) = false;
  ClientOptions options_ GUARDED_BY(mu_);
  bool connect_answered_ GUARDED_BY(mu_) = false;
  ConvRetCode connect_result_ GUARDED_BY(mu_) = kConnectTimeout;
  bool transport_closed_ GUARDED_BY(mu_) = false;
  bool stopped_received_ GUARDED_BY(mu_) = false;
  bool failed_received_ GUARDED_BY(mu_) = false;
  bool protocol_broken_ GUARDED_BY(mu_) = false;
  EventIds ids_ GUARDED_BY(mu_);         // the latest ids the service sent
  EventIds output_ids_ GUARDED_BY(mu_);  // those of the latest output_started
  int dialog_state_ GUARDED_BY(mu_) = kDialogInvalid;
  uint64_t next_request_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<PendingAction>> pending_actions_ GUARDED_BY(mu_);
  // Speech actions that stopped waiting without an answer: each may still
  // get one late answer.
  uint64_t actions_unanswered_ GUARDED_BY(mu_) = 0;
  // Answers that were not the first to a waiting action (repeats, late
  // answers, answers to nothing): dropped, and counted.
  uint64_t stray_action_results_ GUARDED_BY(mu_) = 0;

  std::shared_ptr<AudioFile> uplink_file_ GUARDED_BY(mu_);
  std::shared_ptr<AudioFile> downlink_file_ GUARDED_BY(mu_);
  uint64_t recording_bytes_dropped_ GUARDED_BY(mu_) = 0;  // the disk thread was too far behind
  bool recording_dropping_ GUARDED_BY(mu_) = false;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_CONVERSATION_IMPL_H_
