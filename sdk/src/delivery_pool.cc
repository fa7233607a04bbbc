// The process-wide delivery threads: a few threads that run the event
// queues of every conversation, so that a thousand conversations do not
// need a thousand threads, each woken for every event.
#include "delivery_pool.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

namespace convsdk {

namespace {

std::mutex g_pool_mutex;
std::weak_ptr<DeliveryPool>* g_pool = nullptr;  // never freed: outlives exit

thread_local const DeliveryQueue* t_current = nullptr;

}  // namespace

constexpr size_t DeliveryPool::kBaseThreads;
constexpr size_t DeliveryPool::kMaxThreads;
constexpr std::chrono::milliseconds DeliveryPool::kBlockedAfter;
constexpr std::chrono::seconds DeliveryPool::kIdleEnd;

std::shared_ptr<DeliveryPool> DeliveryPool::Acquire() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (g_pool == nullptr) g_pool = new std::weak_ptr<DeliveryPool>();
  std::shared_ptr<DeliveryPool> pool = g_pool->lock();
  if (pool) return pool;
  pool.reset(new DeliveryPool());
  {
    zorvik::MutexLock pool_lock(&pool->mu_);
    for (size_t i = 0; i < kBaseThreads; ++i) {
      if (!pool->StartWorker(false)) return nullptr;  // the destructor joins those started
    }
  }
  *g_pool = pool;
  return pool;
}

DeliveryPool::~DeliveryPool() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    zorvik::MutexLock lock(&mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    supervisor_cv_.SignalAll();
  }
  std::thread supervisor;
  {
    zorvik::MutexLock lock(&mu_);
    supervisor.swap(supervisor_);
  }
  if (supervisor.joinable()) supervisor.join();
  {
    zorvik::MutexLock lock(&mu_);
    workers.swap(workers_);
  }
  for (const std::unique_ptr<Worker>& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

bool DeliveryPool::StartWorker(bool extra) {
  workers_.push_back(std::make_unique<Worker>());
  Worker* worker = workers_.back().get();
  worker->extra = extra;
  try {
    worker->thread = std::thread([this, worker] { WorkerLoop(worker); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void DeliveryPool::StartSupervisorLocked() {
  if (supervisor_.joinable()) return;
  try {
    supervisor_ = std::thread([this] { SupervisorLoop(); });
  } catch (const std::system_error&) {
    // No watcher: the threads there are still deliver everything, only a
    // held callback holds up the others longer. The next wait tries again.
  }
}

void DeliveryPool::Schedule(DeliveryQueue* queue) {
  bool wake_worker = false;
  bool wake_supervisor = false;
  {
    zorvik::MutexLock lock(&mu_);
    if (stopping_) return;
    ready_.push_back(queue);
    wake_worker = idle_ > 0;
    // Every thread is busy: the supervisor watches whether they are stuck.
    if (!wake_worker) StartSupervisorLocked();
    wake_supervisor = !wake_worker && supervisor_waiting_;
  }
  // Signalled once the lock is free, so that the woken thread does not
  // wake only to wait for the lock (a second sleep and switch per event).
  // A waiter that wakes for nothing finds the line empty and sleeps again.
  if (wake_worker) {
    work_cv_.Signal();
  } else if (wake_supervisor) {
    supervisor_cv_.Signal();
  }
}

void DeliveryPool::Forget(DeliveryQueue* queue) {
  zorvik::MutexLock lock(&mu_);
  for (;;) {
    ready_.erase(std::remove(ready_.begin(), ready_.end(), queue), ready_.end());
    const bool running =
        std::any_of(workers_.begin(), workers_.end(),
                    [queue](const std::unique_ptr<Worker>& w) { return w->running == queue; });
    if (!running) return;
    ++forgetting_;
    done_cv_.Wait();
    --forgetting_;
  }
}

const DeliveryQueue* DeliveryPool::Current() { return t_current; }

size_t DeliveryPool::ThreadCount() const {
  zorvik::MutexLock lock(&mu_);
  size_t count = 0;
  for (const std::unique_ptr<Worker>& worker : workers_) count += worker->ended ? 0 : 1;
  return count;
}

void DeliveryPool::WorkerLoop(Worker* self) {
  DeliveryQueue* queue = nullptr;  // the one run last
  bool more = false;
  for (;;) {
    {
      // One lock per batch: let go of the last queue and take the next.
      zorvik::MutexLock lock(&mu_);
      if (queue != nullptr) {
        self->running = nullptr;
        // To the back of the line: a busy conversation takes turns with
        // the others instead of holding a thread.
        if (more && !stopping_) ready_.push_back(queue);
        if (forgetting_ > 0) done_cv_.SignalAll();
        queue = nullptr;
      }
      while (!stopping_ && ready_.empty()) {
        ++idle_;
        bool woken = true;
        if (self->extra) {
          woken = work_cv_.WaitUntil(Clock::now() + kIdleEnd);
        } else {
          work_cv_.Wait();
        }
        --idle_;
        if (!woken && !stopping_ && ready_.empty()) {
          // An extra thread with nothing to do for a while ends; the
          // supervisor joins it.
          self->ended = true;
          supervisor_cv_.Signal();
          return;
        }
      }
      if (stopping_) return;
      queue = ready_.front();
      ready_.pop_front();
      self->running = queue;
      self->since = Clock::now();
    }
    t_current = queue;
    more = queue->RunSome();
    t_current = nullptr;
  }
}

DeliveryPool::Clock::time_point DeliveryPool::AllBlockedAtLocked() const {
  Clock::time_point latest = Clock::time_point::min();
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (worker->ended) continue;
    if (worker->running == nullptr) return Clock::time_point::max();
    latest = std::max(latest, worker->since);
  }
  return latest + kBlockedAfter;
}

void DeliveryPool::JoinEndedLocked(std::vector<std::thread>* to_join) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      to_join->push_back(std::move((*it)->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeliveryPool::SupervisorLoop() {
  for (;;) {
    std::vector<std::thread> ended;
    {
      zorvik::MutexLock lock(&mu_);
      if (stopping_) return;
      JoinEndedLocked(&ended);
      if (ended.empty()) {
        if (ready_.empty() || idle_ > 0) {
          // Nothing waits for a thread: sleep until something does.
          supervisor_waiting_ = true;
          supervisor_cv_.Wait();
          supervisor_waiting_ = false;
        } else {
          const Clock::time_point now = Clock::now();
          const Clock::time_point blocked_at = AllBlockedAtLocked();
          if (blocked_at <= now && workers_.size() < kMaxThreads) {
            // Every thread is held in a callback: one more keeps the other
            // conversations' events moving.
            StartWorker(true);
          } else {
            // Not before the youngest callback could count as held; a
            // thread between two queues takes the waiting one itself.
            supervisor_cv_.WaitUntil(blocked_at > now && blocked_at != Clock::time_point::max()
                                         ? blocked_at
                                         : now + kBlockedAfter);
          }
        }
      }
    }
    for (std::thread& thread : ended) thread.join();
  }
}

}  // namespace convsdk
