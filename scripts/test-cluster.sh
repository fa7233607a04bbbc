#!/usr/bin/env bash
# Three zorvik-service nodes behind HAProxy (deploy/haproxy.cfg), each in a
# network namespace of its own on one private bridge, and bench_load
# through the balancer over wss://, as devices reach it: the balancer holds
# a certificate from an authority the script makes, and the clients trust
# that authority alone and check the balancer's name. It shows, and fails
# unless:
#   0. the configuration's documented settings give a TLS listener: a
#      handshake that verifies, and no plain HTTP answered on that port;
#   1. new sessions spread over the nodes (each within 20 % of a third), and
#      with every connection cut once (--cut, 300 conversations) every
#      session resumes on its own node: no failure, no byte lost;
#   2. one node killed mid-run: only its sessions fail, with 2004 within the
#      resume window; the balancer marks it down within 2 s; the other
#      nodes' sessions lose nothing; new sessions go to the others;
#   3. one node drained with SIGTERM: its sessions end with 1009 after
#      their turn, no answer is lost or cut, it exits 0;
#   4. the drained node started again receives new sessions;
#   5. a node that hears as many speakers as it can (--max-speakers) refuses
#      new sessions as full, and every new session starts, on the others.
#
#   scripts/test-cluster.sh            build dir: build/ (ZORVIK_CLUSTER_BUILD)
#
# Needs root (namespaces). Bounded: each bench run has its own time limit,
# the whole script about 2 minutes, at most 5. Namespaces, the bridge and
# every process it started are removed on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
source scripts/lib/configure.sh

build=${ZORVIK_CLUSTER_BUILD:-build}
start=$SECONDS
step() { echo "== [cluster $((SECONDS - start)) s] $*"; }
fail() { echo "test-cluster.sh: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "test-cluster.sh: needs root (network namespaces)" >&2; exit 2; }

step "install what it needs"
scripts/install-deps.sh demo test cluster

step "build zorvik-service and bench_load in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  zorvik_configure "$build" "${test_build_args[@]}"
fi
cmake --build "$build" -j "$build_jobs" --target zorvik-service bench_load
service_bin="$root_dir/$build/service/zorvik-service"
bench_bin="$root_dir/$build/bench/bench_load"

# ---- the network -----------------------------------------------------------
# A bridge in the root namespace (the clients' side) and one namespace per
# node and for the balancer, each on a veth pair into the bridge.
prefix=zc$$
bridge=${prefix}br
net=10.213.7
lb_ip=$net.10
declare -A ns_ip=([lb]=$lb_ip [n1]=$net.11 [n2]=$net.12 [n3]=$net.13)
work=$(mktemp -d)
pids=()

cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for name in "${!ns_ip[@]}"; do
    ip netns pids "$prefix-$name" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$prefix-$name" 2>/dev/null
  done
  ip link del "$bridge" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "---- last lines of $(basename "$log")"
      tail -n 15 "$log"
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "network: bridge $bridge, namespaces $prefix-{lb,n1,n2,n3}"
ip link add "$bridge" type bridge
ip addr add "$net.254/24" dev "$bridge"
ip link set "$bridge" up
for name in lb n1 n2 n3; do
  ns="$prefix-$name"
  ip netns add "$ns"
  ip link add "${prefix}${name}h" type veth peer name "${prefix}${name}n"
  ip link set "${prefix}${name}h" master "$bridge" up
  ip link set "${prefix}${name}n" netns "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "${ns_ip[$name]}/24" dev "${prefix}${name}n"
  ip -n "$ns" link set "${prefix}${name}n" up
done

# ---- the nodes and the balancer ----------------------------------------------
key="cluster-test-key-$$-$RANDOM"
export ZORVIK_SERVICE_API_KEYS="$key" ZORVIK_BENCH_API_KEY="$key"
window_ms=10000
declare -A node_pid node_dir

# start_node NAME RUN [FLAG...]: a node in its namespace, its records in a
# folder of its own per start (session numbers begin at 1 again); the flags
# come last, over the defaults.
start_node() {
  local name=$1 run=$2
  shift 2
  local dir="$work/$name-$run"
  mkdir -p "$dir/record"
  ip netns exec "$prefix-$name" "$service_bin" --host "${ns_ip[$name]}" --port 18443 --no-tls \
    --ops-port 18444 --record-dir "$dir/record" --recognizers 0 --threads 2 \
    --resume-window-ms "$window_ms" --drain-timeout-ms 20000 --log-level warning "$@" \
    > "$work/$name-$run.log" 2>&1 &
  node_pid[$name]=$!
  node_dir[$name]="$dir/record"
  pids+=("$!")
}

healthy() {  # NAME: the node's /healthz answers 200
  ip netns exec "$prefix-$1" curl -sf -o /dev/null --max-time 1 "http://${ns_ip[$1]}:18443/healthz"
}

# The balancer's view of a node: UP, DOWN, MAINT, ... from its stats page.
lb_status() {
  curl -s --max-time 1 "http://$lb_ip:8404/stats;csv" |
    awk -F, -v s="$1" '$1 == "zorvik_nodes" && $2 == s { print $18 }'
}

wait_for() {  # SECONDS COMMAND...: polls every 100 ms
  local limit=$1; shift
  local until=$((SECONDS + limit))
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

lb_up() { [ "$(lb_status "$1")" = "UP" ]; }

step "three nodes"
for name in n1 n2 n3; do start_node "$name" 1; done
for name in n1 n2 n3; do wait_for 20 healthy "$name" || fail "node $name did not become ready"; done

# ---- the balancer's certificate ------------------------------------------------
# A test authority and a certificate for the balancer's address. bench_load's
# cuts (--cut) pass through its own proxy on loopback, so that path dials
# localhost: the certificate names it too.
step "a test authority and the balancer's certificate"
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Zorvik cluster test authority" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$lb_ip" \
  -keyout "$tls/lb.key" -out "$tls/lb.csr" 2>/dev/null
printf 'subjectAltName=IP:%s,DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' "$lb_ip" \
  > "$tls/lb.ext"
openssl x509 -req -in "$tls/lb.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/lb.ext" -out "$tls/lb.crt" 2>/dev/null
# A path with a '-' in it, as real ones have.
lb_cert="$tls/zorvik-lb.pem"
cat "$tls/lb.crt" "$tls/lb.key" > "$lb_cert"
# The clients trust the test authority and nothing else.
export SSL_CERT_FILE="$tls/ca.pem"
unset SSL_CERT_DIR

step "HAProxy with deploy/haproxy.cfg"
lb_port=18080
export ZORVIK_LB_ADDR="$lb_ip:$lb_port" ZORVIK_LB_CERT="$lb_cert" ZORVIK_LB_STATS="$lb_ip:8404"
export ZORVIK_LB_SOCKET="$work/haproxy.sock"
export ZORVIK_NODE1="${ns_ip[n1]}:18443" ZORVIK_NODE2="${ns_ip[n2]}:18443"
export ZORVIK_NODE3="${ns_ip[n3]}:18443"
haproxy -c -q -f deploy/haproxy.cfg
ip netns exec "$prefix-lb" haproxy -db -f deploy/haproxy.cfg > "$work/haproxy.log" 2>&1 &
pids+=("$!")
for name in node1 node2 node3; do
  wait_for 20 lb_up "$name" || fail "the balancer does not see $name up"
done

# ---- 0. the public side is TLS -------------------------------------------------
step "0. the balancer's public side: a TLS handshake that verifies, no plain HTTP"
handshake=$(openssl s_client -connect "$lb_ip:$lb_port" -CAfile "$tls/ca.pem" -verify_ip "$lb_ip" \
  -verify_return_error -alpn http/1.1 < /dev/null 2>&1) ||
  fail "no verified TLS handshake on the balancer's public side: $handshake"
grep -q "Verify return code: 0 (ok)" <<< "$handshake" || fail "the handshake did not verify: $handshake"
grep -q "ALPN protocol: http/1.1" <<< "$handshake" || fail "no http/1.1 by ALPN: $handshake"
echo "   $(grep -m1 -o 'New, TLSv[0-9.]*, Cipher is [A-Z0-9_-]*' <<< "$handshake"), verified"
if plain=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://$lb_ip:$lb_port/healthz"); then
  fail "plain HTTP was answered on the public side ($plain)"
fi
# The nodes' health stays off the public side, over TLS as well.
status=$(curl -s --max-time 2 --cacert "$tls/ca.pem" -o /dev/null -w '%{http_code}' \
  "https://$lb_ip:$lb_port/healthz") || fail "no HTTPS answer from the balancer"
[ "$status" = "404" ] || fail "the public side answered /healthz with $status, not 404"

url="wss://$lb_ip:$lb_port/api-ws/v1/inference"

# bench N SECONDS OUT [more bench_load flags]: one run through the balancer,
# its JSON figures in OUT; bounded in time.
bench() {
  local n=$1 seconds=$2 out=$3; shift 3
  timeout $((seconds * 2 + 60)) "$bench_bin" --url "$url" --schemes wss --conversations "$n" \
    --seconds "$seconds" --record-dirs "$RECORD_DIRS" --json "$@" > "$out" 2> "$out.log" || true
  # Its own verdict (the exit status) asks what the checks below ask, less
  # a killed node's sessions; a run that could not be made has no figures.
  [ -s "$out" ] && ! grep -q '"error"' "$out" ||
    fail "bench_load could not run: $(cat "$out") $(tail -n 3 "$out.log")"
}

# figure FILE EXPRESSION: a Python expression over the figures `f`.
figure() {
  python3 -c 'import json,sys; f=json.loads(open(sys.argv[1]).readline()); print(eval(sys.argv[2]))' "$1" "$2"
}

expect() {  # FILE EXPRESSION WHAT: fails unless the expression is true
  [ "$(figure "$1" "$2")" = "True" ] || fail "$3 ($2 is false; figures: $(cat "$1"))"
}

sessions_in() { find "$1" -name 'session-*.jsonl' | wc -l; }
has_sessions() { [ "$(sessions_in "$1")" -ge 1 ]; }
lb_not_up() { [ "$(lb_status "$1")" != "UP" ]; }

# ---- 1. spread, and a cut on every connection ---------------------------------
step "1. 300 conversations, each connection cut once: resumes on their own nodes"
RECORD_DIRS="${node_dir[n1]},${node_dir[n2]},${node_dir[n3]}"
bench 300 10 "$work/cut.json" --cut
expect "$work/cut.json" "f['connected'] == 300" "every conversation connected"
expect "$work/cut.json" "f['failed_events'] == 0" "no conversation failed"
expect "$work/cut.json" "f['proxy_cuts'] == 300 and f['reconnects'] >= 300" "every connection was cut and resumed"
expect "$work/cut.json" "f['lost_bytes'] == 0 and f['answers_differing'] == 0 and f['answers_missing'] == 0" "no answer byte lost"
expect "$work/cut.json" "f['uplinks_matched'] == f['uplinks_sent']" "every microphone stream arrived whole"
for name in n1 n2 n3; do
  count=$(sessions_in "${node_dir[$name]}")
  echo "   $name: $count sessions"
  [ "$count" -ge 80 ] && [ "$count" -le 120 ] || fail "node $name holds $count of 300 sessions"
done
# Each node's records say its own sessions were resumed there.
resumed=$(cat "${node_dir[n1]}"/*.jsonl "${node_dir[n2]}"/*.jsonl "${node_dir[n3]}"/*.jsonl |
  grep -c '"event":"resumed"' || true)
[ "$resumed" -ge 300 ] || fail "the nodes' records hold $resumed resumes, not 300"
echo "   resumes through the balancer: p50 $(figure "$work/cut.json" "f['resume_p50_ms']") ms," \
     "p99 $(figure "$work/cut.json" "f['resume_p99_ms']") ms"

# ---- 2. a node dies ----------------------------------------------------------
step "2. node n1 killed in the middle of a run"
for name in n1 n2 n3; do rm -f "${node_dir[$name]}"/session-*.jsonl; done
RECORD_DIRS="${node_dir[n2]},${node_dir[n3]}"  # the survivors' records
bench 60 12 "$work/kill.json" &
bench_pid=$!
pids+=("$bench_pid")
wait_for 20 has_sessions "${node_dir[n1]}" || fail "no session reached n1"
sleep 4
killed_sessions=$(sessions_in "${node_dir[n1]}")
kill -KILL "${node_pid[n1]}"
killed_at=$(date +%s%N)
wait_for 5 lb_not_up node1 || fail "the balancer kept n1 up"
down_ms=$(( ($(date +%s%N) - killed_at) / 1000000 ))
echo "   n1 ($killed_sessions sessions) marked down by the balancer after $down_ms ms"
[ "$down_ms" -le 2000 ] || fail "n1 was marked down only after $down_ms ms"
wait "$bench_pid" || fail "bench_load failed during the kill"
echo "   failures: $(figure "$work/kill.json" "f['failure_codes']"), the last" \
     "$(figure "$work/kill.json" "f['failure_after_loss_max_ms']") ms after its loss"
expect "$work/kill.json" "f['connected'] == 60" "every conversation connected"
expect "$work/kill.json" "f['failed_events'] == $killed_sessions" "exactly n1's sessions failed"
expect "$work/kill.json" "list(f['failure_codes'].keys()) == ['2004']" "they failed with 2004"
expect "$work/kill.json" "f['failure_after_loss_max_ms'] <= $window_ms + 2000" "within the resume window"
expect "$work/kill.json" "f['lost_bytes'] == 0 and f['answers_differing'] == 0 and f['answers_missing'] == 0" "the other nodes lost nothing"
before=$(( $(sessions_in "${node_dir[n2]}") + $(sessions_in "${node_dir[n3]}") ))
bench 20 3 "$work/after-kill.json"
expect "$work/after-kill.json" "f['connected'] == 20 and f['failed_events'] == 0" "new sessions start without n1"
after=$(( $(sessions_in "${node_dir[n2]}") + $(sessions_in "${node_dir[n3]}") ))
[ $((after - before)) -eq 20 ] || fail "only $((after - before)) of 20 new sessions on n2 and n3"

# ---- 3. a node drains ----------------------------------------------------------
step "3. node n2 drained with SIGTERM in the middle of a run"
for name in n2 n3; do rm -f "${node_dir[$name]}"/session-*.jsonl; done
bench 40 12 "$work/drain.json" &
bench_pid=$!
pids+=("$bench_pid")
wait_for 20 has_sessions "${node_dir[n2]}" || fail "no session reached n2"
sleep 5
drained_sessions=$(sessions_in "${node_dir[n2]}")
kill -TERM "${node_pid[n2]}"
drain_status=0
wait "${node_pid[n2]}" || drain_status=$?
echo "   n2 ($drained_sessions sessions) drained and exited with status $drain_status"
[ "$drain_status" -eq 0 ] || fail "the drained node exited with $drain_status"
wait "$bench_pid" || fail "bench_load failed during the drain"
echo "   endings: $(figure "$work/drain.json" "f['failure_codes']"); answers matched:" \
     "$(figure "$work/drain.json" "f['answers_matched']"), cut: $(figure "$work/drain.json" "f['answers_cut']")"
expect "$work/drain.json" "f['connected'] == 40" "every conversation connected"
expect "$work/drain.json" "f['failed_events'] == $drained_sessions" "n2's sessions, and only they, ended"
expect "$work/drain.json" "list(f['failure_codes'].keys()) in ([], ['1009'])" "they ended with 1009"
expect "$work/drain.json" "f['lost_bytes'] == 0 and f['answers_differing'] == 0 and f['answers_missing'] == 0 and f['answers_cut'] == 0" "no turn failed: no answer lost or cut"

# ---- 4. the drained node comes back ----------------------------------------------
step "4. n2 started again takes new sessions"
start_node n2 2
wait_for 20 healthy n2 || fail "n2 did not become ready again"
wait_for 10 lb_up node2 || fail "the balancer does not see n2 up again"
RECORD_DIRS="${node_dir[n2]},${node_dir[n3]}"
bench 30 3 "$work/back.json"
expect "$work/back.json" "f['connected'] == 30 and f['failed_events'] == 0" "new sessions start"
back=$(sessions_in "${node_dir[n2]}")
echo "   n2 took $back of 30 new sessions"
[ "$back" -ge 1 ] || fail "n2 took no new session"

# ---- 5. a node that is full ---------------------------------------------------
step "5. n3 started again with decoders and room for two speakers: the rest go elsewhere"
kill -TERM "${node_pid[n3]}"
wait "${node_pid[n3]}" || fail "n3 did not drain cleanly"
start_node n3 2 --recognizers 1 --max-speakers 2
wait_for 60 healthy n3 || fail "n3 did not become ready with decoders"
wait_for 10 lb_up node3 || fail "the balancer does not see n3 up"
RECORD_DIRS="${node_dir[n2]},${node_dir[n3]}"
for name in n2 n3; do rm -f "${node_dir[$name]}"/session-*.jsonl; done
bench 20 3 "$work/full.json"
expect "$work/full.json" "f['connected'] == 20 and f['failed_events'] == 0" "every new session starts"
full_sessions=$(sessions_in "${node_dir[n3]}")
# The operations port listens on the node's loopback.
refused=$(ip netns exec "$prefix-n3" curl -s --max-time 2 "http://127.0.0.1:18444/metrics" |
  awk '$1 == "zorvik_refusals_total{reason=\"hearing_full\"}" { print $2 }') || true
echo "   n3 took $full_sessions of 20 new sessions and refused ${refused:-0} as full; the others took the rest"
[ "$full_sessions" -le 2 ] || fail "the full node took $full_sessions sessions"
[ "${refused:-0}" -ge 1 ] || fail "n3 refused no session as full: nothing was placed elsewhere for it"

step "passed"
