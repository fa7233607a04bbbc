#!/usr/bin/env bash
# Installs the packages of the Node.js load client (bench/node-client) from
# the npm registry, exactly as its package-lock.json pins them. For
# benchmarking only: building and testing the project do not need it.
# Idempotent: a second run finds them installed and does nothing.
set -euo pipefail

client_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../bench/node-client" && pwd)"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "install-bench-node.sh: '$tool' is missing; install Node.js 18 or later with npm" \
         "(Debian: apt-get install nodejs npm)" >&2
    exit 1
  fi
done

cd "$client_dir"
# npm records what it installed in node_modules/.package-lock.json: when it
# matches the lock file, everything pinned is there already.
if [ -f node_modules/.package-lock.json ] &&
   node -e '
     const want = require("./package-lock.json").packages;
     const have = require("./node_modules/.package-lock.json").packages;
     const same = Object.keys(want).filter((k) => k).every(
         (k) => have[k] && have[k].version === want[k].version && have[k].integrity === want[k].integrity);
     process.exit(same ? 0 : 1);' 2>/dev/null; then
  echo "install-bench-node.sh: bench/node-client packages already installed"
  exit 0
fi
npm ci --no-audit --no-fund
echo "install-bench-node.sh: bench/node-client packages installed"
