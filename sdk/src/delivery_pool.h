// The process-wide delivery threads: a few threads that run the event
// queues of every conversation, so that a thousand conversations do not
// need a thousand threads, each woken for every event.
#ifndef CONVSDK_SRC_DELIVERY_POOL_H_
#define CONVSDK_SRC_DELIVERY_POOL_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "zorvik/mutex.h"

namespace convsdk {

// One queue the pool runs: RunSome is called on a pool thread, never on two
// at once for the same queue, and returns whether items are left.
class DeliveryQueue {
 public:
  virtual ~DeliveryQueue() = default;
  virtual bool RunSome() = 0;
};

// A queue with work is scheduled once (Schedule) and is run by one thread
// at a time, a batch at a time, taking turns with the others. While every
// thread is held in a callback for longer than kBlockedAfter and queues are
// waiting, the pool adds a thread (up to kMaxThreads); a thread beyond the
// kBaseThreads that finds nothing to do for kIdleEnd ends. The thread that
// watches for held callbacks starts the first time a queue has to wait for
// a thread: a device with one conversation never has one.
class DeliveryPool {
 public:
  static constexpr size_t kBaseThreads = 1;
  static constexpr size_t kMaxThreads = 64;
  static constexpr std::chrono::milliseconds kBlockedAfter{2};
  static constexpr std::chrono::seconds kIdleEnd{5};

  // The running pool, started on first use; null when no thread can be
  // started. The last holder's release stops and joins the threads; it must
  // not happen on a pool thread.
  static std::shared_ptr<DeliveryPool> Acquire();

  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Puts `queue` in line to be run; the caller makes sure a queue is
  // scheduled at most once until its RunSome says it is empty.
  void Schedule(DeliveryQueue* queue) EXCLUDES(mu_);

  // Takes `queue` out of line and waits until no thread runs it; after
  // this, the pool never touches it again. Not from a thread running it.
  void Forget(DeliveryQueue* queue) EXCLUDES(mu_);

  // The queue the calling thread runs now, or null.
  static const DeliveryQueue* Current();

  size_t ThreadCount() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;

  struct Worker {
    std::thread thread;
    DeliveryQueue* running = nullptr;  // guarded by mu_
    Clock::time_point since;           // when it took `running`
    bool extra = false;
    bool ended = false;
  };

  DeliveryPool() = default;
  bool StartWorker(bool extra) REQUIRES(mu_);
  void StartSupervisorLocked() REQUIRES(mu_);
  void WorkerLoop(Worker* self) EXCLUDES(mu_);
  void SupervisorLoop() EXCLUDES(mu_);
  // When the running callbacks will all have been held for kBlockedAfter,
  // unless a thread takes a queue before; max() when a thread is free.
  Clock::time_point AllBlockedAtLocked() const REQUIRES(mu_);
  void JoinEndedLocked(std::vector<std::thread>* to_join) REQUIRES(mu_);

  mutable zorvik::Mutex mu_;
  zorvik::CondVar work_cv_{&mu_};        // a queue is ready, or stop
  zorvik::CondVar done_cv_{&mu_};        // a thread let go of a queue
  zorvik::CondVar supervisor_cv_{&mu_};  // every thread is busy
  std::deque<DeliveryQueue*> ready_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t forgetting_ GUARDED_BY(mu_) = 0;  // threads waiting in Forget
  bool supervisor_waiting_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread supervisor_ GUARDED_BY(mu_);
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_DELIVERY_POOL_H_
