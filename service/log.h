// One line per event on standard error, with a time stamp; safe from any thread.
#ifndef ZORVIK_SERVICE_LOG_H_
#define ZORVIK_SERVICE_LOG_H_

#include <string>

namespace zorvik {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

void SetLogLevel(LogLevel level);
void Log(LogLevel level, const std::string& line);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LOG_H_
