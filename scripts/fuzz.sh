#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, coverage) and runs each one
# for a bounded time on a copy of its seed corpus, one per core at a time.
# Exits non-zero when a target finds a crash; the crashing input is left in
# build-fuzz/findings/.
#
#   scripts/fuzz.sh [--build-only | --no-build] [seconds per target, default 30]
#
# --build-only stops once the targets are built; --no-build runs the
# targets of a build made before.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stages.sh
source scripts/lib/build-mode.sh
case "${1:-}" in
  --build-only|--no-build) build_mode "$1"; shift ;;
  *) build_mode ;;
esac
seconds="${1:-30}"

./scripts/install-deps.sh demo test
source scripts/lib/configure.sh
build_dir="build-fuzz"

targets=()
# The targets this build has (a target's libraries may be missing here).
find_targets() {
  local known source name
  known="$(cmake --build "$build_dir" --target help)" || return
  for source in fuzz/*_fuzz.cc; do
    name="$(basename "$source" .cc)"
    if grep -Eq "(^|[ .])$name(:|$| )" <<<"$known"; then targets+=("$name"); fi
  done
  [ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets to build" >&2; return 1; }
}
build() {
  zorvik_configure "$build_dir" "${test_build_args[@]}" -DZORVIK_SANITIZER=fuzz \
    -DZORVIK_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ || return
  find_targets || return
  cmake --build "$build_dir" -j "$build_jobs" --target "${targets[@]}"
}
if [ "$do_build" -eq 1 ]; then
  stage "build (fuzz)" build
else
  find_targets
fi
[ "$do_tests" -eq 1 ] || exit 0

# One target: its corpus copied, run for the time given, its log kept.
fuzz_one() {
  local name=$1 work="$build_dir/corpus/$1"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1 "$build_dir/fuzz/$name" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -artifact_prefix="$build_dir/findings/$name-" -print_final_stats=1 \
    "$work" > "$build_dir/$name.log" 2>&1
}

# The targets run side by side, as many at once as there are cores.
run_all() {
  mkdir -p "$build_dir/findings"
  local status=0 i j name pids
  for ((i = 0; i < ${#targets[@]}; i += build_jobs)); do
    pids=()
    for ((j = i; j < i + build_jobs && j < ${#targets[@]}; j++)); do
      echo "== ${targets[j]} for ${seconds}s"
      fuzz_one "${targets[j]}" &
      pids+=($!)
    done
    for ((j = i; j < i + build_jobs && j < ${#targets[@]}; j++)); do
      name=${targets[j]}
      if wait "${pids[j - i]}"; then
        echo "   $name: $(grep -E "stat::number_of_executed_units|stat::peak_rss_mb" \
                              "$build_dir/$name.log" | tr -s ' \n' ' ')"
      else
        echo "$name found a crash:" >&2
        tail -40 "$build_dir/$name.log" >&2
        status=1
      fi
    done
  done
  return $status
}
stage "fuzzing" run_all
