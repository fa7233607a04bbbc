// The decoding threads and the sessions' lanes; see decoding_pool.h.
//
// One mutex guards every lane's queue and the list of lanes with work: the
// network threads only append to a queue under it. A lane is taken by one
// decoding thread at a time (`scheduled` stays set while it runs), so its
// decoder needs no lock of its own.
#include "perception/decoding_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/mutex.h"

namespace zorvik {
namespace perception {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Audio a thread decodes of one lane before it lets the next lane have a
// turn: one session catching up does not hold back the others.
constexpr size_t kQuantumSamples = kRecognizerSampleRate / 2;
constexpr int kMaxThreads = 256;

struct Item {
  enum class Kind { kBegin, kAudio, kEnd, kCancel };
  Kind kind = Kind::kAudio;
  uint64_t utterance = 0;
  std::vector<int16_t> samples;
  bool want_partial = false;
  SteadyClock::time_point queued{};
  SteadyClock::time_point begun{};  // when its utterance began
};

// The cores this process may run on (a container or taskset may give it
// fewer than the machine has).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// CPU time of the calling thread.
uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

int64_t MsSince(SteadyClock::time_point at, SteadyClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
}

}  // namespace

const char* UnheardName(Unheard why) {
  switch (why) {
    case Unheard::kBusy: return "busy";
    case Unheard::kBehind: return "behind";
    case Unheard::kFailed: return "failed";
    default: return "none";
  }
}

struct DecodingLane::State : std::enable_shared_from_this<DecodingLane::State> {
  std::shared_ptr<DecodingPool::Core> core;
  HeardSink sink;

  // Under core->mu.
  std::deque<Item> pending;
  size_t pending_samples = 0;
  bool scheduled = false;  // waiting for a thread or being decoded
  bool closed = false;

  // The session's side (its strand).
  uint64_t open_utterance = 0;
  SteadyClock::time_point begun{};
  bool open = false;
  bool given_up = false;

  // Queues an item of the open utterance; under core->mu.
  Item& Push(Item::Kind kind, SteadyClock::time_point now) {
    Item item;
    item.kind = kind;
    item.utterance = open_utterance;
    item.queued = now;
    item.begun = begun;
    pending.push_back(std::move(item));
    return pending.back();
  }
  // Ends the open utterance without a result: its audio still waiting is
  // not decoded. Under core->mu.
  void CancelOpen(SteadyClock::time_point now) {
    while (!pending.empty() && pending.back().utterance == open_utterance &&
           pending.back().kind == Item::Kind::kAudio) {
      pending_samples -= std::min(pending_samples, pending.back().samples.size());
      pending.pop_back();
    }
    Push(Item::Kind::kCancel, now);
  }

  // The decoding side: only the thread that has the lane scheduled.
  std::unique_ptr<Recognizer> recognizer;
  uint64_t utterance = 0;
  bool active = false;  // decoding `utterance`, not lost
  size_t decoded = 0;
  int64_t max_wait_ms = 0;
};

struct DecodingPool::Core {
  std::shared_ptr<RecognizerPool> recognizers;
  int max_wait_ms = 0;
  Mutex mu;
  CondVar work{&mu};
  std::deque<std::shared_ptr<DecodingLane::State>> ready GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool held GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;  // lanes being decoded
  std::vector<std::thread> threads;
  std::atomic<uint64_t> offered_samples{0};
  std::atomic<uint64_t> decoded_samples{0};
  std::atomic<uint64_t> decode_cpu_ns{0};

  void Schedule(const std::shared_ptr<DecodingLane::State>& lane) REQUIRES(mu) {
    if (lane->scheduled) return;
    lane->scheduled = true;
    ready.push_back(lane);
    work.Signal();
  }

  void Run();
  void Decode(DecodingLane::State* lane, std::deque<Item>* batch, std::vector<HeardUpdate>* out);
};

namespace {

void Lose(DecodingLane::State* lane, Unheard why, std::string detail,
          std::vector<HeardUpdate>* out) {
  HeardUpdate update;
  update.kind = HeardUpdate::Kind::kLost;
  update.utterance = lane->utterance;
  update.lost = why;
  update.detail = std::move(detail);
  update.max_wait_ms = lane->max_wait_ms;
  out->push_back(std::move(update));
  lane->active = false;
  lane->recognizer.reset();  // back to the pool at once
}

}  // namespace

void DecodingPool::Core::Decode(DecodingLane::State* lane, std::deque<Item>* batch,
                                std::vector<HeardUpdate>* out) {
  bool partial_due = false;
  auto send_partial = [&] {
    if (!partial_due || !lane->active) return;
    partial_due = false;
    HeardUpdate update;
    update.kind = HeardUpdate::Kind::kPartial;
    update.utterance = lane->utterance;
    update.partial = lane->recognizer->Partial();
    update.decoded_samples = lane->decoded;
    update.max_wait_ms = lane->max_wait_ms;
    out->push_back(std::move(update));
  };
  for (Item& item : *batch) {
    if (item.kind != Item::Kind::kAudio) send_partial();
    switch (item.kind) {
      case Item::Kind::kBegin: {
        lane->recognizer.reset();
        lane->utterance = item.utterance;
        lane->active = false;
        lane->decoded = 0;
        lane->max_wait_ms = MsSince(item.queued, SteadyClock::now());
        // A start this late means the threads are behind: its audio would
        // be later still, and decoding part of it only takes time from the
        // utterances they can finish.
        if (lane->max_wait_ms > max_wait_ms / 2) {
          Lose(lane, Unheard::kBehind,
               "its start waited " + std::to_string(lane->max_wait_ms) + " ms for a decoder", out);
          break;
        }
        std::unique_ptr<Recognizer> recognizer = recognizers->Acquire();
        if (!recognizer) {
          Lose(lane, Unheard::kBusy, "no decoder free within the decoders' memory bound", out);
          break;
        }
        Status status = recognizer->Start();
        if (!status.ok()) {
          Lose(lane, Unheard::kFailed, status.message(), out);
          break;
        }
        lane->recognizer = std::move(recognizer);
        lane->active = true;
        break;
      }
      case Item::Kind::kAudio: {
        if (item.utterance != lane->utterance || !lane->active) break;
        const int64_t waited = MsSince(item.queued, SteadyClock::now());
        lane->max_wait_ms = std::max(lane->max_wait_ms, waited);
        if (waited > max_wait_ms) {
          Lose(lane, Unheard::kBehind,
               "its audio waited " + std::to_string(waited) + " ms for a decoder", out);
          break;
        }
        Status status = lane->recognizer->Feed(item.samples.data(), item.samples.size());
        if (!status.ok()) {
          Lose(lane, Unheard::kFailed, status.message(), out);
          break;
        }
        lane->decoded += item.samples.size();
        decoded_samples.fetch_add(item.samples.size(), std::memory_order_relaxed);
        partial_due = partial_due || item.want_partial;
        break;
      }
      case Item::Kind::kEnd: {
        if (item.utterance != lane->utterance || !lane->active) break;
        HeardUpdate update;
        update.kind = HeardUpdate::Kind::kFinal;
        update.utterance = lane->utterance;
        lane->max_wait_ms =
            std::max(lane->max_wait_ms, MsSince(item.queued, SteadyClock::now()));
        update.max_wait_ms = lane->max_wait_ms;
        Status status = lane->recognizer->Finish(&update.result);
        if (!status.ok()) {
          Lose(lane, Unheard::kFailed, status.message(), out);
          break;
        }
        out->push_back(std::move(update));
        lane->active = false;
        lane->recognizer.reset();
        break;
      }
      case Item::Kind::kCancel:
        if (item.utterance == lane->utterance) {
          lane->active = false;
          lane->recognizer.reset();
        }
        break;
    }
  }
  send_partial();
}

void DecodingPool::Core::Run() {
  for (;;) {
    std::shared_ptr<DecodingLane::State> lane;
    std::deque<Item> batch;
    bool closed = false;
    {
      MutexLock lock(&mu);
      while ((ready.empty() || held) && !stopping) work.Wait();
      if (stopping) return;
      // The oldest utterance first: when the threads cannot keep up, the
      // utterances begun first are heard and the later ones go "behind",
      // rather than every one of them a little late.
      // A closed lane only gives its decoder back: at once.
      auto rank = [](const std::shared_ptr<DecodingLane::State>& l) {
        return l->closed || l->pending.empty() ? SteadyClock::time_point::min()
                                               : l->pending.front().begun;
      };
      auto next = ready.begin();
      for (auto it = std::next(ready.begin()); it != ready.end(); ++it) {
        if (rank(*it) < rank(*next)) next = it;
      }
      lane = std::move(*next);
      ready.erase(next);
      ++running;
      closed = lane->closed;
      size_t taken = 0;
      while (!closed && !lane->pending.empty() && (taken < kQuantumSamples || batch.empty())) {
        taken += lane->pending.front().samples.size();
        batch.push_back(std::move(lane->pending.front()));
        lane->pending.pop_front();
      }
      lane->pending_samples -= std::min(lane->pending_samples, taken);
    }
    std::vector<HeardUpdate> updates;
    if (!closed) {
      const uint64_t cpu_before = ThreadCpuNs();
      Decode(lane.get(), &batch, &updates);
      decode_cpu_ns.fetch_add(ThreadCpuNs() - cpu_before, std::memory_order_relaxed);
    }
    for (HeardUpdate& update : updates) lane->sink(std::move(update));
    {
      MutexLock lock(&mu);
      --running;
      closed = lane->closed;
      if (!closed && !lane->pending.empty()) {
        ready.push_back(lane);  // still scheduled
      } else {
        lane->scheduled = false;
      }
    }
    // A closed lane is never scheduled again: its decoder is this thread's
    // to give back.
    if (closed) lane->recognizer.reset();
  }
}

DecodingLane::DecodingLane(std::shared_ptr<State> state) : state_(std::move(state)) {}

DecodingLane::~DecodingLane() {
  DecodingPool::Core& core = *state_->core;
  MutexLock lock(&core.mu);
  state_->closed = true;
  state_->pending.clear();
  state_->pending_samples = 0;
  // A thread that has the lane gives its decoder back; otherwise one is
  // asked to (giving it back may end an utterance: not on this thread).
  if (!state_->scheduled && state_->recognizer) {
    if (core.stopping) {
      state_->recognizer.reset();
    } else {
      core.Schedule(state_);
    }
  }
}

void DecodingLane::Begin(uint64_t id) {
  State& s = *state_;
  MutexLock lock(&s.core->mu);
  if (s.closed) return;
  const SteadyClock::time_point now = SteadyClock::now();
  if (s.open && !s.given_up) s.CancelOpen(now);
  s.open = true;
  s.open_utterance = id;
  s.begun = now;
  s.given_up = false;
  s.Push(Item::Kind::kBegin, now);
  s.core->Schedule(state_);
}

bool DecodingLane::Feed(const int16_t* samples, size_t count, bool want_partial) {
  State& s = *state_;
  if (!s.open) return true;
  // Speech a session asks to have heard is demand, also when it is given up.
  s.core->offered_samples.fetch_add(count, std::memory_order_relaxed);
  if (s.given_up) return false;
  if (count == 0 && !want_partial) return true;
  MutexLock lock(&s.core->mu);
  if (s.closed) return false;
  const SteadyClock::time_point now = SteadyClock::now();
  // The oldest item still waiting says how far behind the decoders are; an
  // utterance past the recognizer's length would fail there anyway.
  const bool behind = !s.pending.empty() && MsSince(s.pending.front().queued, now) >
                                                  s.core->max_wait_ms;
  if (behind || s.pending_samples + count > kMaxUtteranceSamples) {
    s.given_up = true;
    s.CancelOpen(now);
    s.core->Schedule(state_);
    return false;
  }
  Item* last = s.pending.empty() ? nullptr : &s.pending.back();
  if (last == nullptr || last->kind != Item::Kind::kAudio ||
      last->utterance != s.open_utterance || last->samples.size() + count > kQuantumSamples) {
    last = &s.Push(Item::Kind::kAudio, now);
  }
  last->samples.insert(last->samples.end(), samples, samples + count);
  last->want_partial = last->want_partial || want_partial;
  s.pending_samples += count;
  s.core->Schedule(state_);
  return true;
}

void DecodingLane::End() { EndOpen(true); }

void DecodingLane::Cancel() { EndOpen(false); }

void DecodingLane::EndOpen(bool want_result) {
  State& s = *state_;
  if (!s.open) return;
  s.open = false;
  if (s.given_up) return;  // nothing of it waits
  MutexLock lock(&s.core->mu);
  if (s.closed) return;
  if (want_result) {
    s.Push(Item::Kind::kEnd, SteadyClock::now());
  } else {
    s.CancelOpen(SteadyClock::now());
  }
  s.core->Schedule(state_);
}

DecodingPool::DecodingPool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DecodingPool::~DecodingPool() { Stop(); }

void DecodingPool::Stop() {
  {
    MutexLock lock(&core_->mu);
    core_->stopping = true;
    core_->work.SignalAll();
  }
  for (std::thread& thread : core_->threads) {
    if (thread.joinable()) thread.join();
  }
  std::deque<std::shared_ptr<DecodingLane::State>> left;
  {
    MutexLock lock(&core_->mu);
    left.swap(core_->ready);
    for (auto& lane : left) lane->scheduled = false;
  }
  for (auto& lane : left) lane->recognizer.reset();
}

Status DecodingPool::Create(std::shared_ptr<RecognizerPool> recognizers, const DecodingOptions& options,
                            std::unique_ptr<DecodingPool>* out) {
  if (recognizers == nullptr) return Status::InvalidArgument("no recognizers");
  if (options.threads < 0 || options.threads > kMaxThreads) {
    return Status::InvalidArgument("decoding threads out of range");
  }
  if (options.max_wait_ms < 1) return Status::InvalidArgument("decoder wait bound out of range");
  if (options.nice < 0 || options.nice > 19) {
    return Status::InvalidArgument("decoding threads' nice value out of range");
  }
  auto core = std::make_shared<Core>();
  core->recognizers = std::move(recognizers);
  core->max_wait_ms = options.max_wait_ms;
  const int threads = options.threads > 0 ? options.threads : UsableCores();
  for (int i = 0; i < threads; ++i) {
    core->threads.emplace_back([c = core.get(), nice = options.nice] {
      // Linux keeps a nice value per thread; failing to set it only costs
      // the network threads their precedence.
      if (nice > 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
      }
      c->Run();
    });
  }
  out->reset(new DecodingPool(std::move(core)));
  return Status::Ok();
}

std::unique_ptr<DecodingLane> DecodingPool::OpenLane(HeardSink sink) {
  auto state = std::make_shared<DecodingLane::State>();
  state->core = core_;
  state->sink = std::move(sink);
  return std::unique_ptr<DecodingLane>(new DecodingLane(std::move(state)));
}

int DecodingPool::threads() const { return static_cast<int>(core_->threads.size()); }
int DecodingPool::max_wait_ms() const { return core_->max_wait_ms; }

DecodingTotals DecodingPool::totals() const {
  DecodingTotals totals;
  totals.offered_s = static_cast<double>(core_->offered_samples.load(std::memory_order_relaxed)) /
                     kRecognizerSampleRate;
  totals.decoded_s = static_cast<double>(core_->decoded_samples.load(std::memory_order_relaxed)) /
                     kRecognizerSampleRate;
  totals.cpu_s = static_cast<double>(core_->decode_cpu_ns.load(std::memory_order_relaxed)) / 1e9;
  return totals;
}

size_t DecodingPool::waiting_lanes() const {
  MutexLock lock(&core_->mu);
  return core_->ready.size();
}

bool DecodingPool::idle() const {
  MutexLock lock(&core_->mu);
  return core_->ready.empty() && core_->running == 0;
}

void DecodingPool::Hold() {
  MutexLock lock(&core_->mu);
  core_->held = true;
}

void DecodingPool::Resume() {
  MutexLock lock(&core_->mu);
  core_->held = false;
  core_->work.SignalAll();
}

}  // namespace perception
}  // namespace zorvik
