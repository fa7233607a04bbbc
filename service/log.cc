// Time-stamped log lines on a writer thread; see log.h.
#include "log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "zorvik/mutex.h"

namespace zorvik {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "D";
    case LogLevel::kInfo: return "I";
    case LogLevel::kWarning: return "W";
    default: return "E";
  }
}

std::string Stamped(LogLevel level, const std::string& line) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  localtime_r(&tv.tv_sec, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &parts);
  char head[96];
  std::snprintf(head, sizeof(head), "%s.%03ld %s ", stamp, static_cast<long>(tv.tv_usec / 1000),
                LevelName(level));
  std::string out = head;
  out += line;
  out += '\n';
  return out;
}

// Writes all of `text`; gives up on an output that fails (closed, full disk).
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One queue and its writer thread for the whole process. Never destroyed:
// the thread may sit in write() on a stalled output when the process exits.
class LogWriter {
 public:
  LogWriter() : wake_(&mu_), idle_(&mu_) {
    // The thread may start before main blocks SIGINT and SIGTERM for its
    // sigwait: it must never take a signal meant for the process.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([this] { Run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void Add(std::string line) {
    MutexLock lock(&mu_);
    if (queued_.size() + line.size() > kMaxQueuedLogBytes) {
      ++dropped_;
      ++unreported_;
      return;
    }
    queued_ += line;
    wake_.Signal();
  }

  void SetOutput(int fd) {
    MutexLock lock(&mu_);
    fd_ = fd;
  }

  bool Flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    while (!queued_.empty() || unreported_ > 0 || writing_) {
      if (!idle_.WaitUntil(deadline)) return queued_.empty() && unreported_ == 0 && !writing_;
    }
    return true;
  }

  uint64_t dropped() {
    MutexLock lock(&mu_);
    return dropped_;
  }

 private:
  void Run() {
    for (;;) {
      std::string batch;
      int fd = 2;
      {
        MutexLock lock(&mu_);
        while (queued_.empty() && unreported_ == 0) wake_.Wait();
        batch.swap(queued_);
        if (unreported_ > 0) {
          batch += Stamped(LogLevel::kWarning, "log: " + std::to_string(unreported_) +
                                                   " line(s) dropped, the output was too slow");
          unreported_ = 0;
        }
        fd = fd_;
        writing_ = true;
      }
      WriteAll(fd, batch);
      MutexLock lock(&mu_);
      writing_ = false;
      if (queued_.empty() && unreported_ == 0) idle_.SignalAll();
    }
  }

  Mutex mu_;
  CondVar wake_;  // lines to write
  CondVar idle_;  // all written
  std::string queued_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t unreported_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = 2;
};

LogWriter& Writer() {
  static LogWriter* const writer = new LogWriter();
  return *writer;
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

void Log(LogLevel level, const std::string& line) {
  if (static_cast<int>(level) < g_level.load()) return;
  Writer().Add(Stamped(level, line));
}

void SetLogOutput(int fd) { Writer().SetOutput(fd); }

bool FlushLog(std::chrono::milliseconds timeout) { return Writer().Flush(timeout); }

uint64_t LogLinesDropped() { return Writer().dropped(); }

}  // namespace zorvik
