#!/usr/bin/env bash
# The SDK on a device, beside a Python and a Node.js client of the protocol:
# one conversation each against one local zorvik-service, in one sitting,
# microphone audio in 20 ms and in 100 ms chunks in real time, a picture
# every 500 ms, over ws and wss. Prints a table per client: CPU per
# conversation-second, instructions (where perf can count them), wake-ups
# per second while streaming and while connected and idle, threads,
# resident memory.
#
#   bench/device-case.sh [BUILD_DIR] [-- options of bench/device_case.py]
#     BUILD_DIR  default build (needs the targets device_peer, zorvik-service)
#
#   bench/device-case.sh build -- --sdk-lib before=/tmp/old-sdk
#       also runs the SDK's client on an older libconversation.so
#   bench/device-case.sh build -- --seconds 20 --idle 10 --schemes ws --chunks 100
#
# Needs perf (linux-perf), python3-websockets and the Node client's packages
# (scripts/install-bench-node.sh). Each run is bounded: --seconds of
# streaming, --idle seconds idle, a few seconds to connect and stop.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build="$(cd "$1" && pwd)"
  shift
fi
[ "${1:-}" = "--" ] && shift

for binary in bench/device_peer; do
  if [ ! -x "$build/$binary" ]; then
    echo "device-case.sh: $build/$binary is missing;" \
         "cmake --build $build --target device_peer zorvik-service" >&2
    exit 1
  fi
done
"$root/scripts/install-bench-node.sh" > /dev/null
exec /usr/bin/python3 "$root/bench/device_case.py" --build "$build" "$@"
