// ReadProcessStats: /proc/self/stat, /proc/self/fd and getrlimit.
#include "ops/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Fills a ProcessStats from separate sources (the stat line, the descriptor directory, the file
// limit), so that one that cannot be read leaves the others' fields intact. The start time takes
// one more: the kernel gives it in clock ticks after boot, and the boot time from /proc/stat makes
// it an epoch time. ProcessCpuSeconds shares none of this and asks the CPU clock directly.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double btime = 0;
      in >> btime;
      return btime;
    }
    // Drops the values, so that the next key read is again the first word of a line.
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (std::getline(in, line)) {
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'.
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 1));
      std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                      std::istream_iterator<std::string>()};
      // fields[0] is field 3 (state) of proc(5).
      auto field = [&fields](size_t number) -> double {
        // The pid and the command name went with the ')', so field 14 (user time) is fields[11].
        const size_t i = number - 3;
        return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
      };
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      // 22 entries reach up to field 24, the highest one read here.
      if (ticks > 0 && fields.size() >= 22) {
        stats.cpu_seconds = (field(14) + field(15)) / ticks;
        stats.threads = static_cast<int64_t>(field(20));
        stats.start_time_seconds = BootTimeSeconds() + field(22) / ticks;
        stats.virtual_bytes = static_cast<uint64_t>(field(23));
        stats.resident_bytes = static_cast<uint64_t>(field(24) * page);
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++stats.open_fds;
    }
    closedir(dir);
    --stats.open_fds;  // the directory's own
  }
  rlimit limit{};
  // Without a limit max_fds stays 0, just as when it cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<int64_t>(limit.rlim_cur);
  }
  return stats;
}

double ProcessCpuSeconds() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace zorvik
