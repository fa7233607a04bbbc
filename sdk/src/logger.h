// The SDK's own log lines for one conversation: filtered by level, sent to the
// log callback through the dispatch queue and, with save_log, to a file.
#ifndef CONVSDK_SRC_LOGGER_H_
#define CONVSDK_SRC_LOGGER_H_

#include <atomic>
#include <cstdio>
#include <string>

#include "conv_constants.h"
#include "zorvik/mutex.h"

namespace convsdk {

class EventDispatcher;

// Thread-safe. Nothing secret may be passed to Log: it ends up in the
// application's hands and in files.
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

  // Appends to `path` from now on; false when it cannot be opened.
  bool OpenFile(const std::string& path) EXCLUDES(mu_);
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
  const std::string prefix_;
  std::atomic<ConvLogLevel> level_{kConvLogLevelInfo};

  zorvik::Mutex mu_;
  EventDispatcher* dispatcher_ GUARDED_BY(mu_);
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_LOGGER_H_
