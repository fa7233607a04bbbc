// The conversation's link to the service across connections: counting,
// acknowledgements, the uplink kept for a resend, and resuming after a loss
// (protocol version 2, docs/protocol.md section 11).
#include "resuming_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <utility>

#include "logger.h"
#include "net_context.h"

namespace convsdk {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The WebSocket status of a normal closure, used when the link itself drops a connection.
constexpr int kCloseNormal = 1000;
// How long a connection that the link gave up on may take to close.
constexpr std::chrono::milliseconds kAbandonLimit{500};

}  // namespace

// The strand comes first because both timers are built on it and members are constructed in order
// of declaration. The handlers of both timers therefore run one at a time.
struct ResumingLink::Timers {
  explicit Timers(net::io_context& io) : strand(net::make_strand(io)), ack(strand), retry(strand) {}
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer ack;    // the latest moment for an ack
  net::steady_timer retry;  // the next attempt, or the end of the one in progress
};

// net::post never runs the handler inside this call, so callers may hold mu_, which `fire` takes
// again. `at` is a moment and not a delay, so time spent in the queue does not put the alarm off.
void ResumingLink::ArmTimer(TimerKind kind, Clock::time_point at,
                            std::function<void(ResumingLink&)> fire) {
  // The timers are touched only on the strand, and only while the link lives.
  net::post(timers_->strand, [weak = weak_from_this(), kind, at, fire = std::move(fire)] {
    auto self = weak.lock();
    if (!self) return;
    net::steady_timer& timer = kind == TimerKind::kAck ? self->timers_->ack : self->timers_->retry;
    // A new time cancels the wait before it, whose handler then gets an error and does nothing. A
    // handler already queued as expired still fires, so the methods called by `fire` check the
    // link's state themselves.
    timer.expires_at(at);
    timer.async_wait([weak, fire](ErrorCode ec) {
      auto link = weak.lock();
      if (!ec && link) fire(*link);
    });
  });
}

// The link must live in a shared_ptr: ArmTimer and Close use weak_from_this, which is empty for an
// object held in any other way, and the timers would then never fire.
std::shared_ptr<ResumingLink> ResumingLink::Make(NetContext* net, LinkConfig config,
                                                 Logger* logger, LinkListener* listener) {
  return std::shared_ptr<ResumingLink>(
      new ResumingLink(net, std::move(config), logger, listener));
}

ResumingLink::ResumingLink(NetContext* net, LinkConfig config, Logger* logger,
                           LinkListener* listener)
    : net_(net),
      config_(std::move(config)),
      logger_(logger),
      timers_(std::make_unique<Timers>(net->io())),
      listener_(listener),
      random_(std::random_device{}()) {}

// Pending timer handlers hold the link weakly; destroying the timers
// cancels them.
ResumingLink::~ResumingLink() = default;

// ---- the application's side ---------------------------------------------------

void ResumingLink::Open(Clock::time_point deadline) {
  TransportConfig config = config_.transport;
  config.subprotocol = config_.offer_resume ? kResumeSubprotocol : "";
  std::shared_ptr<Transport> transport = MakeWebSocketTransport(net_, std::move(config), this);
  zorvik::MutexLock lock(&mu_);
  // A second Open, or one after Close, is dropped. `transport` was declared before the lock, so
  // the unused one is destroyed after mu_ is released.
  if (phase_ != Phase::kIdle || closing_) return;
  phase_ = Phase::kOpening;
  transport_ = std::move(transport);
  transport_->Open(deadline);
}

// `start` bypasses SendCounted: it is neither counted nor kept, so Resend never repeats it.
SendResult ResumingLink::SendStart(std::string text) {
  zorvik::MutexLock lock(&mu_);
  if (!transport_ || closing_) return SendResult::kClosed;
  return transport_->SendText(std::move(text));
}

SendResult ResumingLink::SendText(std::string text) {
  Kept message;
  message.text = std::make_shared<const std::string>(std::move(text));
  return SendCounted(std::move(message));
}

SendResult ResumingLink::SendBinary(std::vector<uint8_t> data) {
  Kept message;
  message.binary = true;
  message.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  return SendCounted(std::move(message));
}

// In version 2 a message is kept until the service acknowledges it. During a gap it is only kept,
// so kQueued then means it goes out after the resume. Sending, counting and keeping happen under
// one hold of mu_, so the order in kept_ is the order on the wire.
SendResult ResumingLink::SendCounted(Kept message) {
  const size_t size = message.binary ? message.bytes->size() : message.text->size();
  zorvik::MutexLock lock(&mu_);
  if (closing_ || phase_ == Phase::kClosed || phase_ == Phase::kIdle) return SendResult::kClosed;
  if (version_ != kProtocolVersionResume) {
    if (!transport_) return SendResult::kClosed;
    return message.binary ? transport_->SendBinary(std::move(message.bytes))
                          : transport_->SendText(std::move(message.text));
  }
  // The limit covers messages already sent as well as waiting ones. No ack arrives during a gap,
  // so a busy sender ends up here until the link has resumed.
  if (kept_bytes_ + size > kMaxUnacknowledgedBytes) return SendResult::kQueueFull;
  if (phase_ == Phase::kOpen) {
    // The transport shares the message with what is kept: no copy.
    const SendResult sent =
        message.binary ? transport_->SendBinary(message.bytes) : transport_->SendText(message.text);
    // Returns before counting: if sent_ included a message that never left, later positions from
    // the service would no longer match it.
    if (sent == SendResult::kQueueFull) return sent;
    // A connection ending without the session's end is a loss on its way:
    // the message goes out again after the resume.
    if (sent == SendResult::kClosed && session_ended_) return sent;
  }
  // Text counts in frames and audio in bytes: one text and 3200 bytes of audio take sent_ from 0/0
  // to 1/3200. These lines keep sent_ equal to acknowledged_ plus what is still in kept_, on which
  // AcknowledgedLocked relies.
  if (message.binary) {
    sent_.audio += size;
  } else {
    ++sent_.text;
  }
  kept_bytes_ += size;
  kept_.push_back(std::move(message));
  return SendResult::kQueued;
}

void ResumingLink::ResumeReading() {
  std::shared_ptr<Transport> transport;
  {
    zorvik::MutexLock lock(&mu_);
    transport = transport_;
  }
  if (transport) transport->ResumeReading();
}

// With an open connection, OnClosed reports the end later. In a gap the link ends at once: kClosed
// turns back a pending StartAttempt and silences OnOpened and OnClosed of a half-made connection,
// so the listener hears of one end and not two.
void ResumingLink::Close(int close_code, std::chrono::milliseconds limit) {
  std::shared_ptr<Transport> transport;
  bool in_gap;
  {
    zorvik::MutexLock lock(&mu_);
    if (closing_) return;
    closing_ = true;
    transport = transport_;
    in_gap = InGapLocked();
    if (in_gap) phase_ = Phase::kClosed;
  }
  if (transport) transport->Close(close_code, limit);
  if (in_gap) {
    // The listener hears of the end on the network thread, as of any other.
    net::post(timers_->strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->NotifyClosed({TransportFailure::kClosedByUs, 0, "closed while resuming", "", {}});
      }
    });
  }
}

// The order matters. The flags turn back handlers that start from now on, the transport is shut
// down without mu_ so that a callback waiting for the lock can finish, and the listener goes last.
// Once this returns, the listener gets no more calls.
void ResumingLink::Shutdown() {
  std::shared_ptr<Transport> transport;
  {
    zorvik::MutexLock lock(&mu_);
    shut_down_ = true;
    closing_ = true;
    phase_ = Phase::kClosed;
    transport = std::move(transport_);
    transport_.reset();
  }
  if (transport) transport->Shutdown();
  // Waits for a listener call in progress (a timer's, on the network thread).
  zorvik::MutexLock lock(&listener_mu_);
  listener_ = nullptr;
}

bool ResumingLink::Resuming() const {
  zorvik::MutexLock lock(&mu_);
  return InGapLocked();
}

// Stays 0 in version 1, which keeps nothing. A binary message acknowledged in part counts with its
// rest only.
size_t ResumingLink::UnacknowledgedBytes() const {
  zorvik::MutexLock lock(&mu_);
  return kept_bytes_;
}

// The gap lasts from the loss until `resumed` is accepted or the link ends. As with the other
// Locked methods, the caller holds mu_.
bool ResumingLink::InGapLocked() const {
  return phase_ == Phase::kWaiting || phase_ == Phase::kReconnecting ||
         phase_ == Phase::kResuming;
}

// ---- the connection's side ----------------------------------------------------

void ResumingLink::OnOpened(const TransportError& result) {
  // The outcome is collected in these locals under mu_ and told to the listener after its release,
  // because the listener may call methods of the link that take mu_. OnText and OnClosed do the
  // same.
  bool first = false;
  int version = 0;
  bool gave_up = false;
  TransportError end;
  {
    zorvik::MutexLock lock(&mu_);
    if (shut_down_) return;
    if (result.failure == TransportFailure::kNone) {
      cookies_.Take(config_.transport.url.HostHeader(), result.set_cookies);
    }
    if (phase_ == Phase::kOpening) {
      first = true;
      if (result.failure == TransportFailure::kNone) {
        // What the service picked decides the version, not what was offered. In version 1 the link
        // never resumes.
        version_ = result.subprotocol == kResumeSubprotocol ? kProtocolVersionResume
                                                            : kProtocolVersion;
        version = version_;
        phase_ = Phase::kOpen;
      } else {
        phase_ = Phase::kClosed;
        transport_.reset();
      }
    } else if (phase_ == Phase::kReconnecting) {
      if (result.failure != TransportFailure::kNone) {
        transport_.reset();
        gave_up = !ScheduleRetryLocked(
            std::string(TransportFailureName(result.failure)) +
                (result.http_status != 0 ? " (HTTP " + std::to_string(result.http_status) + ")"
                                         : std::string()),
            &end);
      } else if (result.subprotocol != kResumeSubprotocol) {
        // In this phase the later OnClosed of the connection reports nothing, so NotifyClosed
        // below gives the only report.
        phase_ = Phase::kClosed;
        transport_->Close(kCloseNormal, kAbandonLimit);
        end = {TransportFailure::kNotResumed, 0, "the service no longer offers resuming", "", {}};
        gave_up = true;
      } else {
        phase_ = Phase::kResuming;
        // Our receive position tells the service what to send again.
        transport_->SendText(EncodeResume(token_, received_));
        // The resume carries the whole receive position and so does the work of an ack.
        unacked_texts_ = 0;
        unacked_audio_ = 0;
      }
    } else {
      return;
    }
  }
  if (first) {
    zorvik::MutexLock lock(&listener_mu_);
    if (listener_ != nullptr) listener_->OnLinkOpened(result, version);
  }
  if (gave_up) NotifyClosed(end);
}

// In version 2 the link consumes `ack` and `resumed` itself; other messages go to the listener,
// whose answer is returned to the transport. A frame that does not decode is reported and not
// counted.
bool ResumingLink::OnText(std::string text) {
  ServiceMessage message;
  const Status decoded = DecodeServiceMessage(text, &message);
  if (!decoded.ok()) {
    NotifyBroken(decoded.message());
    return true;
  }
  bool deliver = true;
  bool resumed = false;
  bool gave_up = false;
  TransportError end;
  std::string broken;
  {
    zorvik::MutexLock lock(&mu_);
    if (shut_down_) return true;
    if (phase_ == Phase::kResuming) {
      deliver = false;
      if (message.type == ServiceMessageType::kResumed) {
        // The position trims kept_ first, so Resend repeats only what the service lacks. mu_ is
        // held until the phase is kOpen, so a new message from the application waits and follows
        // the old ones.
        if (AcknowledgedLocked(message.position)) {
          Resend();
          phase_ = Phase::kOpen;
          resumed = true;
          logger_->Info("resumed after " + std::to_string(attempt_) + " attempt(s); " +
                        std::to_string(kept_.size()) + " message(s) sent again");
        } else {
          broken = "resumed at a position never sent or below the last ack";
        }
      } else if (message.type == ServiceMessageType::kFailed) {
        phase_ = Phase::kClosed;
        transport_->Close(kCloseNormal, kAbandonLimit);
        end = {TransportFailure::kNotResumed, 0,
               "the service refused the resume (code " + std::to_string(message.code) + ")", "", {}};
        gave_up = true;
      } else {
        broken = message.type_name + " before resumed";
      }
    } else if (phase_ != Phase::kOpen) {
      return true;
    } else if (version_ == kProtocolVersionResume) {
      // Counting starts after `started`, which is not counted itself. Before it there is no token,
      // so a connection lost that early ends the link.
      if (!established_) {
        if (message.type == ServiceMessageType::kStarted &&
            message.protocol == kProtocolVersionResume) {
          established_ = true;
          token_ = message.resume_token;
          window_ = std::chrono::milliseconds(message.resume_window_ms);
        }
      } else if (message.type == ServiceMessageType::kAck) {
        deliver = false;
        if (!AcknowledgedLocked(message.position)) {
          broken = "an ack below an earlier one or above what was sent";
        }
      } else if (message.type == ServiceMessageType::kResumed) {
        deliver = false;
        broken = "resumed without a resume";
      } else {
        if (message.type == ServiceMessageType::kStopped ||
            message.type == ServiceMessageType::kFailed) {
          session_ended_ = true;
        }
        // Unknown types count too, since a position counts frames whatever they mean. Counted
        // means arrived at the link; the listener gets the message afterwards.
        CountReceivedLocked(1, 0);
      }
    }
  }
  if (gave_up) NotifyClosed(end);
  if (!broken.empty()) NotifyBroken(broken);
  zorvik::MutexLock lock(&listener_mu_);
  if (listener_ == nullptr) return true;
  if (resumed) listener_->OnLinkResumed();
  return deliver ? listener_->OnLinkMessage(message, std::move(text)) : true;
}

bool ResumingLink::OnBinary(std::vector<uint8_t> data) {
  bool before_resumed = false;
  {
    zorvik::MutexLock lock(&mu_);
    if (shut_down_) return true;
    if (phase_ == Phase::kResuming) {
      before_resumed = true;
    } else if (phase_ != Phase::kOpen) {
      return true;
    } else if (version_ == kProtocolVersionResume && established_) {
      CountReceivedLocked(0, data.size());
    }
  }
  if (before_resumed) {
    NotifyBroken("audio before resumed");
    return true;
  }
  zorvik::MutexLock lock(&listener_mu_);
  return listener_ == nullptr || listener_->OnLinkBinary(std::move(data));
}

// From kOpen this is either a loss to resume from or the end; from kResuming it is a failed
// attempt. Resuming needs the token from `started`, a session that has not ended and no Close by
// the application.
void ResumingLink::OnClosed(const TransportError& why) {
  bool closed = false;
  bool lost = false;
  bool gave_up = false;
  TransportError end;
  {
    zorvik::MutexLock lock(&mu_);
    if (shut_down_) return;
    transport_.reset();  // its last call
    switch (phase_) {
      case Phase::kOpen:
        // A frame over the limit is the service breaking the protocol, not a loss.
        if (version_ == kProtocolVersionResume && established_ && !session_ended_ && !closing_ &&
            why.failure != TransportFailure::kTooLarge) {
          phase_ = Phase::kWaiting;
          // Set once per loss: failed attempts do not extend the window, while a new loss after a
          // successful resume starts a fresh one.
          window_end_ = Clock::now() + window_;
          attempt_ = 0;
          unacked_texts_ = 0;
          unacked_audio_ = 0;
          lost = true;
          logger_->Warn(std::string("connection lost (") + TransportFailureName(why.failure) +
                        "): resuming within " + std::to_string(window_.count()) + " ms");
        } else {
          phase_ = Phase::kClosed;
          closed = true;
        }
        break;
      case Phase::kResuming:
        gave_up = !ScheduleRetryLocked(std::string(TransportFailureName(why.failure)) +
                                           " while resuming",
                                       &end);
        break;
      default:
        return;  // a connection the link gave up on
    }
  }
  if (closed) NotifyClosed(why);
  if (gave_up) NotifyClosed(end);
  // The listener hears of the loss before the first attempt starts, so OnLinkLost precedes any
  // OnLinkResumed for it.
  if (lost) {
    {
      zorvik::MutexLock lock(&listener_mu_);
      if (listener_ != nullptr) listener_->OnLinkLost(why);
    }
    StartAttempt();  // the first attempt at once
  }
}

// ---- counting and acknowledgements --------------------------------------------

void ResumingLink::CountReceivedLocked(uint64_t texts, uint64_t audio) {
  received_.text += texts;
  received_.audio += audio;
  unacked_texts_ += texts;
  unacked_audio_ += audio;
  if (unacked_texts_ >= kAckAfterTexts || unacked_audio_ >= kAckAfterAudioBytes) {
    return SendAckLocked();
  }
  // One alarm serves all messages until it fires. An ack sent by count leaves it running, so it
  // may find nothing due or acknowledge newer messages a little early.
  if (ack_timer_armed_) return;
  ack_timer_armed_ = true;
  ArmTimer(TimerKind::kAck, Clock::now() + kAckAtLatest, [](ResumingLink& link) {
    link.OnAckTimer();
  });
}

void ResumingLink::OnAckTimer() {
  zorvik::MutexLock lock(&mu_);
  ack_timer_armed_ = false;
  if (shut_down_ || phase_ != Phase::kOpen) return;
  if (unacked_texts_ > 0 || unacked_audio_ > 0) SendAckLocked();
}

// The ack holds running totals, not differences, so each one also covers those before it. Acks
// bypass SendCounted and are not part of sent_.
void ResumingLink::SendAckLocked() {
  if (transport_) transport_->SendText(EncodeAck(received_));
  unacked_texts_ = 0;
  unacked_audio_ = 0;
}

// A position may repeat the last one but not fall below it or pass sent_. On false nothing has
// changed.
bool ResumingLink::AcknowledgedLocked(const StreamPosition& position) {
  if (position.text < acknowledged_.text || position.audio < acknowledged_.audio ||
      position.text > sent_.text || position.audio > sent_.audio) {
    return false;
  }
  // Forget what the service has, in order; a binary message may be had in part.
  while (!kept_.empty()) {
    // Example: kept_ holds a 10-byte text, 3200 bytes of audio and a second text, and the position
    // goes from 0/0 to 1/1000. The first text is dropped; the audio has left 3200 and due 1000, so
    // skip becomes 1000 and the loop stops with kept_bytes_ down by 1010. At 2/3200 left and due
    // are both 2200, so the audio goes, then the second text.
    Kept& front = kept_.front();
    if (!front.binary) {
      if (acknowledged_.text >= position.text) break;
      ++acknowledged_.text;
      kept_bytes_ -= front.text->size();
      kept_.pop_front();
      continue;
    }
    const uint64_t left = front.bytes->size() - front.skip;
    const uint64_t due = position.audio - acknowledged_.audio;
    if (due == 0) break;
    if (due < left) {
      front.skip += static_cast<size_t>(due);
      acknowledged_.audio += due;
      kept_bytes_ -= static_cast<size_t>(due);
      break;
    }
    acknowledged_.audio += left;
    kept_bytes_ -= static_cast<size_t>(left);
    kept_.pop_front();
  }
  return true;
}

// Runs under mu_. sent_ and kept_ stay as they are: the messages were counted when first accepted
// and remain kept until acknowledged, so a further loss can repeat them. Audio of 3200 bytes with
// skip 1000 goes out as its last 2200.
void ResumingLink::Resend() {
  for (const Kept& kept : kept_) {
    if (!kept.binary) {
      transport_->SendText(kept.text);
    } else if (kept.skip == 0) {
      transport_->SendBinary(kept.bytes);
    } else {
      // The service has the head of this one: only the rest goes again.
      transport_->SendBinary(std::make_shared<const std::vector<uint8_t>>(
          kept.bytes->begin() + static_cast<std::ptrdiff_t>(kept.skip), kept.bytes->end()));
    }
  }
}

// ---- reconnecting -------------------------------------------------------------

bool ResumingLink::ScheduleRetryLocked(const std::string& failure, TransportError* end) {
  logger_->Warn("reconnect attempt " + std::to_string(attempt_) + " failed: " + failure);
  if (closing_) {
    phase_ = Phase::kClosed;
    *end = {TransportFailure::kClosedByUs, 0, "closed while resuming", "", {}};
    return false;
  }
  // StartAttempt has raised attempt_ to at least 1. The ceiling is kRetryFirstDelay times 1, 2, 4
  // for attempts 1, 2, 3, up to kRetryMaxDelay; stopping at 16 doublings keeps the shift in range
  // however many attempts there are.
  const int doublings = static_cast<int>(std::min<uint64_t>(attempt_ - 1, 16));
  const std::chrono::milliseconds ceiling =
      std::min<std::chrono::milliseconds>(kRetryMaxDelay, kRetryFirstDelay * (int64_t{1} << doublings));
  // Spreads out links that lost their connections together: a ceiling of 4000 ms and a factor of
  // 0.75 give 3000 ms.
  const double factor = std::uniform_real_distribution<double>(0.5, 1.0)(random_);
  const auto delay = std::chrono::milliseconds(static_cast<int64_t>(ceiling.count() * factor));
  // A retry due at or after the window's end would come too late, so the link ends now instead of
  // after an idle wait.
  if (Clock::now() + delay >= window_end_) {
    phase_ = Phase::kClosed;
    *end = {TransportFailure::kNotResumed, 0,
            "no connection within the resume window (" + std::to_string(attempt_) +
                " attempt(s))",
            "", {}};
    return false;
  }
  phase_ = Phase::kWaiting;
  ArmTimer(TimerKind::kRetry, Clock::now() + delay, [](ResumingLink& link) {
    link.StartAttempt();
  });
  return true;
}

// Called by OnClosed for the first attempt and by the retry timer for later ones. The transport is
// made without mu_, so the state is checked again afterwards: a Close or Shutdown in between drops
// the attempt.
void ResumingLink::StartAttempt() {
  TransportConfig config = config_.transport;
  config.subprotocol = kResumeSubprotocol;
  config.resume = true;
  {
    zorvik::MutexLock lock(&mu_);
    config.cookie = cookies_.HeaderFor(config.url.HostHeader());
  }
  std::shared_ptr<Transport> transport = MakeWebSocketTransport(net_, std::move(config), this);
  bool gave_up = false;
  {
    zorvik::MutexLock lock(&mu_);
    if (shut_down_ || closing_ || phase_ != Phase::kWaiting) return;
    const Clock::time_point now = Clock::now();
    if (now >= window_end_) {
      phase_ = Phase::kClosed;
      gave_up = true;
    } else {
      ++attempt_;
      // The window can cut an attempt short: with a connect_timeout of 10 s and 4 s of window
      // left, the deadline is 4 s away.
      const Clock::time_point deadline = std::min(now + config_.connect_timeout, window_end_);
      phase_ = Phase::kReconnecting;
      transport_ = std::move(transport);
      transport_->Open(deadline);
      logger_->Info("reconnecting (attempt " + std::to_string(attempt_) + ")");
      // The open has its own deadline; this one bounds the wait for `resumed`.
      ArmTimer(TimerKind::kRetry, deadline, [attempt = attempt_](ResumingLink& link) {
        link.OnAttemptDeadline(attempt);
      });
    }
  }
  if (gave_up) {
    NotifyClosed({TransportFailure::kNotResumed, 0, "the resume window passed", "", {}});
  }
}

// Acts only when the connection has opened but `resumed` has not come. The attempt number keeps an
// alarm that was already queued from closing the connection of a later attempt.
void ResumingLink::OnAttemptDeadline(uint64_t attempt) {
  zorvik::MutexLock lock(&mu_);
  if (shut_down_ || attempt != attempt_ || phase_ != Phase::kResuming || !transport_) return;
  // Its OnClosed counts as the failed attempt.
  transport_->Close(kCloseNormal, kAbandonLimit);
}

// listener_mu_ is held during the call, which is what makes Shutdown wait for it. Call this
// without mu_.
void ResumingLink::NotifyClosed(const TransportError& why) {
  zorvik::MutexLock lock(&listener_mu_);
  if (listener_ != nullptr) listener_->OnLinkClosed(why);
}

// Only reports: phase_ and the connection stay as they are, so what follows is up to the listener.
void ResumingLink::NotifyBroken(const std::string& why) {
  zorvik::MutexLock lock(&listener_mu_);
  if (listener_ != nullptr) listener_->OnLinkBroken(why);
}

}  // namespace convsdk
