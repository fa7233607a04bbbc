#!/usr/bin/env bash
# Installs the aarch64 cross toolchain, the arm64 development packages that
# the build links, and qemu-user to run the results. Idempotent.
set -euo pipefail

packages=(
  crossbuild-essential-arm64 qemu-user-static
  libjsoncpp-dev:arm64 libssl-dev:arm64 libboost-dev:arm64 libboost-system-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  libespeak-ng-dev:arm64 libopus-dev:arm64 libsamplerate0-dev:arm64
  libturbojpeg0-dev:arm64 libjpeg-dev:arm64
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
