// The SDK's own log lines for one conversation: filtered by level, sent to the
// log callback through the dispatch queue and, with save_log, to a file.
#ifndef CONVSDK_SRC_LOGGER_H_
#define CONVSDK_SRC_LOGGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "conv_constants.h"
#include "zorvik/mutex.h"

namespace convsdk {

class EventDispatcher;
class FileWriter;

// The most bytes of a peer's text that a log line quotes.
constexpr size_t kMaxQuotedBytes = 256;
// The longest log line; longer ones are cut.
constexpr size_t kMaxLogLineBytes = 4096;
// The save_log file stops growing at this size (one line says so).
constexpr uint64_t kMaxLogFileBytes = 64u << 20;

// Text that came from the peer, as a log line may quote it: in double quotes,
// at most kMaxQuotedBytes of it, with quotes, backslashes, control characters
// and bytes that are no UTF-8 escaped; a longer text ends in "...(N bytes)".
std::string QuoteForLog(const std::string& text);

// The save_log file. Lines are appended until the next one would take the
// file past `max_bytes`; one line then says that the log stops there, and
// nothing follows. Thread-safe; the conversation writes it on its disk thread.
class LogFile {
 public:
  explicit LogFile(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends to `path`; false when it cannot be opened.
  bool Open(const std::string& path) EXCLUDES(mu_);
  // `lines` ends with a line feed.
  void Write(const std::string& lines) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  const uint64_t max_bytes_;
  zorvik::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  bool full_ GUARDED_BY(mu_) = false;
};

// Thread-safe. Nothing secret may be passed to Log: it ends up in the
// application's hands and in files. Text from the peer goes through
// QuoteForLog first. Log never waits for the disk or the log callback.
class Logger {
 public:
  // `dispatcher` carries lines to the log callback; null for none.
  Logger(EventDispatcher* dispatcher, std::string prefix);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(ConvLogLevel level) { level_.store(level); }
  bool Enabled(ConvLogLevel level) const {
    return level != kConvLogLevelNone && level >= level_.load();
  }

  // Appends to `path` from now on, writing on `writer`'s thread (which must
  // outlive CloseFile); false when the file cannot be opened.
  bool OpenFile(const std::string& path, FileWriter* writer,
                uint64_t max_bytes = kMaxLogFileBytes) EXCLUDES(mu_);
  // Hands the file to the writer to close; no line goes to it afterwards.
  void CloseFile() EXCLUDES(mu_);
  // Stops handing lines to the dispatcher (which is about to go).
  void DetachDispatcher() EXCLUDES(mu_);

  void Log(ConvLogLevel level, const std::string& text) EXCLUDES(mu_);
  void Verbose(const std::string& text) { Log(kConvLogLevelVerbose, text); }
  void Debug(const std::string& text) { Log(kConvLogLevelDebug, text); }
  void Info(const std::string& text) { Log(kConvLogLevelInfo, text); }
  void Warn(const std::string& text) { Log(kConvLogLevelWarning, text); }
  void Error(const std::string& text) { Log(kConvLogLevelError, text); }

 private:
  bool PostToFileLocked(std::string text) REQUIRES(mu_);

  const std::string prefix_;
  std::atomic<ConvLogLevel> level_{kConvLogLevelInfo};

  zorvik::Mutex mu_;
  EventDispatcher* dispatcher_ GUARDED_BY(mu_);
  std::shared_ptr<LogFile> file_ GUARDED_BY(mu_);
  FileWriter* writer_ GUARDED_BY(mu_) = nullptr;
  size_t file_lines_dropped_ GUARDED_BY(mu_) = 0;  // the disk thread was too far behind
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_LOGGER_H_
