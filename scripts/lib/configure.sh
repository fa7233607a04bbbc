# Sourced by the build scripts from the top of the source tree.
#
#   zorvik_configure BUILD_DIR CMAKE_ARGS...
#
# configures BUILD_DIR with Ninja when it is installed (a build folder made
# earlier with another generator keeps it), through the compiler cache when
# there is one (scripts/lib/compiler-cache.sh), quietly: CMake's own messages
# are shown only when it fails. build_jobs is how many compiles run at once:
# one per core.
source scripts/lib/compiler-cache.sh
build_jobs=$(nproc)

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
