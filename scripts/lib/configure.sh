# Sourced by the build scripts from the top of the source tree.
#
#   zorvik_configure BUILD_DIR CMAKE_ARGS...
#
# configures BUILD_DIR with Ninja when it is installed (a build folder made
# earlier with another generator keeps it), through the compiler cache when
# there is one (scripts/lib/compiler-cache.sh), quietly: CMake's own messages
# are shown only when it fails. build_jobs is how many compiles run at once:
# one per core, but no more than one per 2 GiB of available memory (a file
# that uses Beast takes up to 1.5 GB to compile under the sanitizers).
# test_build_args are the test builds' build type: RelWithDebInfo with line
# tables only (-g1): backtraces and sanitizer reports keep their files and
# lines, and the files that use Beast compile in two thirds of the time full
# debug information takes.
source scripts/lib/compiler-cache.sh
test_build_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
build_jobs=$(nproc)
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
if [ "${available_kib:-0}" -gt 0 ]; then
  jobs_by_memory=$(( available_kib / (2 * 1024 * 1024) ))
  [ "$jobs_by_memory" -ge 1 ] || jobs_by_memory=1
  [ "$build_jobs" -le "$jobs_by_memory" ] || build_jobs=$jobs_by_memory
fi

zorvik_configure() {
  local dir=$1; shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  local log
  log=$(mktemp)
  if ! cmake -S . -B "$dir" "${generator[@]}" "${compiler_cache_args[@]}" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
