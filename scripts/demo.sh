#!/usr/bin/env bash
# Plays one full-duplex turn of zorvikDemo with the samples against a local
# zorvik-service on loopback, then shows where the answer audio went. It
# installs and builds only what it runs (Release, in build-demo/): no test,
# benchmark or fuzzer.
#
#   scripts/demo.sh            the demo's defaults (wss://localhost:18443)
#   ZORVIK_API_KEY=... scripts/demo.sh   use that key instead of a random one
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib/stages.sh
stage "install" ./scripts/install-deps.sh demo

source scripts/lib/configure.sh
build_dir=build-demo
build() {
  zorvik_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZORVIK_BUILD_TESTS=OFF || return
  cmake --build "$build_dir" -j "$build_jobs" \
    --target zorvikDemo conversation zorvik-service zorvik-answer-to-wav
}
echo "== build ($build_dir)"
stage "build" build

run_dir="$PWD/$build_dir/demo-run"
rm -rf "$run_dir/out" "$run_dir/record" "$run_dir/port"
mkdir -p "$run_dir/out" "$run_dir/record"

# The key goes to the service through its environment and to the demo on its
# command line (the demo's own interface); it is never printed here.
key="${ZORVIK_API_KEY:-$(openssl rand -hex 16)}"

echo "== start zorvik-service on 127.0.0.1:18443"
ZORVIK_SERVICE_API_KEYS="$key" "$build_dir/service/zorvik-service" \
  --port 18443 --port-file "$run_dir/port" --cert-dir "$run_dir/tls" \
  --record-dir "$run_dir/record" >"$run_dir/service.log" 2>&1 &
service_pid=$!
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" || true
  fi
}
trap stop_service EXIT

for _ in $(seq 1 100); do
  [ -s "$run_dir/port" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "zorvik-service did not start:" >&2
    cat "$run_dir/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$run_dir/port" ] || { echo "zorvik-service did not start in time" >&2; exit 1; }

# Trust the service's own certificate for this run only.
export SSL_CERT_FILE="$run_dir/tls/cert.pem"

echo "== run zorvikDemo (full duplex, default URL wss://localhost:18443/api-ws/v1/inference)"
timeout 120 "$build_dir/demo/zorvikDemo" --apikey "$key" --mode full_duplex \
  --mic_file samples/question.pcm --jpeg_file samples/picture.jpg \
  --output_path "$run_dir/out" --simple_log 1 | tee "$run_dir/demo.log"
demo_status=${PIPESTATUS[0]}

stop_service
trap - EXIT

echo
echo "== service log ($run_dir/service.log)"
cat "$run_dir/service.log"
echo
echo "== answer audio"
found=0
while IFS= read -r -d '' file; do
  found=1
  echo "$file: $(stat -c %s "$file") bytes, sha256 $(sha256sum "$file" | cut -d' ' -f1)"
  # The demo's defaults ask for Opus at 24 kHz; make a WAV file beside it.
  "$build_dir/service/zorvik-answer-to-wav" opus 24000 "$file" "${file%.pcm}.wav" || true
done < <(find "$run_dir/out" -type f -name '*.pcm' -print0)
[ "$found" -eq 1 ] || echo "(none stored)"
echo "as sent by the service (answer lines of $run_dir/record):"
grep -h '"event":"answer"' "$run_dir"/record/*.jsonl || echo "(no answer recorded)"
echo
echo "The .pcm files hold the answer as sent: Opus packets, each behind a 2-byte"
echo "big-endian length (see docs/protocol.md). The .wav beside each is the same"
echo "answer decoded; play it with:  play <file>.wav   (sox), or aplay <file>.wav"
exit "$demo_status"
