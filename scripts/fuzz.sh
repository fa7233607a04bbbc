#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, coverage) and runs each one
# for a bounded time on a copy of its seed corpus. Exits non-zero when a
# target finds a crash; the crashing input is left in build-fuzz/findings/.
#
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

./scripts/install-deps.sh
source scripts/compiler-cache.sh
build_dir="build-fuzz"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_SANITIZER=fuzz \
  -DCMAKE_CXX_COMPILER=clang++ "${compiler_cache_args[@]}" >/dev/null

known="$(cmake --build "$build_dir" --target help)"
targets=()
for source in fuzz/*_fuzz.cc; do
  name="$(basename "$source" .cc)"
  if grep -qx "\.\.\. $name" <<<"$known"; then targets+=("$name"); fi
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets to build" >&2; exit 1; }
cmake --build "$build_dir" -j2 --target "${targets[@]}"

mkdir -p "$build_dir/findings"
status=0
for name in "${targets[@]}"; do
  work="$build_dir/corpus/$name"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build_dir/fuzz/$name" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -artifact_prefix="$build_dir/findings/$name-" -print_final_stats=1 \
      "$work" 2>"$build_dir/$name.log"; then
    echo "$name found a crash:" >&2
    tail -40 "$build_dir/$name.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build_dir/$name.log" || true
  fi
done
exit $status
