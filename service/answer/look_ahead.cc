// Looking at new pictures ahead of the question; see look_ahead.h.
#include "answer/look_ahead.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "answer/frame_looks.h"
#include "zorvik/mutex.h"

namespace zorvik {

// Looks at new pictures on the executor's threads, with one State holding the free places, the
// line of lanes and the mutex that also guards the lanes' fields. Offer puts a picture in its lane
// and the lane in line; TakeJobs turns lanes into jobs while places are free, and Run hands them
// on with the mutex released. A finished job gives back its place and takes the next jobs itself,
// so the line needs no thread of its own. Jobs own the State and their lane, so both last until
// the look ends.
struct LookAhead::State {
  // A maximum of 0 is raised to 1; with no places at all, no lane would ever leave the queue.
  State(size_t max, Executor run, perception::Looker* l)
      : max_running(std::max<size_t>(1, max)), executor(std::move(run)), looker(l) {}

  // Takes the next lanes in line while places are free; the caller runs the
  // jobs once the lock is released.
  std::vector<std::function<void()>> TakeJobs(const std::shared_ptr<State>& self)
      REQUIRES(mu);
  void Enqueue(const std::shared_ptr<Lane>& lane) REQUIRES(mu);
  void Run(std::vector<std::function<void()>> jobs) {
    for (auto& job : jobs) executor(std::move(job));
  }

  const size_t max_running;
  const Executor executor;
  perception::Looker* const looker;
  Mutex mu;
  size_t running GUARDED_BY(mu) = 0;
  // Lanes with a picture waiting and no look running, first come first.
  std::deque<std::shared_ptr<Lane>> queue GUARDED_BY(mu);
};

void LookAhead::State::Enqueue(const std::shared_ptr<Lane>& lane) {
  // A lane stands in line at most once, and not while its own look runs; the end of that look
  // enqueues it again if a picture is waiting. This keeps a session to one look at a time.
  if (lane->queued_ || lane->closed_ || lane->running_picture_ != 0 ||
      lane->waiting_picture_ == 0) {
    return;
  }
  lane->queued_ = true;
  queue.push_back(lane);
}

std::vector<std::function<void()>> LookAhead::State::TakeJobs(
    const std::shared_ptr<State>& self) {
  std::vector<std::function<void()>> jobs;
  while (running < max_running && !queue.empty()) {
    std::shared_ptr<Lane> lane = std::move(queue.front());
    queue.pop_front();
    lane->queued_ = false;
    if (lane->closed_ || lane->waiting_picture_ == 0) continue;
    const uint64_t picture = lane->waiting_picture_;
    std::shared_ptr<const std::string> jpeg = std::move(lane->waiting_jpeg_);
    // Moving the number from waiting to running under one lock keeps the lane out of the queue
    // until the job ends, and lets Begun report the picture even before the executor starts the
    // job.
    lane->waiting_picture_ = 0;
    lane->running_picture_ = picture;
    ++running;
    jobs.push_back([self, lane, picture, jpeg = std::move(jpeg)] {
      LookedPicture result;
      result.picture = picture;
      result.jpeg = jpeg;
      try {
        result.status =
            RecentFrameLooks().Look(jpeg, kLookEverything, self->looker, &result.seen);
      } catch (const std::exception& e) {
        // The answer thread goes on, and so does this session's next look.
        result.status = Status::Internal(e.what());
      }
      result.done = std::chrono::steady_clock::now();
      bool deliver = false;
      {
        MutexLock lock(&self->mu);
        deliver = !lane->closed_;
      }
      // Outside the lock: the sink hands the result on to the session, which
      // may offer its next picture at once.
      if (deliver) lane->sink_(std::move(result));
      std::vector<std::function<void()>> next;
      {
        // The place is given back only after the sink returned. A picture offered from within the
        // sink therefore finds the look still marked as running and just waits in the lane, until
        // Enqueue below puts it in line.
        MutexLock lock(&self->mu);
        // Both fields change under one lock so that Begun does not fall back: picture 7 is
        // reported while running and still reported once delivered.
        lane->running_picture_ = 0;
        lane->delivered_picture_ = picture;
        --self->running;
        self->Enqueue(lane);  // a newer picture came meanwhile
        next = self->TakeJobs(self);
      }
      self->Run(std::move(next));
    });
  }
  return jobs;
}

LookAhead::LookAhead(size_t max_running, Executor executor, perception::Looker* looker)
    : state_(std::make_shared<State>(max_running, std::move(executor), looker)) {}

LookAhead::~LookAhead() {
  // The queue owns lanes and each lane owns the State, so emptying the queue breaks that ownership
  // cycle. Looks already running go on to their end.
  MutexLock lock(&state_->mu);
  for (const std::shared_ptr<Lane>& lane : state_->queue) lane->queued_ = false;
  state_->queue.clear();
}

std::shared_ptr<LookAhead::Lane> LookAhead::OpenLane(Sink sink) {
  // Lane's constructor is private, which make_shared could not reach, hence the plain `new`.
  return std::shared_ptr<Lane>(new Lane(state_, std::move(sink)));
}

size_t LookAhead::running() const {
  MutexLock lock(&state_->mu);
  return state_->running;
}

size_t LookAhead::waiting() const {
  MutexLock lock(&state_->mu);
  return state_->queue.size();
}

LookAhead::Lane::Lane(std::shared_ptr<State> state, Sink sink)
    : state_(std::move(state)), sink_(std::move(sink)) {}

LookAhead::Lane::~Lane() = default;

// If 5 is running when 6 and then 7 arrive, 7 overwrites 6, which is never looked at ahead. A lane
// already in line keeps its place when its picture is replaced. Number 0 is refused because it
// stands for "none" in the fields.
void LookAhead::Lane::Offer(uint64_t picture, std::shared_ptr<const std::string> jpeg)
    NO_THREAD_SAFETY_ANALYSIS {
  if (picture == 0 || !jpeg) return;
  std::vector<std::function<void()>> jobs;
  {
    MutexLock lock(&state_->mu);
    if (closed_) return;
    waiting_picture_ = picture;
    waiting_jpeg_ = std::move(jpeg);
    state_->Enqueue(shared_from_this());
    jobs = state_->TakeJobs(state_);
  }
  state_->Run(std::move(jobs));
}

uint64_t LookAhead::Lane::Begun() const NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&state_->mu);
  return std::max(running_picture_, delivered_picture_);
}

void LookAhead::Lane::Withdraw() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&state_->mu);
  DropWaiting();
}

void LookAhead::Lane::Close() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&state_->mu);
  closed_ = true;
  DropWaiting();
}

// A running look is left alone: after Withdraw its result still reaches the sink. The queue is
// searched only when the lane is in it, and `queued_` is cleared with the removal so that a later
// Offer can line up again.
void LookAhead::Lane::DropWaiting() NO_THREAD_SAFETY_ANALYSIS {
  waiting_picture_ = 0;
  waiting_jpeg_.reset();
  if (!queued_) return;
  auto& queue = state_->queue;
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [this](const std::shared_ptr<Lane>& l) { return l.get() == this; }),
              queue.end());
  queued_ = false;
}

}  // namespace zorvik
