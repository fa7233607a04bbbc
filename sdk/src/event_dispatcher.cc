// Hands one conversation's events to its callbacks on the delivery pool's
// threads: in order, one at a time, through a bounded queue.
#include "event_dispatcher.h"

#include <utility>
#include <vector>

namespace convsdk {

EventDispatcher::EventDispatcher(ConversationCallbackMethod callback,
                                 EventTrackCallbackMethod log_callback, void* user_data,
                                 const Limits& limits)
    : callback_(callback), log_callback_(log_callback), user_data_(user_data), limits_(limits) {}

EventDispatcher::~EventDispatcher() { Stop(); }

bool EventDispatcher::Start() {
  pool_ = DeliveryPool::Acquire();
  return pool_ != nullptr;
}

void EventDispatcher::ScheduleLocked() {
  if (scheduled_ || pool_ == nullptr) return;
  scheduled_ = true;
  pool_->Schedule(this);
}

bool EventDispatcher::FullLocked() const {
  return events_ >= limits_.max_events || bytes_ >= limits_.max_bytes;
}

bool EventDispatcher::Push(std::unique_ptr<ConvEventImpl> event) {
  zorvik::MutexLock lock(&mu_);
  if (stopping_) return true;
  events_ += 1;
  bytes_ += event->Weight();
  if (events_ > high_water_) high_water_ = events_;
  Item item;
  item.kind = Item::kEvent;
  item.event = std::move(event);
  queue_.push_back(std::move(item));
  ScheduleLocked();
  if (FullLocked()) {
    paused_ = true;
    return false;
  }
  return true;
}

size_t EventDispatcher::DropQueuedAnswerAudio() {
  std::deque<Item> kept;
  std::vector<Item> dropped;
  {
    zorvik::MutexLock lock(&mu_);
    // From the newest back to the answer's output_started.
    size_t first = 0;
    for (size_t i = queue_.size(); i-- > 0;) {
      const Item& item = queue_[i];
      if (item.kind == Item::kEvent &&
          item.event->GetMsgType() == ConvEvent::kDataOutputStarted) {
        first = i + 1;
        break;
      }
    }
    for (size_t i = 0; i < queue_.size(); ++i) {
      Item& item = queue_[i];
      if (i >= first && item.kind == Item::kEvent &&
          item.event->GetMsgType() == ConvEvent::kBinary) {
        events_ -= 1;
        bytes_ -= item.event->Weight();
        dropped.push_back(std::move(item));
      } else {
        kept.push_back(std::move(item));
      }
    }
    queue_.swap(kept);
    // A paused producer is resumed by the delivery thread at its next item,
    // which the caller is about to push.
  }
  return dropped.size();  // released outside the lock
}

void EventDispatcher::PushMarker(Marker marker) {
  zorvik::MutexLock lock(&mu_);
  if (stopping_) return;
  Item item;
  item.kind = Item::kMarker;
  item.marker = std::move(marker);
  queue_.push_back(std::move(item));
  ScheduleLocked();
}

void EventDispatcher::PushLog(ConvLogLevel level, std::string line) {
  if (log_callback_ == nullptr) return;
  zorvik::MutexLock lock(&mu_);
  if (stopping_) return;
  // A slow log callback must not let log lines hold memory without bound:
  // they are bounded in number and in text. Say how many went missing once
  // there is room again.
  if (log_lines_ >= limits_.max_log_lines || log_bytes_ + line.size() > limits_.max_log_bytes) {
    ++dropped_log_lines_;
    return;
  }
  if (dropped_log_lines_ > 0) {
    Item note;
    note.kind = Item::kLog;
    note.level = kConvLogLevelWarning;
    note.line = "convsdk: " + std::to_string(dropped_log_lines_) + " log lines dropped";
    log_bytes_ += note.line.size();
    queue_.push_back(std::move(note));
    ++log_lines_;
    dropped_log_lines_ = 0;
  }
  Item item;
  item.kind = Item::kLog;
  item.level = level;
  item.line = std::move(line);
  log_bytes_ += item.line.size();
  queue_.push_back(std::move(item));
  ++log_lines_;
  ScheduleLocked();
}

bool EventDispatcher::RunSome() {
  for (int handled = 0;; ++handled) {
    Item item;
    bool resume = false;
    {
      zorvik::MutexLock lock(&mu_);
      if (stopping_ || queue_.empty()) {
        scheduled_ = false;
        return false;
      }
      if (handled == kBatch) return true;  // the others' turn; this queue goes back in line
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.kind == Item::kEvent) {
        events_ -= 1;
        bytes_ -= item.event->Weight();
      } else if (item.kind == Item::kLog) {
        log_lines_ -= 1;
        log_bytes_ -= item.line.size();
      }
      if (paused_ && events_ <= limits_.resume_events && bytes_ <= limits_.resume_bytes) {
        paused_ = false;
        resume = true;
      }
    }
    if (resume && resume_handler_) resume_handler_();
    Handle(&item);
  }
}

void EventDispatcher::Handle(Item* item) {
  // The callbacks are the application's; nothing they throw may end this thread.
  try {
    switch (item->kind) {
      case Item::kEvent:
        callback_(item->event.get(), user_data_);
        break;
      case Item::kMarker:
        item->marker();
        break;
      case Item::kLog:
        if (log_callback_ != nullptr) log_callback_(item->level, item->line.c_str(), user_data_);
        break;
    }
  } catch (...) {
  }
}

void EventDispatcher::Stop() {
  std::deque<Item> dropped;
  {
    zorvik::MutexLock lock(&mu_);
    stopping_ = true;
    dropped.swap(queue_);
    events_ = bytes_ = log_lines_ = log_bytes_ = 0;
  }
  // From its own callback (a misuse the callers refuse) it cannot wait for
  // itself; the running batch ends at its next item.
  if (pool_ != nullptr && !OnDeliveryThread()) pool_->Forget(this);
  // `dropped` goes here, outside the lock: its markers may own things whose
  // release takes other locks.
}

bool EventDispatcher::Stopping() const {
  zorvik::MutexLock lock(&mu_);
  return stopping_;
}

size_t EventDispatcher::HighWater() const {
  zorvik::MutexLock lock(&mu_);
  return high_water_;
}

}  // namespace convsdk
