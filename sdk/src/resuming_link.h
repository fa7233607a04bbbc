// The conversation's link to the service across connections. In protocol
// version 2 it counts both streams, acknowledges what it received, keeps
// what the service has not acknowledged, and on a lost connection opens
// new ones until the session is resumed or its window is over. In version
// 1 it is the one connection and nothing more.
#ifndef CONVSDK_SRC_RESUMING_LINK_H_
#define CONVSDK_SRC_RESUMING_LINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "affinity_cookies.h"
#include "protocol_codec.h"
#include "transport.h"
#include "zorvik/mutex.h"

namespace convsdk {

class Logger;
class NetContext;

struct LinkConfig {
  TransportConfig transport;  // its subprotocol is the link's to set
  bool offer_resume = true;   // offer version 2
  std::chrono::milliseconds connect_timeout{10000};  // bounds each reconnect
};

// Uplink bytes (text and audio) the service has not acknowledged, queued
// while no connection is up included; a send beyond is refused.
constexpr size_t kMaxUnacknowledgedBytes = 1 << 20;
// When to acknowledge what arrived (each bound alone).
constexpr uint64_t kAckAfterAudioBytes = 32 * 1024;
constexpr uint64_t kAckAfterTexts = 8;
constexpr std::chrono::milliseconds kAckAtLatest{500};
// Waits between reconnect attempts: the first at once, then doubling from
// the first delay up to the cap, each times a random factor in [0.5, 1] so
// that many clients cut at once do not come back in step.
constexpr std::chrono::milliseconds kRetryFirstDelay{100};
// The cap keeps the wait after a path comes back under a second.
constexpr std::chrono::milliseconds kRetryMaxDelay{800};

// Called on the network thread, one call at a time, never after Shutdown
// returned. The calls must not block.
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  // Once, for the first connection: success (kNone) with the version in
  // force, or why it failed (nothing else follows a failure).
  virtual void OnLinkOpened(const TransportError& result, int version) = 0;
  // A message of the service's stream; returning false pauses reading.
  virtual bool OnLinkMessage(const ServiceMessage& message, std::string text) = 0;
  virtual bool OnLinkBinary(std::vector<uint8_t> data) = 0;
  // The service broke the protocol; the listener is expected to Close.
  virtual void OnLinkBroken(const std::string& why) = 0;
  // Version 2: the connection was lost and resuming began (the link keeps
  // taking sends meanwhile).
  virtual void OnLinkLost(const TransportError& why) = 0;
  // Version 2: the service took the session back on a new connection.
  virtual void OnLinkResumed() = 0;
  // Once, when the link is over: closed, lost (version 1), or not resumed
  // (kNotResumed).
  virtual void OnLinkClosed(const TransportError& why) = 0;
};

// Every function is thread-safe and returns at once, except Shutdown.
class ResumingLink final : public std::enable_shared_from_this<ResumingLink>,
                           private TransportListener {
 public:
  static std::shared_ptr<ResumingLink> Make(NetContext* net, LinkConfig config, Logger* logger,
                                            LinkListener* listener);
  ~ResumingLink() override;

  // Opens the first connection; OnLinkOpened follows.
  void Open(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // The `start` message: the one frame that is not counted.
  SendResult SendStart(std::string text) EXCLUDES(mu_);
  // Counted messages. kQueueFull: over the transport's queue or, in version
  // 2, over kMaxUnacknowledgedBytes; nothing was taken.
  SendResult SendText(std::string text) EXCLUDES(mu_);
  SendResult SendBinary(std::vector<uint8_t> data) EXCLUDES(mu_);
  void ResumeReading() EXCLUDES(mu_);
  // Closes the connection after what is queued; during a resume it stops
  // resuming. OnLinkClosed follows (kClosedByUs).
  void Close(int close_code, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Ends everything at once; no listener call runs or follows when it
  // returns. Never on the network thread.
  void Shutdown() EXCLUDES(mu_, listener_mu_);

  // Version 2, between a lost connection and the resume (or the end).
  bool Resuming() const EXCLUDES(mu_);
  // Uplink bytes kept for a resend (for tests and logs).
  size_t UnacknowledgedBytes() const EXCLUDES(mu_);

 private:
  enum class Phase {
    kIdle,
    kOpening,       // the first connection
    kOpen,          // a connection carries the session
    kWaiting,       // lost: before the next attempt
    kReconnecting,  // lost: a new connection is being opened
    kResuming,      // lost: `resume` sent, waiting for `resumed`
    kClosed,
  };

  // A counted uplink message kept until the service acknowledges it.
  struct Kept {
    bool binary = false;
    SharedText text;
    SharedBytes bytes;
    size_t skip = 0;  // leading bytes of `bytes` the service already has
  };

  struct Timers;  // Asio's, kept out of this header
  enum class TimerKind { kAck, kRetry };

  ResumingLink(NetContext* net, LinkConfig config, Logger* logger, LinkListener* listener);

  // TransportListener: the current connection's strand.
  void OnOpened(const TransportError& result) override EXCLUDES(mu_, listener_mu_);
  bool OnText(std::string text) override EXCLUDES(mu_, listener_mu_);
  bool OnBinary(std::vector<uint8_t> data) override EXCLUDES(mu_, listener_mu_);
  void OnClosed(const TransportError& why) override EXCLUDES(mu_, listener_mu_);

  bool InGapLocked() const REQUIRES(mu_);
  SendResult SendCounted(Kept message) EXCLUDES(mu_);
  // Validated: between the last acknowledgement and what was sent.
  bool AcknowledgedLocked(const StreamPosition& position) REQUIRES(mu_);
  void CountReceivedLocked(uint64_t texts, uint64_t audio) REQUIRES(mu_);
  void SendAckLocked() REQUIRES(mu_);
  void Resend() REQUIRES(mu_);
  // The attempt after `failure` of the last one, or the end of the window.
  // False when the link gave up (OnLinkClosed is owed, with `end`).
  bool ScheduleRetryLocked(const std::string& failure, TransportError* end) REQUIRES(mu_);
  // Arms that timer, from the link's strand, to call `fire` at `at`, unless
  // the wait is cancelled or the link is gone first.
  void ArmTimer(TimerKind kind, std::chrono::steady_clock::time_point at,
                std::function<void(ResumingLink&)> fire);
  void StartAttempt() EXCLUDES(mu_);
  void OnAttemptDeadline(uint64_t attempt) EXCLUDES(mu_, listener_mu_);
  void OnAckTimer() EXCLUDES(mu_);
  void NotifyClosed(const TransportError& why) EXCLUDES(mu_, listener_mu_);
  void NotifyBroken(const std::string& why) EXCLUDES(mu_, listener_mu_);

  NetContext* const net_;
  const LinkConfig config_;
  Logger* const logger_;
  std::unique_ptr<Timers> timers_;  // used on the link's strand only

  // Held while the listener runs, so that Shutdown can wait for it.
  zorvik::Mutex listener_mu_;  // before mu_ when both are held
  LinkListener* listener_ GUARDED_BY(listener_mu_);

  mutable zorvik::Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kIdle;
  std::shared_ptr<Transport> transport_ GUARDED_BY(mu_);
  int version_ GUARDED_BY(mu_) = 0;
  bool established_ GUARDED_BY(mu_) = false;    // version 2 `started` arrived
  bool session_ended_ GUARDED_BY(mu_) = false;  // `stopped` or `failed` arrived
  bool closing_ GUARDED_BY(mu_) = false;        // Close or Shutdown was called
  bool shut_down_ GUARDED_BY(mu_) = false;
  std::string token_ GUARDED_BY(mu_);           // a secret: never logged
  std::chrono::milliseconds window_ GUARDED_BY(mu_){0};
  // Set on an upgrade's answer (a balancer's tie to the node that holds the
  // session), sent back on resumes only.
  AffinityCookies cookies_ GUARDED_BY(mu_);

  // Downlink: what arrived, and what of it is not acknowledged yet.
  StreamPosition received_ GUARDED_BY(mu_);
  uint64_t unacked_texts_ GUARDED_BY(mu_) = 0;
  uint64_t unacked_audio_ GUARDED_BY(mu_) = 0;
  bool ack_timer_armed_ GUARDED_BY(mu_) = false;

  // Uplink: kept_ starts at the service's last acknowledgement and ends at
  // what was sent (or queued while no connection was up).
  std::deque<Kept> kept_ GUARDED_BY(mu_);
  StreamPosition acknowledged_ GUARDED_BY(mu_);
  StreamPosition sent_ GUARDED_BY(mu_);
  size_t kept_bytes_ GUARDED_BY(mu_) = 0;

  // Resuming.
  std::chrono::steady_clock::time_point window_end_ GUARDED_BY(mu_);
  uint64_t attempt_ GUARDED_BY(mu_) = 0;
  std::minstd_rand random_ GUARDED_BY(mu_);
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_RESUMING_LINK_H_
