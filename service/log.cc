// Time-stamped log lines on standard error; see log.h.
#include "log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <sys/time.h>

#include "zorvik/mutex.h"

namespace zorvik {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
Mutex g_log_mutex;  // one line at a time on stderr

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "D";
    case LogLevel::kInfo: return "I";
    case LogLevel::kWarning: return "W";
    default: return "E";
  }
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

void Log(LogLevel level, const std::string& line) {
  if (static_cast<int>(level) < g_level.load()) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  localtime_r(&tv.tv_sec, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &parts);
  MutexLock lock(&g_log_mutex);
  std::fprintf(stderr, "%s.%03ld %s %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
               LevelName(level), line.c_str());
  std::fflush(stderr);
}

}  // namespace zorvik
