// The SDK's own log lines for one conversation: filtered by level, sent to the
// log callback through the dispatch queue and, with save_log, to a file.
#include "logger.h"

#include <sys/time.h>
#include <time.h>

#include "event_dispatcher.h"

namespace convsdk {

namespace {

char LevelLetter(ConvLogLevel level) {
  switch (level) {
    case kConvLogLevelVerbose:
      return 'V';
    case kConvLogLevelDebug:
      return 'D';
    case kConvLogLevelInfo:
      return 'I';
    case kConvLogLevelWarning:
      return 'W';
    case kConvLogLevelError:
      return 'E';
    case kConvLogLevelNone:
      break;
  }
  return '?';
}

std::string Timestamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[40];
  const size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + length, sizeof(text) - length, ".%03ld",
           static_cast<long>(now.tv_usec / 1000));
  return text;
}

}  // namespace

Logger::Logger(EventDispatcher* dispatcher, std::string prefix)
    : prefix_(std::move(prefix)), dispatcher_(dispatcher) {}

Logger::~Logger() { CloseFile(); }

bool Logger::OpenFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return false;
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

void Logger::CloseFile() {
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void Logger::DetachDispatcher() {
  zorvik::MutexLock lock(&mu_);
  dispatcher_ = nullptr;
}

void Logger::Log(ConvLogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  std::string line = prefix_ + " " + text;
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) {
    std::fprintf(file_, "%s %c %s\n", Timestamp().c_str(), LevelLetter(level), line.c_str());
    std::fflush(file_);
  }
  if (dispatcher_ != nullptr) dispatcher_->PushLog(level, std::move(line));
}

}  // namespace convsdk
