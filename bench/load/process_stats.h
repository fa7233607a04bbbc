// CPU time and resident memory of this process and of a child, from
// getrusage and /proc.
#ifndef ZORVIK_BENCH_LOAD_PROCESS_STATS_H_
#define ZORVIK_BENCH_LOAD_PROCESS_STATS_H_

#include <sys/types.h>

namespace zorvikbench {

// User plus system CPU seconds used so far.
double SelfCpuSeconds();
double ProcessCpuSeconds(pid_t pid);

// VmRSS and VmHWM in KiB; pid 0 is this process. -1 when unreadable.
long ResidentKib(pid_t pid);
long PeakResidentKib(pid_t pid);

// Threads of the process; -1 when unreadable.
long ThreadCount(pid_t pid);

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_PROCESS_STATS_H_
