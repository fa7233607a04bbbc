#!/usr/bin/env bash
# The playground page in headless chromium against the real service:
#   run-playground-test.sh SERVICE_BIN WEB_DIR SAMPLES_DIR WORK_DIR
# Installs the pinned driver (package-lock.json) into WORK_DIR with npm ci,
# makes the fake microphone and camera from the samples, runs
# playground_test.mjs, and leaves a screenshot of each case in
# WORK_DIR/screenshots. Exits 77 (skipped) when chromium or Node.js is
# missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
service=$1 web=$2 samples=$3 work=$4

if [ ! -x /usr/bin/chromium ]; then
  echo "SKIPPED: /usr/bin/chromium is not installed (scripts/install-deps.sh browser)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: Node.js and npm are needed to drive chromium"
  exit 77
fi

mkdir -p "$work"
cp "$here/playground_test.mjs" "$work/"
# npm ci only when the pinned driver changed (it empties node_modules first).
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
"$here/make-media.sh" "$samples" "$work/media"
rm -rf "$work/screenshots"
cd "$work"
node --test-reporter=spec playground_test.mjs \
  "$service" "$web" "$work/media" "$work/screenshots" 2>&1 || status=$?
echo "screenshots: $work/screenshots"
if [ -n "${status:-}" ] && [ -f "$work/screenshots/service.log" ]; then
  echo "the service's log, its last lines:"
  tail -n 60 "$work/screenshots/service.log"
fi
exit "${status:-0}"
