#!/usr/bin/env bash
# What HAProxy in front of a node costs: the same bench_load run straight to
# one zorvik-service node, through HAProxy with deploy/haproxy.cfg over wss://
# (its three server lines all naming that node; a certificate from a test
# authority the clients trust), and, to tell TLS apart from the hop, through
# the same configuration with its public side made plain for this
# measurement only. On loopback. Prints, per path, the event latency (service
# send to client callback), the voice-to-voice time and its uplink and
# downlink parts, and the CPU of the node and of HAProxy per
# conversation-second; then new TLS handshakes per second at the balancer
# (openssl s_time, a full handshake per connection) and HAProxy's CPU per
# handshake.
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
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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

# A test authority and the balancer's certificate (P-256, for 127.0.0.1).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=balancer cost test authority" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/lb.key" -out "$work/lb.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/lb.ext"
openssl x509 -req -in "$work/lb.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/lb.ext" -out "$work/lb.crt" 2>/dev/null
cat "$work/lb.crt" "$work/lb.key" > "$work/lb.pem"
export SSL_CERT_FILE="$work/ca.pem"
unset SSL_CERT_DIR

lb_port=$((20000 + RANDOM % 20000))
export ZORVIK_LB_ADDR="127.0.0.1:$lb_port" ZORVIK_LB_CERT="$work/lb.pem"
export ZORVIK_LB_STATS="127.0.0.1:$((lb_port + 1))" ZORVIK_LB_SOCKET="$work/haproxy.sock"
export ZORVIK_NODE1="127.0.0.1:$port" ZORVIK_NODE2="127.0.0.1:$port" ZORVIK_NODE3="127.0.0.1:$port"
# The plain variant, for the comparison only: the shipped file has no plain listener.
sed 's| ssl crt "${ZORVIK_LB_CERT}" alpn http/1.1||' deploy/haproxy.cfg > "$work/plain.cfg"
grep -q 'bind "${ZORVIK_LB_ADDR}"$' "$work/plain.cfg" ||
  { echo "balancer-cost.sh: the bind line of deploy/haproxy.cfg changed" >&2; exit 1; }
lb=""
start_lb() {  # CONFIG
  if [ -n "$lb" ]; then kill "$lb"; wait "$lb" 2>/dev/null || true; fi
  haproxy -db -f "$1" > "$work/haproxy.log" 2>&1 &
  lb=$!
  pids+=("$lb")
  sleep 2
}

cpu() {  # PID: user+system seconds
  awk -v t="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / t }' "/proc/$1/stat"
}

run() {  # NAME URL
  local name=$1 url=$2 scheme=${2%%:*}
  rm -f "$work/record"/session-*.jsonl
  local node_before lb_before
  node_before=$(cpu "$node")
  lb_before=$(cpu "$lb")
  "$build/bench/bench_load" --url "$url" --schemes "$scheme" --conversations "$n" --seconds "$seconds" \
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

echo "$n conversations, $seconds s of streaming, one node on loopback"
start_lb "$work/plain.cfg"
run direct "ws://127.0.0.1:$port/api-ws/v1/inference"
run haproxy "ws://127.0.0.1:$lb_port/api-ws/v1/inference"
start_lb deploy/haproxy.cfg
run "haproxy+tls" "wss://127.0.0.1:$lb_port/api-ws/v1/inference"

# New TLS handshakes: openssl s_time makes one connection with a full
# handshake (no session reuse) after another for 10 s and asks for /healthz
# (refused 404 by the balancer itself, so no node is involved).
lb_before=$(cpu "$lb")
openssl s_time -connect "127.0.0.1:$lb_port" -CAfile "$work/ca.pem" -new -time 10 \
  -www /healthz > "$work/s_time.txt" 2>&1 || { cat "$work/s_time.txt" >&2; exit 1; }
lb_cpu=$(awk -v a="$lb_before" -v b="$(cpu "$lb")" 'BEGIN { print b - a }')
python3 - "$work/s_time.txt" "$lb_cpu" <<'EOF'
import re, sys
m = re.search(r"(\d+) connections in ([\d.]+)s", open(sys.argv[1]).read())
count, secs, lb_cpu = int(m.group(1)), float(m.group(2)), float(sys.argv[2])
print(f"TLS handshakes: {count / secs:.0f} per second from one client; HAProxy "
      f"{1000 * lb_cpu / count:.3f} ms of CPU per handshake "
      f"(about {count / max(lb_cpu, 1e-9):.0f} per second of one core)")
EOF
