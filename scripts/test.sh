#!/usr/bin/env bash
# Builds the project and runs every test. Exits non-zero on any failure.
#
#   scripts/test.sh                      native build, whole suite
#   scripts/test.sh --sanitizer address  AddressSanitizer + UBSan build (clang)
#   scripts/test.sh --sanitizer thread   ThreadSanitizer build (clang)
#   scripts/test.sh --all                all three, one after the other
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer=""
case "${1:-}" in
  "") ;;
  --sanitizer) sanitizer="${2:?--sanitizer needs address or thread}" ;;
  --all)
    "$0"
    "$0" --sanitizer address
    "$0" --sanitizer thread
    exit 0
    ;;
  *) echo "usage: $0 [--sanitizer address|thread | --all]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh

source scripts/compiler-cache.sh
build_dir="build"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache_args[@]}")
if [ -n "$sanitizer" ]; then
  build_dir="build-$sanitizer"
  cmake_args+=(-DZORVIK_SANITIZER="$sanitizer" -DCMAKE_CXX_COMPILER=clang++)
fi

echo "== configure and build ($build_dir)"
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== tests ($build_dir)"
ctest_args=()
# Under ThreadSanitizer speech decodes slower than real time: the test of
# many demos speaking at once is left out there (see tests/e2e).
[ "$sanitizer" != thread ] || ctest_args+=(-LE slow-under-tsan)
ctest --test-dir "$build_dir" -j8 --output-on-failure --timeout 300 "${ctest_args[@]}"
