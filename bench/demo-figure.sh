#!/usr/bin/env bash
# The demo's own figure: zorvikDemo with --thread_count instances (default
# 20) against a zorvik-service started here, over wss:// on loopback. Prints
# the demo's CPU time and peak memory (GNU time), the service's, whether
# every turn completed ("connect success" per instance, and every answer the
# service recorded stored by the demo with the same length and SHA-256), and
# the time from the end of the user's speech to the first answer audio, from
# the stage times of the service's record.
#
#   bench/demo-figure.sh [BUILD_DIR [THREAD_COUNT]]     (default build-bench 20)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build-bench}"
threads="${2:-20}"
demo="$build/demo/zorvikDemo"
service="$build/service/zorvik-service"
for binary in "$demo" "$service" /usr/bin/time; do
  [ -x "$binary" ] || { echo "missing $binary (build first; scripts/install-deps.sh)" >&2; exit 2; }
done

run_dir="$(mktemp -d /tmp/zorvik-demo-figure-XXXXXX)"
key="$(openssl rand -hex 16)"
ZORVIK_SERVICE_API_KEYS="$key" "$service" --port 0 --port-file "$run_dir/port" \
  --cert-dir "$run_dir/tls" --record-dir "$run_dir/record" \
  --max-sessions "$((threads + 8))" >"$run_dir/service.log" 2>&1 &
service_pid=$!
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" || true
  fi
}
trap 'stop_service; rm -rf "$run_dir"' EXIT

for _ in $(seq 1 150); do
  [ -s "$run_dir/port" ] && break
  sleep 0.1
done
[ -s "$run_dir/port" ] || { echo "zorvik-service did not start" >&2; cat "$run_dir/service.log" >&2; exit 1; }
port="$(cat "$run_dir/port")"

# CPU seconds (user + system) of a live process, from /proc/PID/stat.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}
service_cpu_before="$(cpu_seconds "$service_pid")"

mkdir -p "$run_dir/out"
set +e
SSL_CERT_FILE="$run_dir/tls/cert.pem" timeout 300 /usr/bin/time -v -o "$run_dir/time.txt" \
  "$demo" --apikey "$key" --url "wss://localhost:$port/api-ws/v1/inference" \
  --mic_file samples/question.pcm --jpeg_file samples/picture.jpg \
  --output_path "$run_dir/out" --thread_count "$threads" --simple_log 1 \
  >"$run_dir/demo.log" 2>&1
demo_status=$?
set -e

service_cpu="$(awk -v a="$(cpu_seconds "$service_pid")" -v b="$service_cpu_before" \
  'BEGIN { printf "%.2f", a - b }')"
service_peak_kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status")"
stop_service

field() { sed -n "s/^[[:space:]]*$1: //p" "$run_dir/time.txt"; }
user_s="$(field 'User time (seconds)')"
system_s="$(field 'System time (seconds)')"
peak_kib="$(field 'Maximum resident set size (kbytes)')"
elapsed="$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)')"

connected="$(grep -v 'disconnect success' "$run_dir/demo.log" | grep -c 'connect success' || true)"
answers=0
stored_ok=0
while IFS= read -r line; do
  answers=$((answers + 1))
  task="$(sed -n 's/.*"task_id":"\([^"]*\)".*/\1/p' <<<"$line")"
  round="$(sed -n 's/.*"round_id":"\([^"]*\)".*/\1/p' <<<"$line")"
  bytes="$(sed -n 's/.*"bytes":\([0-9]*\).*/\1/p' <<<"$line")"
  digest="$(sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p' <<<"$line")"
  file="$run_dir/out/$task/$round.pcm"
  if [ -f "$file" ] && [ "$(stat -c %s "$file")" = "$bytes" ] &&
     [ "$(sha256sum "$file" | cut -d' ' -f1)" = "$digest" ]; then
    stored_ok=$((stored_ok + 1))
  fi
done < <(cat "$run_dir"/record/*.jsonl 2>/dev/null | grep '"event":"answer"' || true)

# From the arrival of the last voiced audio to the first answer audio sent,
# per turn; on loopback the network adds well under a millisecond each way
# (bench_load measures both ends).
latency="$(cat "$run_dir"/record/*.jsonl 2>/dev/null | python3 -c '
import json, sys
turns = []
for line in sys.stdin:
    try:
        record = json.loads(line)
    except ValueError:
        continue
    stages = record.get("stages", {}) if record.get("event") == "answer" else {}
    if "speech_end_us" in stages and "first_sent_us" in stages:
        turns.append((stages["first_sent_us"] - stages["speech_end_us"]) / 1000.0)
turns.sort()
if turns:
    at = lambda q: turns[min(len(turns) - 1, int(q * len(turns)))]
    print("p50 %.0f ms, p99 %.0f ms, max %.0f ms over %d turns" % (at(0.5), at(0.99), turns[-1], len(turns)))
else:
    print("no turn with stage times")
')"

echo "zorvikDemo --thread_count $threads over wss:// on loopback ($(nproc) cores)"
echo "  demo:    exit $demo_status, wall $elapsed, CPU ${user_s} s user + ${system_s} s system, peak RSS ${peak_kib} KiB"
echo "  service: CPU ${service_cpu} s, peak RSS ${service_peak_kib} KiB"
echo "  turns:   connect success $connected of $threads; answers stored intact $stored_ok of $answers recorded"
echo "  latency: end of speech to first answer audio sent: $latency"
[ "$demo_status" -eq 0 ] && [ "$connected" -eq "$threads" ] && [ "$answers" -ge "$threads" ] &&
  [ "$stored_ok" -eq "$answers" ]
