#!/usr/bin/env bash
# Installs every Debian package that building and testing the project needs.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  cmake g++ make pkg-config clang libclang-rt-14-dev
  # a compiler cache: a second build of the same sources takes minutes less
  ccache
  # networking, TLS and JSON
  libboost-dev libboost-system-dev libssl-dev openssl ca-certificates libjsoncpp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # figures: CPU and peak memory of a run (/usr/bin/time), profiles
  time linux-perf
  # pictures of the figures (bench/plot-figures.sh)
  gnuplot-nox python3
  # the service: speech, audio coding, resampling, pictures
  espeak-ng libespeak-ng-dev espeak-ng-data libopus-dev libsamplerate0-dev
  libturbojpeg0-dev libjpeg-dev
  # the service's perception: speech recognition, faces, text (optional in
  # the build: without them the service builds without perception)
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libopencv-objdetect-dev opencv-data libtesseract-dev tesseract-ocr-eng
  # sample making and checks
  sox imagemagick
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
