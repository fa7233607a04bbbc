// The SDK's Conversation: the state of one conversation between the
// application's calls, the connection and the event dispatch.
#include "conversation_impl.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "net_context.h"

namespace convsdk {

namespace {

using Clock = std::chrono::steady_clock;

// Disconnect waits at most this long for the answer to stop, then begins the close, for which it
// allows up to twice kCloseLimit. With these values that is 2 s plus 4 s, so about 6 s at worst.
constexpr std::chrono::milliseconds kStopAnswerLimit{2000};
constexpr std::chrono::milliseconds kCloseLimit{2000};
constexpr int kCloseNormal = 1000;
constexpr int kCloseProtocolError = 1002;

// Debug files wait for the disk thread in a queue of this many bytes; beyond
// it, recordings and log lines are dropped (and the log says so).
constexpr size_t kDiskQueueBytes = 4 << 20;
// How long DestroyConversation waits for the debug files to be written and
// closed; past it, the disk thread finishes them alone.
constexpr std::chrono::milliseconds kDiskCloseLimit{2000};
// Answers to no waiting speech action tolerated beyond one late answer per
// action that gave up waiting; more are a flood, and a protocol error.
constexpr uint64_t kStrayActionResultAllowance = 16;

// Process-wide, so two conversations never share a serial. It tells them apart in log lines, as in
// convsdk[1], and in the names of their debug files.
std::atomic<int> g_next_serial{1};

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// NUL, which is why one extra byte is allocated and then cut off. For 5 bytes: 4 * ((5 + 2) / 3) +
// 1 = 9 allocated, 8 returned and kept.
std::string Base64(const uint8_t* data, size_t size) {
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data,
                                     static_cast<int>(size));
  encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return encoded;
}

// The one translation of a failed open into what Connect returns.
ConvRetCode ConnectResultOf(const TransportError& error) {
  switch (error.failure) {
    case TransportFailure::kResolve:
    case TransportFailure::kTcpConnect:
    case TransportFailure::kIo:
      return kConnectUnreachable;
    case TransportFailure::kTls:
      return kConnectTlsFailure;
    // An HTTP answer other than the upgrade is sorted by status: 401 and 403 blame the key, 503
    // counts as unreachable, and anything else, such as 404, is a protocol error.
    case TransportFailure::kUpgradeRefused:
      if (error.http_status == 401 || error.http_status == 403) return kConnectKeyRefused;
      if (error.http_status == 503) return kConnectUnreachable;
      return kProtocolError;
    case TransportFailure::kTimeout:
    case TransportFailure::kKeepAlive:
      return kConnectTimeout;
    case TransportFailure::kUpgradeFailed:
    case TransportFailure::kClosedByPeer:
    case TransportFailure::kTooLarge:
      return kProtocolError;
    // None of these is expected as the reason a first open failed, so they fall through to
    // kInternalError. The switch has no default, which lets the compiler warn when a new failure
    // kind is added.
    case TransportFailure::kNone:
    case TransportFailure::kClosedByUs:
    case TransportFailure::kNotResumed:
      break;
  }
  return kInternalError;
}

// Merges instead of assigning: an id that is absent from a message leaves the last known one
// standing, so ids_ keeps the task id even when a message names only a round.
void UpdateIds(const EventIds& from, EventIds* to) {
  if (!from.task_id.empty()) to->task_id = from.task_id;
  if (!from.dialog_id.empty()) to->dialog_id = from.dialog_id;
  if (!from.round_id.empty()) to->round_id = from.round_id;
}

}  // namespace

// ---- life -------------------------------------------------------------------

Conversation* Conversation::CreateConversation(ConversationCallbackMethod callback,
                                               EventTrackCallbackMethod log_callback,
                                               void* user_data) {
  return ConversationImpl::Create(callback, log_callback, user_data, EventDispatcher::Limits());
}

// Returns null instead of throwing: for a missing callback, no network context, a dispatcher that
// does not start, or a standard exception such as std::bad_alloc. The caller owns the result and
// ends it with DestroyConversation.
ConversationImpl* ConversationImpl::Create(ConversationCallbackMethod callback,
                                           EventTrackCallbackMethod log_callback,
                                           void* user_data,
                                           const EventDispatcher::Limits& limits) {
  if (callback == nullptr) return nullptr;
  try {
    std::shared_ptr<NetContext> net = NetContext::Acquire();
    if (!net) return nullptr;
    auto* conversation =
        new ConversationImpl(std::move(net), callback, log_callback, user_data, limits);
    if (!conversation->dispatcher_.Start()) {
      delete conversation;
      return nullptr;
    }
    return conversation;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ConversationImpl::ConversationImpl(std::shared_ptr<NetContext> net,
                                   ConversationCallbackMethod callback,
                                   EventTrackCallbackMethod log_callback, void* user_data,
                                   const EventDispatcher::Limits& limits)
    : net_(std::move(net)),
      serial_(g_next_serial.fetch_add(1)),
      dispatcher_(callback, log_callback, user_data, limits),
      disk_(kDiskQueueBytes),
      logger_(&dispatcher_, "convsdk[" + std::to_string(serial_) + "]") {
  // When the dispatcher asks for more input, the handler restarts reading on the link. This is the
  // counterpart of the bool that OnLinkMessage and OnLinkBinary hand back from Push.
  dispatcher_.SetResumeHandler([this] { ResumeReading(); });
}

ConversationImpl::~ConversationImpl() = default;

const char* ConversationImpl::GetVersion() const { return CONVSDK_VERSION; }

// Blocks until the service has answered start, the attempt has failed or connect_timeout has
// passed. A document that does not parse leaves the state at kCreated, so Connect may be called
// again; once an attempt has begun, a failure ends in kClosed and later calls get kInvalidState.
ConvRetCode ConversationImpl::Connect(const char* init_params) {
  // It waits for the network; a callback waiting would hold every later event.
  if (dispatcher_.OnDeliveryThread()) {
    logger_.Error("Connect called from a callback: refused");
    return kInvalidState;
  }
  ClientOptions options;
  const Status parsed = ParseClientOptions(init_params, &options);
  if (!parsed.ok()) {
    logger_.Error("Connect: " + parsed.message());
    return parsed.code();
  }
  {
    zorvik::MutexLock lock(&mu_);
    // Check and change happen under one lock, so of two threads calling Connect at once only one
    // goes on.
    if (state_ != State::kCreated) return kInvalidState;
    state_ = State::kConnecting;
    options_ = options;
  }
  logger_.SetLevel(options.log_level);
  OpenDebugFiles(options);
  logger_.Info(std::string("connecting to ") + options.url.ForLog() + " (SDK " + CONVSDK_VERSION +
               ")");

  LinkConfig config;
  config.transport.url = options.url;
  config.transport.api_key = options.api_key;
  config.transport.user_agent = std::string("convsdk/") + CONVSDK_VERSION;
  config.transport.keepalive_interval = options.keepalive_interval;
  config.transport.keepalive_timeout = options.keepalive_timeout;
  config.transport.max_text_bytes = kMaxTextMessageBytes;
  config.transport.max_binary_bytes = kMaxBinaryMessageBytes;
  // Only pcm is marked as joinable: raw samples can be run together without changing their
  // meaning, while an encoded format may depend on where each packet ends.
  config.transport.join_binary = options.upstream_format == "pcm";
  config.offer_resume = options.resume;
  config.connect_timeout = options.connect_timeout;
  std::shared_ptr<ResumingLink> link = ResumingLink::Make(net_.get(), config, &logger_, this);

  // One deadline covers both the opening of the connection and the wait for started; time spent on
  // the first is missing from the second.
  const Clock::time_point deadline = Clock::now() + options.connect_timeout;
  ConvRetCode result;
  {
    zorvik::MutexLock lock(&mu_);
    // link_ is set before Open, and the lock is held across both. OnLinkOpened takes the same
    // lock, so it cannot run its body before link_ is there for it to send start on.
    link_ = link;
    link->Open(deadline);
    while (!connect_answered_ && cv_.WaitUntil(deadline)) {
    }
    // Marking the timeout as the answer makes OnLinkOpened ignore a result that arrives
    // afterwards.
    if (!connect_answered_) {
      connect_answered_ = true;
      connect_result_ = kConnectTimeout;
    }
    result = connect_result_;
    if (result != kSuccess) {
      state_ = State::kClosed;
      link_.reset();
    }
  }
  // Shutdown is called without the lock because the listener methods take mu_ themselves. The
  // local pointer keeps the link alive although link_ has already been reset.
  if (result != kSuccess) {
    link->Shutdown();
    logger_.Error("Connect failed with code " + std::to_string(result));
  } else {
    logger_.Info("conversation started");
  }
  return result;
}

// Ends the conversation in order: send stop, wait for the answer, close the connection, wait for
// that too. Both waits are bounded, and running out of time still gives kSuccess, with the link
// shut down by force if it never reported closed.
ConvRetCode ConversationImpl::Disconnect() {
  // Its wait for the stop answer is bounded, but from a callback it would
  // hold the delivery of every event for that long; with a full event queue
  // the answer would not even be read.
  if (dispatcher_.OnDeliveryThread()) {
    logger_.Error("Disconnect called from a callback: refused");
    return kInvalidState;
  }
  std::shared_ptr<ResumingLink> link;
  bool resuming;
  {
    zorvik::MutexLock lock(&mu_);
    // Before a connection exists the call is out of place, kInvalidState; during or after another
    // Disconnect there is nothing left to end, kNotConnected. So only one caller gets past this
    // point.
    if (state_ == State::kCreated || state_ == State::kConnecting) return kInvalidState;
    if (state_ != State::kConnected) return kNotConnected;
    link = link_;
    // Between a loss and the resume there is no one to say stop to: the
    // attempts end, and so does the conversation, without another event.
    resuming = link->Resuming();
    // kDisconnecting stops new sends through SendableLocked, but incoming messages and audio are
    // still accepted, so the application receives what the service sends up to its stopped.
    state_ = resuming ? State::kClosed : State::kDisconnecting;
    if (resuming) AbortPendingActionsLocked(false);
  }
  if (resuming) {
    link->Shutdown();
    logger_.Info("disconnected while resuming");
    return kSuccess;
  }
  logger_.Info("disconnecting");
  link->SendText(EncodeStop());
  bool closed;
  {
    zorvik::MutexLock lock(&mu_);
    const Clock::time_point answer_deadline = Clock::now() + kStopAnswerLimit;
    // A closed transport ends the wait as well, since no answer can follow it.
    while (!stopped_received_ && !transport_closed_ && cv_.WaitUntil(answer_deadline)) {
    }
    if (!stopped_received_) logger_.Warn("no answer to stop; closing anyway");
    link->Close(kCloseNormal, kCloseLimit);
    // The transport ends the close by kCloseLimit; the margin covers its timer.
    const Clock::time_point close_deadline = Clock::now() + kCloseLimit + kCloseLimit;
    while (!transport_closed_ && cv_.WaitUntil(close_deadline)) {
    }
    closed = transport_closed_;
    state_ = State::kClosed;
    // Speech actions still waiting for an answer are released here with kNotConnected;
    // OnLinkClosed may have done so already, and doing it twice changes nothing.
    AbortPendingActionsLocked(false);
  }
  if (!closed) link->Shutdown();
  logger_.Info("disconnected");
  return kSuccess;
}

// Ends the conversation from any state and frees the object, so the pointer must not be used after
// kSuccess. From a callback it is refused, because stopping the dispatcher there would mean
// waiting for the very thread that is asking.
ConvRetCode ConversationImpl::DestroyConversation() {
  if (dispatcher_.OnDeliveryThread()) {
    logger_.Error("DestroyConversation called from a callback: refused");
    return kInvalidState;
  }
  std::shared_ptr<ResumingLink> link;
  {
    zorvik::MutexLock lock(&mu_);
    state_ = State::kClosed;
    link = std::move(link_);
    link_.reset();
    // Answered actions are aborted too: they wait for a marker to pass through the dispatcher,
    // which is about to stop.
    AbortPendingActionsLocked(true);
  }
  // Order matters: no listener call after Shutdown, no callback after Stop.
  // Shutdown also ends a reconnect in progress.
  if (link) link->Shutdown();
  // The logger was given the dispatcher for its lines. It is detached before the dispatcher stops,
  // because CloseDebugFiles below may still log.
  logger_.DetachDispatcher();
  dispatcher_.Stop();
  CloseDebugFiles();
  link.reset();
  delete this;
  return kSuccess;
}

void ConversationImpl::OpenDebugFiles(const ClientOptions& options) {
  // Debug files need both a folder and at least one of the two switches. Failures below are only
  // logged: a conversation goes on without its debug files.
  if (options.debug_path.empty() || (!options.save_log && !options.save_wav)) return;
  const std::string directory =
      MakeTaskDirectory(options.debug_path, options.task_id.empty() ? "no-task" : options.task_id);
  if (directory.empty()) {
    logger_.Warn("cannot create the debug folder under " + options.debug_path);
    return;
  }
  // Process id and serial keep apart the files of several processes and conversations that share
  // one task folder, for example conv-4711-2.log.
  const std::string base = directory + "/conv-" + std::to_string(getpid()) + "-" +
                           std::to_string(serial_);
  // Opened here, on the application's thread; written on the disk thread.
  if (options.save_log && !logger_.OpenFile(base + ".log", &disk_)) {
    logger_.Warn("cannot open the log file " + base + ".log");
  }
  if (options.save_wav) {
    auto uplink = std::make_shared<AudioFile>();
    auto downlink = std::make_shared<AudioFile>();
    if (!uplink->Open(base + "-uplink", options.upstream_format, options.upstream_rate) ||
        !downlink->Open(base + "-downlink", options.downstream_format,
                        options.downstream_rate)) {
      logger_.Warn("cannot open the audio recordings at " + base);
    }
    zorvik::MutexLock lock(&mu_);
    uplink_file_ = std::move(uplink);
    downlink_file_ = std::move(downlink);
  }
}

void ConversationImpl::RecordLocked(const std::shared_ptr<AudioFile>& file, const uint8_t* data,
                                    size_t size) {
  if (!file || size == 0) return;
  // The bytes are copied because the caller's buffer need not outlive this call, while the write
  // happens later on the disk thread. The job also holds the AudioFile, so the file stays alive
  // until its last write.
  std::vector<uint8_t> copy(data, data + size);
  if (disk_.Post(size, [file, copy = std::move(copy)] { file->Write(copy.data(), copy.size()); })) {
    recording_dropping_ = false;
    return;
  }
  recording_bytes_dropped_ += size;
  // One warning per run of drops: the flag is cleared by the next chunk that is accepted. The byte
  // count keeps growing over all runs and is reported when the files are closed.
  if (!recording_dropping_) {
    recording_dropping_ = true;
    logger_.Warn("the disk is too slow for the audio recordings: audio left out of them");
  }
}

void ConversationImpl::CloseDebugFiles() {
  std::shared_ptr<AudioFile> uplink;
  std::shared_ptr<AudioFile> downlink;
  uint64_t dropped;
  {
    zorvik::MutexLock lock(&mu_);
    uplink = std::move(uplink_file_);
    downlink = std::move(downlink_file_);
    dropped = recording_bytes_dropped_;
  }
  // Logged before CloseFile, so that the total still reaches the log file.
  if (dropped > 0) {
    logger_.Warn(std::to_string(dropped) + " bytes of audio left out of the recordings");
  }
  // Closed on the disk thread after what is queued; the jobs own the files.
  for (auto* file : {&uplink, &downlink}) {
    if (*file) disk_.Post(0, [closing = std::move(*file)] { closing->Close(); });
  }
  logger_.CloseFile();
  disk_.Stop(kDiskCloseLimit);
}

// ---- sending ----------------------------------------------------------------

ConvRetCode ConversationImpl::SendableLocked() const {
  // A lost connection that is being resumed stays kConnected, so sends are still handed to the
  // link during that time.
  switch (state_) {
    case State::kCreated:
    case State::kConnecting:
      return kInvalidState;
    case State::kConnected:
      // A broken protocol ends the connection: nothing is sent any more.
      return link_ && !protocol_broken_ ? kSuccess : kNotConnected;
    case State::kDisconnecting:
    case State::kClosed:
      break;
  }
  return kNotConnected;
}

ConvRetCode ConversationImpl::SendFailureLocked(SendResult result, const std::string& what) {
  // The transport closes before OnClosed tells the state: the connection is
  // over for the sender as soon as it began to close.
  if (result == SendResult::kClosed) return kNotConnected;
  logger_.Warn("send queue full: " + what + " not sent");
  return kSendQueueFull;
}

// The checks on the arguments come before the lock and the state, so a bad call gets the same code
// whether or not there is a connection.
ConvRetCode ConversationImpl::SendAudioData(const uint8_t* data, size_t data_size,
                                            EncoderType encoder_type, uint64_t timestamp_ms) {
  (void)timestamp_ms;  // the protocol carries the bytes only
  if (encoder_type != kEncoderNone) return kInvalidParameter;
  if (data == nullptr && data_size > 0) return kInvalidParameter;
  if (data_size > kMaxBinaryMessageBytes) return kMessageTooLarge;
  zorvik::MutexLock lock(&mu_);
  const ConvRetCode ready = SendableLocked();
  // An empty chunk sends nothing and returns the state alone: kSuccess when audio could be sent
  // now.
  if (ready != kSuccess || data_size == 0) return ready;
  const SendResult sent = link_->SendBinary(std::vector<uint8_t>(data, data + data_size));
  if (sent != SendResult::kQueued) return SendFailureLocked(sent, "audio");
  // Recorded only after the link has queued it, so the uplink file leaves out chunks that the
  // caller was told were not sent.
  RecordLocked(uplink_file_, data, data_size);
  // Fifty times a second per conversation: no line is built unless asked for.
  if (logger_.Enabled(kConvLogLevelVerbose)) {
    logger_.Verbose("sent " + std::to_string(data_size) + " bytes of audio");
  }
  return kSuccess;
}

ConvRetCode ConversationImpl::SendResponseData(const char* json) {
  return SendDocument("response_data", json);
}

ConvRetCode ConversationImpl::UpdateMessage(const char* json) {
  return SendDocument("update_info", json);
}

ConvRetCode ConversationImpl::SendDocument(const char* type, const char* json) {
  std::string text;
  const Status encoded = EncodeDocumentMessage(type, json, &text);  // outside the lock: parses
  if (!encoded.ok()) {
    logger_.Warn(std::string(type) + ": " + encoded.message());
    return encoded.code();
  }
  // The limit applies to the finished message, with what the encoding adds, not to the caller's
  // document alone.
  if (text.size() > kMaxTextMessageBytes) return kMessageTooLarge;
  zorvik::MutexLock lock(&mu_);
  const ConvRetCode ready = SendableLocked();
  if (ready != kSuccess) return ready;
  // Read before the move below, which leaves text without its content.
  const size_t size = text.size();
  const SendResult sent = link_->SendText(std::move(text));
  if (sent != SendResult::kQueued) return SendFailureLocked(sent, type);
  logger_.Debug(std::string("sent ") + type + " (" + std::to_string(size) + " bytes)");
  return kSuccess;
}

// Speech actions block until the service has answered and the events before that answer have been
// delivered; the others return as soon as they are queued. A null data pointer is allowed only
// with size 0.
ConvRetCode ConversationImpl::SetAction(ConvAction action, const uint8_t* data,
                                        size_t data_size) {
  const char* name = ActionName(action);
  if (name == nullptr || (data == nullptr && data_size > 0)) return kInvalidParameter;
  if (data_size > kMaxBinaryMessageBytes) return kMessageTooLarge;
  const std::string data_base64 = data_size > 0 ? Base64(data, data_size) : std::string();

  zorvik::MutexLock lock(&mu_);
  const ConvRetCode ready = SendableLocked();
  if (ready != kSuccess) return ready;
  const std::string request_id = std::to_string(++next_request_id_);
  // Registered before the send, under the lock: the answer cannot overtake it.
  std::shared_ptr<PendingAction> pending;
  if (IsSpeechAction(action)) {
    pending = std::make_shared<PendingAction>();
    // Inside a callback the delivery thread is busy waiting here, so a marker behind the queued
    // events could never run. The flag lets HandleActionResultLocked count the answer as delivered
    // at once.
    pending->on_delivery_thread = dispatcher_.OnDeliveryThread();
    pending_actions_[request_id] = pending;
  }
  const SendResult sent = link_->SendText(EncodeAction(request_id, name, data_base64));
  if (sent != SendResult::kQueued) {
    // Harmless for an action that was never registered: erasing a missing key does nothing.
    pending_actions_.erase(request_id);
    return SendFailureLocked(sent, name);
  }
  logger_.Info(std::string("action ") + name + " sent (request " + request_id + ")");
  if (!pending) return kSuccess;
  const ConvRetCode result = WaitForActionLocked(name, pending.get());
  // From here on, another answer with this id finds no entry and is counted as a stray one.
  pending_actions_.erase(request_id);
  return result;
}

// Waits in two stages, each with the full limit. With the default action_timeout of 5000 ms, an
// answer after 4 s followed by a slow callback can hold the caller for up to 9 s. The waits
// release mu_, so the network side can fill in the pending action meanwhile.
ConvRetCode ConversationImpl::WaitForActionLocked(const std::string& name,
                                                  PendingAction* pending) {
  const std::chrono::milliseconds limit = options_.action_timeout;
  const Clock::time_point answer_deadline = Clock::now() + limit;
  while (!pending->answered && !pending->aborted && cv_.WaitUntil(answer_deadline)) {
  }
  // Its answer may still come, late: one stray answer is its due.
  if (!pending->answered) ++actions_unanswered_;
  // Tested before the timeout, so a lost connection is reported as kNotConnected and not as a late
  // answer.
  if (pending->aborted) return kNotConnected;
  if (!pending->answered) {
    logger_.Warn("action " + name + ": no answer in time");
    return kActionTimeout;
  }
  // The events before the answer are in the application's hands only once
  // its callback has seen them; that wait depends on the callback, and has
  // a bound of its own.
  const Clock::time_point delivery_deadline = Clock::now() + limit;
  while (!pending->delivered && !pending->aborted && cv_.WaitUntil(delivery_deadline)) {
  }
  if (!pending->delivered) {
    logger_.Warn("action " + name + ": the events before the answer were not delivered in time");
    return pending->aborted ? kNotConnected : kActionTimeout;
  }
  if (!pending->accepted) {
    logger_.Warn("action " + name + " refused: " + QuoteForLog(pending->message));
    return kActionRefused;
  }
  return kSuccess;
}

// With answered_too false, actions that already have their answer are left to finish their wait
// for delivery and keep their real result. The signal is sent in any case and wakes every waiter,
// each of which checks its own condition again.
void ConversationImpl::AbortPendingActionsLocked(bool answered_too) {
  for (auto& entry : pending_actions_) {
    if (answered_too || !entry.second->answered) entry.second->aborted = true;
  }
  cv_.SignalAll();
}

// The pointer is copied under the lock and used outside it, so the link survives the call even if
// link_ is reset meanwhile.
void ConversationImpl::ResumeReading() {
  std::shared_ptr<ResumingLink> link;
  {
    zorvik::MutexLock lock(&mu_);
    link = link_;
  }
  if (link) link->ResumeReading();
}

size_t ConversationImpl::UplinkUnacknowledgedBytes() const {
  std::shared_ptr<ResumingLink> link;
  {
    zorvik::MutexLock lock(&mu_);
    link = link_;
  }
  return link ? link->UnacknowledgedBytes() : 0;
}

// ---- the network side ---------------------------------------------------------

void ConversationImpl::OnLinkOpened(const TransportError& result, int version) {
  zorvik::MutexLock lock(&mu_);
  // Drops a result that comes after Connect has already settled on one, for example its timeout.
  if (state_ != State::kConnecting || connect_answered_) return;
  if (result.failure != TransportFailure::kNone) {
    logger_.Error(std::string("connection failed: ") + TransportFailureName(result.failure) +
                  (result.http_status != 0 ? " (HTTP " + std::to_string(result.http_status) + ")"
                                           : std::string()) +
                  ": " + result.detail);
    connect_answered_ = true;
    connect_result_ = ConnectResultOf(result);
    cv_.SignalAll();
    return;
  }
  // Kept to check the protocol number in started. Connect goes on waiting after this: an open
  // connection alone is no success until the service has answered start.
  version_ = version;
  const std::string start = EncodeStart(options_.start_params, version);
  logger_.Debug("connected (protocol " + std::to_string(version) + "); sending start: " + start);
  if (link_) link_->SendStart(start);
}

void ConversationImpl::OnLinkBroken(const std::string& why) {
  zorvik::MutexLock lock(&mu_);
  ProtocolBrokenLocked(why);
}

bool ConversationImpl::OnLinkMessage(const ServiceMessage& message, std::string text) {
  zorvik::MutexLock lock(&mu_);
  if (logger_.Enabled(kConvLogLevelVerbose)) {
    logger_.Verbose("received " + QuoteForLog(message.type_name));
  }
  return HandleMessageLocked(message, std::move(text));
}

// Returns what the dispatcher says to an event pushed, and true for messages that produce none.
// Before started, only started and failed are allowed; anything else breaks the protocol.
bool ConversationImpl::HandleMessageLocked(const ServiceMessage& message, std::string text) {
  if (state_ == State::kConnecting) {
    if (message.type == ServiceMessageType::kStarted) {
      if (message.protocol != version_) {
        ProtocolBrokenLocked("the service speaks protocol " + std::to_string(message.protocol));
        return true;
      }
      UpdateIds(message.ids, &ids_);
      // Audio that arrives before any output has been announced is labelled with these ids.
      output_ids_ = ids_;
      state_ = State::kConnected;
      connect_answered_ = true;
      connect_result_ = kSuccess;
      cv_.SignalAll();
      return PushEventLocked(ConvEvent::kConversationStarted, message.ids, std::move(text));
    }
    // No event is pushed for a refused start: the application learns of it from the return value
    // of Connect.
    if (message.type == ServiceMessageType::kFailed) {
      logger_.Error("the service refused the start: " + std::to_string(message.code) + " " +
                    QuoteForLog(message.message));
      connect_answered_ = true;
      connect_result_ = ConnectResultOfFailure(message.code);
      cv_.SignalAll();
      return true;
    }
    ProtocolBrokenLocked(QuoteForLog(message.type_name) + " before started");
    return true;
  }
  // Once the conversation is over, late messages are swallowed without an event.
  if (state_ != State::kConnected && state_ != State::kDisconnecting) return true;

  UpdateIds(message.ids, &ids_);
  switch (message.type) {
    case ServiceMessageType::kActionResult:
      HandleActionResultLocked(message);
      return true;
    case ServiceMessageType::kAck:  // the link's own; version 1 does not know them
    case ServiceMessageType::kResumed:
    case ServiceMessageType::kUnknown:
      logger_.Debug("ignored a message of unknown type " + QuoteForLog(message.type_name));
      return true;
    case ServiceMessageType::kStarted:
      ProtocolBrokenLocked("a second started");
      return true;
    case ServiceMessageType::kDialogState:
      // Stored before the push below, so the event that announces the new state already carries
      // it, as do the later ones.
      dialog_state_ = message.state;
      break;
    case ServiceMessageType::kOutputStarted:
      // Binary messages arrive without ids of their own; OnLinkBinary labels them with the ids of
      // the latest output.
      output_ids_ = message.ids;
      break;
    case ServiceMessageType::kVoiceInterrupt:
      // The answer was cut: what of it still waits for the callback is
      // never going to be played.
      if (message.accepted) {
        const size_t dropped = dispatcher_.DropQueuedAnswerAudio();
        if (dropped > 0) {
          logger_.Debug("dropped " + std::to_string(dropped) + " chunk(s) of a cut answer");
        }
      }
      return PushEventLocked(VoiceInterruptEvent(message.accepted), message.ids,
                             std::move(text));
    case ServiceMessageType::kFailed:
      // Remembered so that OnLinkClosed does not add a second failure event for the same end.
      failed_received_ = true;
      logger_.Error("the service ended the conversation: " + std::to_string(message.code) + " " +
                    QuoteForLog(message.message));
      break;
    case ServiceMessageType::kStopped:
      // Wakes Disconnect, which waits for this flag; the event still goes to the application.
      stopped_received_ = true;
      cv_.SignalAll();
      break;
    default:
      break;
  }
  return PushEventLocked(EventTypeOf(message.type), message.ids, std::move(text));
}

// Matches an answer to its waiting SetAction by request id and wakes it. The result is written
// into the shared PendingAction, not returned through an event.
void ConversationImpl::HandleActionResultLocked(const ServiceMessage& message) {
  auto found = pending_actions_.find(message.request_id);
  if (found == pending_actions_.end() || found->second->answered) {
    // The first answer counts. Repeats, late answers and answers to no
    // action change nothing and are dropped; an action that gave up waiting
    // may get one late answer, and beyond that a few are tolerated.
    ++stray_action_results_;
    if (protocol_broken_) return;
    // With 2 actions that gave up waiting, 2 + 16 = 18 stray answers are tolerated and the 19th
    // ends the connection.
    if (stray_action_results_ > actions_unanswered_ + kStrayActionResultAllowance) {
      ProtocolBrokenLocked(std::to_string(stray_action_results_) +
                           " answers to no waiting action");
      return;
    }
    logger_.Warn("dropped an answer to no waiting action (request " +
                 QuoteForLog(message.request_id) + ")");
    return;
  }
  std::shared_ptr<PendingAction> pending = found->second;
  pending->answered = true;
  pending->accepted = message.accepted;
  pending->message = message.message;
  logger_.Info("action " + QuoteForLog(message.action) + " (request " + message.request_id +
               ") " + (message.accepted ? "accepted" : "refused"));
  if (pending->on_delivery_thread) {
    pending->delivered = true;
  } else {
    // Runs once every event queued before this answer has been delivered.
    dispatcher_.PushMarker([this, pending] {
      zorvik::MutexLock lock(&mu_);
      pending->delivered = true;
      cv_.SignalAll();
    });
  }
  cv_.SignalAll();
}

// Audio takes the same queue as the messages, so the callback sees both in the order they arrived.
// Each chunk gets the current output ids and dialog state.
bool ConversationImpl::OnLinkBinary(std::vector<uint8_t> data) {
  zorvik::MutexLock lock(&mu_);
  if (state_ == State::kConnecting) {
    ProtocolBrokenLocked("audio before started");
    return true;
  }
  if (state_ != State::kConnected && state_ != State::kDisconnecting) return true;
  RecordLocked(downlink_file_, data.data(), data.size());
  if (logger_.Enabled(kConvLogLevelVerbose)) {
    logger_.Verbose("received " + std::to_string(data.size()) + " bytes of audio");
  }
  return dispatcher_.Push(
      std::make_unique<ConvEventImpl>(output_ids_, std::move(data), dialog_state_));
}

// state_ is left alone here, because the link is trying to resume. loss_reported_ notes that the
// application has been told, so a failed resume does not announce the same loss twice.
void ConversationImpl::OnLinkLost(const TransportError& why) {
  zorvik::MutexLock lock(&mu_);
  if (state_ != State::kConnected && state_ != State::kDisconnecting) return;
  const std::string reason = std::string(TransportFailureName(why.failure)) + ": " + why.detail;
  loss_reported_ = true;
  PushEventLocked(ConvEvent::kConnectionDisconnected, ids_,
                  MakeDisconnectedDocument(reason, ids_, true));
}

void ConversationImpl::OnLinkResumed() {
  zorvik::MutexLock lock(&mu_);
  if (state_ != State::kConnected && state_ != State::kDisconnecting) return;
  // Cleared so that a later loss is announced afresh.
  loss_reported_ = false;
  PushEventLocked(ConvEvent::kConnectionConnected, ids_, MakeConnectedDocument(ids_));
}

// The final end of the link, after which no resume follows. It wakes Connect and Disconnect,
// releases unanswered actions, and, unless the end was asked for or already explained, tells the
// application with a disconnected event followed by a failed event.
void ConversationImpl::OnLinkClosed(const TransportError& why) {
  zorvik::MutexLock lock(&mu_);
  transport_closed_ = true;
  cv_.SignalAll();
  AbortPendingActionsLocked(false);
  if (state_ == State::kConnecting) {
    if (!connect_answered_) {
      connect_answered_ = true;
      connect_result_ = ConnectResultOf(why);
    }
    return;
  }
  if (state_ != State::kConnected) return;  // Disconnect's close, or already over
  state_ = State::kClosed;
  if (failed_received_) return;  // the service said why already
  int code = kSdkConnectionLost;
  // A broken protocol outranks the transport's own reason: if the close after it ends in a
  // keep-alive failure, the application still gets kSdkProtocolBroken.
  if (protocol_broken_ || why.failure == TransportFailure::kTooLarge) {
    code = kSdkProtocolBroken;
  } else if (why.failure == TransportFailure::kKeepAlive) {
    code = kSdkKeepAliveTimeout;
  } else if (why.failure == TransportFailure::kNotResumed) {
    code = kSdkNotResumed;
  }
  const std::string reason = std::string(TransportFailureName(why.failure)) + ": " + why.detail;
  logger_.Error("connection lost: " + reason);
  // A loss that resuming could not mend was announced when it happened.
  if (!loss_reported_) {
    PushEventLocked(ConvEvent::kConnectionDisconnected, ids_,
                    MakeDisconnectedDocument(reason, ids_));
  }
  PushEventLocked(ConvEvent::kConversationFailed, ids_,
                  MakeSdkFailedDocument(code, reason, ids_));
}

// While connecting, it only settles the result, and Connect shuts the link down itself. Later it
// starts a close with code 1002; the failed event comes from OnLinkClosed once the transport has
// ended.
void ConversationImpl::ProtocolBrokenLocked(const std::string& why) {
  logger_.Error("the service broke the protocol: " + why);
  if (state_ == State::kConnecting) {
    if (!connect_answered_) {
      connect_answered_ = true;
      connect_result_ = kProtocolError;
      cv_.SignalAll();
    }
    return;
  }
  // Only the first break starts the close; further ones are just logged. From then on
  // SendableLocked refuses every send, although state_ is still kConnected.
  if (protocol_broken_) return;
  protocol_broken_ = true;
  if (link_) link_->Close(kCloseProtocolError, kCloseLimit);
}

// Events made from a message carry that message's own ids, while the SDK's own events pass the
// merged ids_. The caller must hold mu_, which also keeps the queue in the order in which state
// changes were made.
bool ConversationImpl::PushEventLocked(ConvEvent::ConvEventType type, const EventIds& ids,
                                       std::string response) {
  return dispatcher_.Push(
      std::make_unique<ConvEventImpl>(type, ids, std::move(response), dialog_state_));
}

}  // namespace convsdk
