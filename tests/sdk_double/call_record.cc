// The test double's record of calls.
#include "call_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace sdkdouble {

namespace {

// Appends JSON lines to a file that the first call opens, with one mutex around the opening, the
// timestamp and the write, so lines follow the order in which callers got the lock.
std::mutex g_mutex;
int g_fd = -2;  // -2: not opened yet; -1: no record wanted
std::chrono::steady_clock::time_point g_start;

}  // namespace

void Record(Json::Value entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd == -2) {
    const char* path = std::getenv("ZORVIK_DOUBLE_RECORD");
    // An unset or empty variable and a failed open all give -1, which turns later calls into
    // no-ops.
    g_fd = (path && *path) ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    g_start = std::chrono::steady_clock::now();
  }
  if (g_fd < 0) return;
  entry["t"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - g_start)
                                            .count());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::string line = Json::writeString(builder, entry) + "\n";
  size_t done = 0;
  // write may take part of the line, so the rest is sent in further rounds.
  while (done < line.size()) {
    const ssize_t n = write(g_fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace sdkdouble
