// The process's own CPU time, memory and open files, read from /proc at a
// scrape.
#ifndef ZORVIK_SERVICE_OPS_PROCESS_STATS_H_
#define ZORVIK_SERVICE_OPS_PROCESS_STATS_H_

#include <cstdint>

namespace zorvik {

struct ProcessStats {
  double cpu_seconds = 0;  // user plus system, all threads
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;  // the soft limit
  int64_t threads = 0;
  double start_time_seconds = 0;  // since the Unix epoch
};

// Fields that cannot be read stay 0.
ProcessStats ReadProcessStats();

// The process's CPU time alone, in one system call (no /proc reads): for
// callers on a hot path.
double ProcessCpuSeconds();

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_OPS_PROCESS_STATS_H_
