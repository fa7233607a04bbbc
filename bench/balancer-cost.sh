#!/usr/bin/env bash
# What HAProxy in front of a node costs: the same bench_load run straight to
# one zorvik-service node and through HAProxy with deploy/haproxy.cfg (its
# three server lines all naming that node), on loopback. Prints, per path,
# the event latency (service send to client callback), the voice-to-voice
# time and its uplink and downlink parts, and the CPU of the node and of
# HAProxy per conversation-second.
#
#   bench/balancer-cost.sh [BUILD_DIR] [CONVERSATIONS] [SECONDS]
#
# Defaults: build-bench (a Release build), 200 conversations, 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
n=${2:-200}
seconds=${3:-20}
command -v haproxy >/dev/null || { echo "balancer-cost.sh: needs haproxy (scripts/install-deps.sh cluster)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

key="balancer-cost-key-$$-$RANDOM"
export ZORVIK_SERVICE_API_KEYS="$key" ZORVIK_BENCH_API_KEY="$key"
mkdir -p "$work/record"
"$build/service/zorvik-service" --port 0 --port-file "$work/port" --no-tls --recognizers 0 \
  --record-dir "$work/record" --event-send-times --max-sessions $((n + 50)) --log-level warning \
  2> "$work/node.log" &
node=$!
pids+=("$node")
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

lb_port=$((20000 + RANDOM % 20000))
export ZORVIK_LB_BIND="127.0.0.1:$lb_port" ZORVIK_LB_STATS="127.0.0.1:$((lb_port + 1))"
export ZORVIK_LB_SOCKET="$work/haproxy.sock"
export ZORVIK_NODE1="127.0.0.1:$port" ZORVIK_NODE2="127.0.0.1:$port" ZORVIK_NODE3="127.0.0.1:$port"
haproxy -db -f deploy/haproxy.cfg > "$work/haproxy.log" 2>&1 &
lb=$!
pids+=("$lb")
sleep 2

cpu() {  # PID: user+system seconds
  awk -v t="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / t }' "/proc/$1/stat"
}

run() {  # NAME URL
  local name=$1 url=$2
  rm -f "$work/record"/session-*.jsonl
  local node_before lb_before
  node_before=$(cpu "$node")
  lb_before=$(cpu "$lb")
  "$build/bench/bench_load" --url "$url" --schemes ws --conversations "$n" --seconds "$seconds" \
    --record-dirs "$work/record" --json > "$work/$name.json" 2> "$work/$name.log" || true
  local node_cpu lb_cpu
  node_cpu=$(awk -v a="$node_before" -v b="$(cpu "$node")" 'BEGIN { print b - a }')
  lb_cpu=$(awk -v a="$lb_before" -v b="$(cpu "$lb")" 'BEGIN { print b - a }')
  python3 - "$work/$name.json" "$name" "$node_cpu" "$lb_cpu" "$n" <<'EOF'
import json, sys
f = json.loads(open(sys.argv[1]).readline())
name, node_cpu, lb_cpu, n = sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
conv_s = f["window_s"] * max(1, f["connected"])
stages = {s["stage"]: s for s in f["turn_latency"]["stages"]}
print(f"{name:8} connected {f['connected']}/{n}, failed {f['failed_events']}, "
      f"lost {f['lost_bytes']} B; event latency p50 {f['latency_p50_ms']:.2f} ms, "
      f"p99 {f['latency_p99_ms']:.2f} ms; voice to voice p50 {f['turn_latency']['p50_ms']:.1f} ms "
      f"(uplink p50 {stages.get('uplink', {}).get('p50_ms', 0):.2f} ms, downlink p50 "
      f"{stages.get('downlink', {}).get('p50_ms', 0):.2f} ms); CPU per conversation-second: node "
      f"{1000 * node_cpu / conv_s:.3f} ms, HAProxy {1000 * lb_cpu / conv_s:.3f} ms")
EOF
}

echo "$n conversations, $seconds s of streaming, ws://, one node on loopback"
run direct "ws://127.0.0.1:$port/api-ws/v1/inference"
run haproxy "ws://127.0.0.1:$lb_port/api-ws/v1/inference"
