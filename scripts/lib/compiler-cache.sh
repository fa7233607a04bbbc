# Sourced by the build scripts from the top of the source tree. When ccache
# is installed, compiles go through it, with paths taken relative to the
# tree, so that a fresh clone of the same sources (a CI run) reuses the
# objects an earlier build made. Sets compiler_cache_args for cmake.
compiler_cache_args=()
if command -v ccache > /dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=true
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
