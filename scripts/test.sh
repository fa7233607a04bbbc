#!/usr/bin/env bash
# Builds the project and runs every test. Exits non-zero on any failure and
# then prints the output of each failed test.
#
#   scripts/test.sh                      native build, whole suite
#   scripts/test.sh --sanitizer address  AddressSanitizer + UBSan build (clang)
#   scripts/test.sh --sanitizer thread   ThreadSanitizer build (clang)
#   scripts/test.sh --all                all three, one after the other
#
# After the pass, --build-only stops once it is built and --no-build runs
# the tests of a build made before (CI builds one pass while the tests of
# the one before run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stages.sh
source scripts/lib/ctest-failures.sh
source scripts/lib/build-mode.sh

usage="usage: $0 [--sanitizer address|thread | --all] [--build-only | --no-build]"
sanitizer=""
case "${1:-}" in
  ""|--build-only|--no-build) ;;
  --sanitizer) sanitizer="${2:?--sanitizer needs address or thread}"; shift 2 ;;
  --all)
    "$0"
    "$0" --sanitizer address
    "$0" --sanitizer thread
    exit 0
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
build_mode "${1:-}" || { echo "$usage" >&2; exit 2; }

./scripts/install-deps.sh demo test bench samples browser

source scripts/lib/configure.sh
pass=native
build_dir="build"
cmake_args=("${test_build_args[@]}")
if [ -n "$sanitizer" ]; then
  pass=$sanitizer
  build_dir="build-$sanitizer"
  # The benchmarks are built (and kept compiling) by the native pass only:
  # no test runs them.
  cmake_args+=(-DZORVIK_SANITIZER="$sanitizer" -DCMAKE_CXX_COMPILER=clang++
               -DZORVIK_BUILD_BENCH=OFF)
fi

# (set -e does not reach into a function that stage runs: each step says
# its own failure.)
build() {
  zorvik_configure "$build_dir" "${cmake_args[@]}" || return
  cmake --build "$build_dir" -j "$build_jobs"
}
if [ "$do_build" -eq 1 ]; then
  echo "== configure and build ($build_dir)"
  stage "build ($pass)" build
fi
[ "$do_tests" -eq 1 ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

ctest_args=()
# Under ThreadSanitizer speech decodes slower than real time: the test of
# many demos speaking at once is left out there (see tests/e2e).
[ "$sanitizer" != thread ] || ctest_args+=(-LE slow-under-tsan)
echo "== tests ($build_dir)"
stage "tests ($pass)" run_ctest "$build_dir" -j8 --timeout 300 "${ctest_args[@]}"
