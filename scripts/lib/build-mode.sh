# Sourced by the test scripts: which half of a pass to run.
#
#   build_mode [--build-only | --no-build]
#
# sets do_build and do_tests (both 1 without an argument); returns 2 for
# any other argument.
build_mode() {
  do_build=1 do_tests=1
  case "${1:-}" in
    "") ;;
    --build-only) do_tests=0 ;;
    --no-build) do_build=0 ;;
    *) return 2 ;;
  esac
}
