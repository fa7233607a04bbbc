# Sourced by the build scripts from the top of the source tree. When ccache
# is installed, compiles go through it, with paths taken relative to the
# tree, so that a fresh clone of the same sources (a CI run) reuses the
# objects an earlier build made. The test programs share a precompiled
# header: ccache takes it when it may ignore the header's time stamps and
# the macros __DATE__ and __TIME__ (no source uses them). Sets
# compiler_cache_args for cmake.
compiler_cache_args=()
if command -v ccache > /dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
