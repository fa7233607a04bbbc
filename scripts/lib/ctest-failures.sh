# Sourced by the test scripts.
#
#   run_ctest BUILD_DIR CTEST_ARGS...   ctest on BUILD_DIR; when it fails,
#                                       print_failed_tests, and status 1
#   print_failed_tests BUILD_DIR
#
# After a ctest run that failed: prints, for each failed test, its failed
# assertions (a test's own output can be long enough to hide them) and the
# last 200 lines of its output, from the run's log; then their names. When
# ZORVIK_FAILED_TESTS names a file, adds "BUILD_DIR: NAME" lines to it.
print_failed_tests() {
  local dir=$1
  local failed="$dir/Testing/Temporary/LastTestsFailed.log"
  local log="$dir/Testing/Temporary/LastTest.log"
  [ -s "$failed" ] || return 0
  local names=() line
  while IFS= read -r line; do names+=("${line#*:}"); done < "$failed"
  local name
  for name in "${names[@]}"; do
    echo
    echo "==== output of the failed test $name ($dir)"
    # One test's block runs from its "Testing: NAME" line to its
    # "time elapsed" line.
    local block
    block=$(awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, ": ") + 2) == name) }
      inside { print }
      inside && index($0, "\"" name "\" time elapsed") == 1 { inside = 0 }' "$log")
    echo "-- failed assertions and sanitizer reports:"
    grep -A 6 -E ': Failure$|(ERROR|WARNING): [A-Za-z]+Sanitizer|runtime error:' <<< "$block" | head -n 120 || true
    echo "-- the end of its output:"
    tail -n 200 <<< "$block"
  done
  echo
  echo "==== failed tests in $dir: ${names[*]}"
  if [ -n "${ZORVIK_FAILED_TESTS:-}" ]; then
    for name in "${names[@]}"; do echo "$dir: $name" >> "$ZORVIK_FAILED_TESTS"; done
  fi
}

run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" "$@" || { print_failed_tests "$dir"; return 1; }
}
