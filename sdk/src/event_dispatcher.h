// Hands one conversation's events to its callbacks on the delivery pool's
// threads: in order, one at a time, through a bounded queue.
#ifndef CONVSDK_SRC_EVENT_DISPATCHER_H_
#define CONVSDK_SRC_EVENT_DISPATCHER_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "conv_event.h"
#include "conv_event_impl.h"
#include "delivery_pool.h"
#include "zorvik/mutex.h"

namespace convsdk {

// Push* may be called from any thread. Events, markers and log lines are
// handled in the order they were pushed. The queue bound is the producer's
// business: Push says when the queue is full, and the resume handler says
// when it has room again, so that the network side stops reading the socket
// in between instead of the queue growing.
class EventDispatcher : private DeliveryQueue {
 public:
  struct Limits {
    size_t max_events = 256;          // full at this many events...
    size_t max_bytes = 4 << 20;       // ...or this many bytes
    size_t resume_events = 64;        // room again at this many...
    size_t resume_bytes = 1 << 20;    // ...and this many bytes
    size_t max_log_lines = 1024;      // log lines beyond this...
    size_t max_log_bytes = 1 << 20;   // ...or beyond this much text are dropped
  };

  // Runs on a delivery thread after every item pushed before it.
  using Marker = std::function<void()>;

  EventDispatcher(ConversationCallbackMethod callback, EventTrackCallbackMethod log_callback,
                  void* user_data, const Limits& limits);
  ~EventDispatcher() override;  // Stop()

  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Called on a delivery thread when a full queue has room again; set
  // before Start.
  void SetResumeHandler(std::function<void()> handler) { resume_handler_ = std::move(handler); }

  // False when the delivery pool cannot be started.
  bool Start();

  // Queues an event; false when the queue is full from now on (the event is
  // taken all the same). Events pushed after Stop are dropped.
  bool Push(std::unique_ptr<ConvEventImpl> event) EXCLUDES(mu_);

  // Removes the answer audio (kBinary events) still queued after the last
  // queued kDataOutputStarted (or all of it, when none is queued); every
  // other item stays, in order. Returns how many were removed.
  size_t DropQueuedAnswerAudio() EXCLUDES(mu_);

  // Queues a marker; never counts toward the bound. Dropped after Stop.
  void PushMarker(Marker marker) EXCLUDES(mu_);

  // Queues a log line for the log callback (if there is one). While the
  // queue holds max_log_lines lines or max_log_bytes of text, lines are
  // dropped; the next line that fits comes after one that says how many.
  void PushLog(ConvLogLevel level, std::string line) EXCLUDES(mu_);

  // True on the thread that runs this queue's callbacks now.
  bool OnDeliveryThread() const { return DeliveryPool::Current() == this; }

  // Drops what is queued and waits for a callback in progress; no callback
  // runs after it returns. Not from this queue's own callbacks.
  void Stop() EXCLUDES(mu_);

  // True once Stop has begun.
  bool Stopping() const EXCLUDES(mu_);

  // The most events ever waiting at once.
  size_t HighWater() const EXCLUDES(mu_);

 private:
  struct Item {
    enum Kind { kEvent, kMarker, kLog } kind = kEvent;
    std::unique_ptr<ConvEventImpl> event;
    Marker marker;
    ConvLogLevel level = kConvLogLevelInfo;
    std::string line;
  };

  // Up to kBatch items, on a pool thread; true when more are waiting.
  bool RunSome() override EXCLUDES(mu_);
  void Handle(Item* item);
  // Puts the queue in the pool's line unless it is there or running.
  void ScheduleLocked() REQUIRES(mu_);

  static constexpr int kBatch = 16;
  bool FullLocked() const REQUIRES(mu_);

  const ConversationCallbackMethod callback_;
  const EventTrackCallbackMethod log_callback_;
  void* const user_data_;
  const Limits limits_;
  std::function<void()> resume_handler_;

  mutable zorvik::Mutex mu_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t events_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t log_lines_ GUARDED_BY(mu_) = 0;
  size_t log_bytes_ GUARDED_BY(mu_) = 0;
  size_t dropped_log_lines_ GUARDED_BY(mu_) = 0;
  size_t high_water_ GUARDED_BY(mu_) = 0;
  bool paused_ GUARDED_BY(mu_) = false;  // Push said full; a resume is owed
  bool stopping_ GUARDED_BY(mu_) = false;
  bool scheduled_ GUARDED_BY(mu_) = false;  // in the pool's line, or running

  std::shared_ptr<DeliveryPool> pool_;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_EVENT_DISPATCHER_H_
