// Time-stamped log lines, written to standard error by a thread of their own;
// safe from any thread. Log never waits on the output: a stalled standard
// error must not stall the sessions. While the queue is full, lines are
// dropped and counted, and a line says how many once there is room again.
#ifndef ZORVIK_SERVICE_LOG_H_
#define ZORVIK_SERVICE_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvik {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// Lines waiting for the output at most; more are dropped.
constexpr size_t kMaxQueuedLogBytes = 256 * 1024;

void SetLogLevel(LogLevel level);
void Log(LogLevel level, const std::string& line);

// Where lines go from now on (standard error, 2, by default); the caller
// keeps the descriptor open.
void SetLogOutput(int fd);

// Waits up to `timeout` for every queued line to be written; false when
// they were not (the output is stalled).
bool FlushLog(std::chrono::milliseconds timeout);

// Lines dropped since the start because the queue was full.
uint64_t LogLinesDropped();

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LOG_H_
