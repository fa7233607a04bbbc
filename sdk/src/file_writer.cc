// The disk thread of a conversation's debug files: log lines and recordings
// are written there, so that a slow disk holds neither the network thread
// (which every conversation shares) nor a lock that it takes.
#include "file_writer.h"

#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "zorvik/mutex.h"

namespace convsdk {

// Shared by the owner and the thread: a thread left to finish alone keeps it.
struct FileWriter::State {
  explicit State(size_t max) : max_bytes(max) {}

  void Run() EXCLUDES(mu);

  const size_t max_bytes;
  zorvik::Mutex mu;
  zorvik::CondVar cv{&mu};
  std::deque<std::pair<size_t, Job>> queue GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);
};

void FileWriter::State::Run() {
  for (;;) {
    Job job;
    {
      zorvik::MutexLock lock(&mu);
      while (queue.empty() && !stopping) cv.Wait();
      if (queue.empty()) {
        finished = true;
        cv.SignalAll();
        return;
      }
      bytes -= queue.front().first;
      job = std::move(queue.front().second);
      queue.pop_front();
    }
    // The job and what it holds (a file's last owner closes it) go here,
    // outside the lock.
    try {
      job();
    } catch (...) {
    }
  }
}

FileWriter::FileWriter(size_t max_queued_bytes)
    : state_(std::make_shared<State>(max_queued_bytes)) {}

FileWriter::~FileWriter() { Stop(kStopLimit); }

bool FileWriter::Post(size_t bytes, Job job) {
  State& s = *state_;
  zorvik::MutexLock lock(&s.mu);
  if (s.stopping) return false;
  if (bytes > 0 && s.bytes + bytes > s.max_bytes) return false;
  if (!s.started) {
    try {
      s.thread = std::thread([state = state_] { state->Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    s.started = true;
  }
  s.queue.emplace_back(bytes, std::move(job));
  s.bytes += bytes;
  s.cv.SignalAll();
  return true;
}

bool FileWriter::Stop(std::chrono::milliseconds limit) {
  std::thread thread;
  bool finished;
  {
    State& s = *state_;
    zorvik::MutexLock lock(&s.mu);
    s.stopping = true;
    s.cv.SignalAll();
    if (!s.started) return true;
    if (!s.thread.joinable()) return s.finished;  // an earlier Stop joined or left it
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.finished && s.cv.WaitUntil(deadline)) {
    }
    finished = s.finished;
    thread = std::move(s.thread);
  }
  if (thread.joinable()) {
    if (finished) {
      thread.join();
    } else {
      thread.detach();  // it holds the state and its jobs hold their files
    }
  }
  return finished;
}

}  // namespace convsdk
