#!/usr/bin/env bash
# Builds the project for 64-bit Arm Linux and runs under qemu-user the tests
# whose faults may depend on the machine: the SDK, the codecs, the service's
# media and network, looking, and whole turns of the real programs (test
# programs marked TARGET_SPECIFIC; the others hold code that is the same on
# every machine, run by the native passes). Exits non-zero on any failure
# and then prints the output of each failed test.
#
#   scripts/test-aarch64.sh [--build-only | --no-build]
#
# --build-only stops once it is built; --no-build runs the tests of a build
# made before.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stages.sh
source scripts/lib/ctest-failures.sh
source scripts/lib/build-mode.sh
build_mode "${1:-}" || { echo "usage: $0 [--build-only | --no-build]" >&2; exit 2; }

./scripts/install-deps.sh demo test cross roots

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
if [ "$do_build" -eq 1 ]; then
  echo "== arm64 sysroot ($sysroot_dir)"
  stage "arm64 sysroot" ./scripts/make-arm64-sysroot.sh "$sysroot_dir"
fi

source scripts/lib/configure.sh
build_dir="build-aarch64"
build() {
  zorvik_configure "$build_dir" "${test_build_args[@]}" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DZORVIK_ARM64_SYSROOT="$sysroot_dir" -DZORVIK_TARGET_SPECIFIC_TESTS_ONLY=ON || return
  cmake --build "$build_dir" -j "$build_jobs"
}
if [ "$do_build" -eq 1 ]; then
  echo "== configure and build ($build_dir)"
  stage "build (aarch64)" build
fi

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
[ "$do_tests" -eq 1 ] || exit 0

# A spoken question takes a minute or two to decode under emulation: the
# tests that decode many run natively (here by hand with
# ctest -L slow-under-emulation); the other end-to-end tests run a service
# that recognizes nothing there.
# The end-to-end tests run whole emulated processes (service, demo, SDK)
# against each other's timeouts: they run after the others, two at a time
# on two cores, so that a starved client does not miss its connect time (an
# emulated TLS handshake with three at once once took the demo past its 10 s).
echo "== tests under emulation ($build_dir)"
stage "tests (aarch64)" run_ctest "$build_dir" -j8 --timeout 900 \
  -LE 'slow-under-emulation|end-to-end'
echo "== end-to-end tests under emulation ($build_dir)"
stage "end-to-end tests (aarch64)" run_ctest "$build_dir" -j2 --timeout 900 \
  -L end-to-end -LE slow-under-emulation

