#!/usr/bin/env bash
# Builds the whole project for 64-bit Arm Linux and runs the test suite under
# qemu-user. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/install-cross-deps.sh

# Tests start other programs of the build (the demo, the service), so the
# kernel itself must know how to run aarch64 binaries: register qemu with
# binfmt_misc unless that is done already.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register
fi

# The perception libraries come from an arm64 sysroot (their -dev packages
# cannot be installed beside the amd64 ones); kept between runs.
sysroot_dir="$PWD/build-aarch64-sysroot"
echo "== arm64 sysroot ($sysroot_dir)"
./scripts/make-arm64-sysroot.sh "$sysroot_dir"

source scripts/compiler-cache.sh
build_dir="build-aarch64"
echo "== configure and build ($build_dir)"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DZORVIK_ARM64_SYSROOT="$sysroot_dir" "${compiler_cache_args[@]}" >/dev/null
cmake --build "$build_dir" -j2

for binary in "$build_dir"/demo/zorvikDemo $(find "$build_dir" -name 'libconversation.so.*.*.*' -o -name zorvik-service -type f); do
  file -L "$binary"
  file -L "$binary" | grep -q "ARM aarch64" || { echo "$binary is not an aarch64 binary" >&2; exit 1; }
done

# A missing library would silently give the stand-ins: the service must
# link all three.
service="$build_dir/service/zorvik-service"
needed=$(aarch64-linux-gnu-readelf -d "$service")
for lib in libpocketsphinx libopencv_objdetect libtesseract; do
  grep -q "NEEDED.*\[$lib\.so" <<< "$needed" ||
    { echo "$service does not link $lib: perception stand-ins were built" >&2; exit 1; }
done

# A spoken question takes a minute or two to decode under emulation: the
# tests that decode many run natively (here by hand with
# ctest -L slow-under-emulation); the other end-to-end tests run a service
# that recognizes nothing there.
# The end-to-end tests run whole emulated processes (service, demo, SDK)
# against each other's timeouts: they run after the others, two at a time
# on two cores, so that a starved client does not miss its connect time (an
# emulated TLS handshake with three at once once took the demo past its 10 s).
echo "== tests under emulation ($build_dir)"
ctest --test-dir "$build_dir" -j8 --output-on-failure --timeout 900 \
  -LE 'slow-under-emulation|end-to-end'
echo "== end-to-end tests under emulation ($build_dir)"
ctest --test-dir "$build_dir" -j2 --output-on-failure --timeout 900 \
  -L end-to-end -LE slow-under-emulation

