// The disk thread of a conversation's debug files: log lines and recordings
// are written there, so that a slow disk holds neither the network thread
// (which every conversation shares) nor a lock that it takes.
#ifndef CONVSDK_SRC_FILE_WRITER_H_
#define CONVSDK_SRC_FILE_WRITER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace convsdk {

// Runs jobs in the order they were posted, on a thread of its own that starts
// with the first job. Post and Stop are thread-safe. A job must own (or share)
// whatever it touches: after a Stop that gave up waiting, jobs still run.
class FileWriter {
 public:
  using Job = std::function<void()>;

  // Jobs weighing more than `max_queued_bytes` in all wait no more: Post
  // drops them.
  explicit FileWriter(size_t max_queued_bytes);
  ~FileWriter();  // Stop(kStopLimit)

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // How long the destructor waits for the disk.
  static constexpr std::chrono::milliseconds kStopLimit{2000};

  // Queues `job`, which weighs `bytes`; false when it was dropped: the queue
  // holds too much, the thread cannot start, or Stop was called. A job that
  // weighs nothing (closing a file) is always taken before Stop.
  bool Post(size_t bytes, Job job);

  // Lets the queued jobs run and ends the thread, waiting at most `limit`;
  // past it the thread is left to finish alone. True when it finished.
  // Posts after Stop are dropped.
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_FILE_WRITER_H_
