#!/usr/bin/env bash
# Installs the Debian packages for the purposes named (scripts/lib/packages.sh
# holds the lists):
#
#   scripts/install-deps.sh                  demo test bench samples browser: all that
#                                            building and testing natively need
#   scripts/install-deps.sh demo             only what the demo's path needs
#   scripts/install-deps.sh cross packaging  any purposes, in any number
#
# Idempotent and non-interactive: packages already present are left alone,
# and apt is not asked for anything when none is missing.
set -euo pipefail
. "$(dirname "$0")/lib/packages.sh"

purposes=("$@")
[ "${#purposes[@]}" -gt 0 ] || purposes=(demo test bench samples browser)

wanted=()
for purpose in "${purposes[@]}"; do
  list=$(packages_for "$purpose") ||
    { echo "install-deps.sh: no purpose '$purpose' (see scripts/lib/packages.sh)" >&2; exit 2; }
  mapfile -t -O "${#wanted[@]}" wanted <<< "$list"
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The arm64 packages need the architecture known to dpkg and its lists.
need_update=0
if printf '%s\n' "${wanted[@]}" | grep -q ':arm64$' &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ "${#missing[@]}" -gt 0 ] || [ "$need_update" -eq 1 ] || exit 0

echo "== install ${#missing[@]} Debian packages (${purposes[*]})"
$SUDO apt-get update -qq
[ "${#missing[@]}" -eq 0 ] ||
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
