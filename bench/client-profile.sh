#!/usr/bin/env bash
# Where a load client's CPU goes: runs bench_load with one client and, in
# the middle of its streaming, reads the client's CPU time in user space and
# in the kernel, then counts its system calls by name and its context
# switches with perf's tracepoints (per second), then samples where its CPU
# time goes: the kernel's paths (sending, receiving, switching threads,
# waiting) and user space by library.
#
#   bench/client-profile.sh CLIENT N SCHEME CHUNK_MS [BENCH_LOAD]
#     CLIENT      sdk or node
#     BENCH_LOAD  default build-bench/bench/bench_load
#
# Needs perf (linux-perf) and root or kernel.perf_event_paranoid <= -1. The
# run streams for 16 s; the machine should be otherwise quiet.
# LD_LIBRARY_PATH chooses the SDK library as for bench_load.
set -euo pipefail
cd "$(dirname "$0")/.."

client=${1:?client: sdk or node}
conversations=${2:?number of conversations}
scheme=${3:?ws or wss}
chunk_ms=${4:?chunk length in ms}
bench_load=${5:-build-bench/bench/bench_load}
window_s=4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench_load" --client "$client" --conversations "$conversations" --schemes "$scheme" \
  --chunk-ms "$chunk_ms" --seconds 18 --recognizers 0 > "$work/run.log" 2>&1 &
bench_pid=$!
# Connecting takes up to a few seconds at N = 1,000; the windows start once
# streaming has run a while: CPU time over seconds 4 to 7, then system calls
# over seconds 7 to 11 (tracing every call costs the kernel time of its own),
# then call stacks sampled over seconds 11 to 14.
sleep 4
comm=bench_load
[ "$client" = node ] && comm=node
# User and system clock ticks of every process named $comm (bench_load's
# parent only waits; its run is a child of the same name).
ticks() {
  local user=0 system=0 pid fields
  for pid in $(pgrep -x "$comm"); do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2> /dev/null) || continue
    set -- $fields
    user=$((user + ${12})); system=$((system + ${13}))
  done
  echo "$user $system"
}
cpu_window_s=3
read -r user0 system0 < <(ticks)
sleep "$cpu_window_s"
read -r user1 system1 < <(ticks)
perf record -q -a -e raw_syscalls:sys_enter -e sched:sched_switch \
  -o "$work/calls.data" -- sleep "$window_s" 2> /dev/null
perf record -q -F 999 -g -p "$(pgrep -x "$comm" | paste -sd,)" \
  -o "$work/cpu.data" -- sleep 3 2> /dev/null
wait "$bench_pid" || { cat "$work/run.log"; exit 1; }

echo "client $client, N = $conversations, $scheme, $chunk_ms ms chunks"
grep -E "^(node|sdk) " "$work/run.log" || true

# System calls by number; the common ones named (x86_64 numbers).
perf script -i "$work/calls.data" -F comm,event,trace 2> /dev/null |
  awk -v comm="$comm" -v secs="$window_s" '
    BEGIN {
      split("0 read 1 write 20 writev 44 sendto 45 recvfrom 46 sendmsg 47 recvmsg " \
            "202 futex 228 clock_gettime 230 clock_nanosleep 232 epoll_wait " \
            "233 epoll_ctl 281 epoll_pwait 286 timerfd_settime 441 epoll_pwait2", t, " ")
      for (i = 1; i < length(t); i += 2) name[t[i]] = t[i + 1]
    }
    $1 == comm && $2 ~ /sys_enter/ { for (i = 3; i <= NF; i++) if ($i == "NR") { n[$(i + 1)]++; total++ } }
    $1 == comm && $2 ~ /sched_switch/ { switches++ }
    END {
      printf "system calls: %.0f/s; context switches: %.0f/s\n", total / secs, switches / secs
      fflush()
      sorter = "sort -rn | head -10"
      for (k in n) printf "  %6.0f/s  %s\n", n[k] / secs, (k in name) ? name[k] : "syscall " k | sorter
      close(sorter)
    }'

hz=$(getconf CLK_TCK)
awk -v u=$((user1 - user0)) -v s=$((system1 - system0)) -v hz="$hz" -v secs="$cpu_window_s" -v n="$conversations" \
  'BEGIN { printf "CPU: user %.0f ms/s, kernel %.0f ms/s; per conversation-second %.3f + %.3f ms\n",
           1000 * u / hz / secs, 1000 * s / hz / secs, 1000 * u / hz / secs / n, 1000 * s / hz / secs / n }'

# Shares of the sampled CPU time: a kernel path counts with everything it
# calls (sending on loopback includes the peer's receiving), a library by
# its own code. The paths overlap a little (a send that wakes a thread).
echo "CPU samples (share of the client's CPU time):"
perf report -i "$work/cpu.data" --children --sort sym -q -g none 2> /dev/null |
  awk '
    BEGIN {
      label["tcp_sendmsg"] = "kernel: sending (TCP, loopback delivery to the peer)"
      label["tcp_recvmsg"] = "kernel: receiving"
      label["inet_recvmsg"] = "kernel: receiving"
      label["__schedule"] = "kernel: switching threads"
      label["do_epoll_wait"] = "kernel: epoll_wait"
      label["do_futex"] = "kernel: futex (waking and waiting threads)"
      label["do_nanosleep"] = "kernel: sleeping (the pacers)"
    }
    ($NF in label) && !(label[$NF] in seen) { seen[label[$NF]] = 1; sub(/%/, "", $1); printf "  %5.1f %%  %s\n", $1, label[$NF] }'
perf report -i "$work/cpu.data" --no-children --sort dso -q -g none 2> /dev/null |
  awk 'NF >= 2 { sub(/%/, "", $1); if ($1 + 0 >= 0.5) printf "  %5.1f %%  own code of %s\n", $1, $2 }'
