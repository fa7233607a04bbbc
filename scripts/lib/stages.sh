# Sourced by the build and test scripts: named, timed stages.
#
#   stage NAME COMMAND...   runs COMMAND, prints "== NAME: N s" after it and,
#                           when ZORVIK_STAGE_LOG names a file, adds the line
#                           "NAME<TAB>SECONDS<TAB>ok|failed" to it; returns
#                           COMMAND's status
#   stage_table FILE        prints such a file as a table (stages may have
#                           overlapped: their sum can exceed the wall clock)
stage() {
  local name=$1; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  local took=$((SECONDS - start)) result=ok
  [ "$status" -eq 0 ] || result=failed
  if [ "$status" -eq 0 ]; then
    echo "== $name: $took s"
  else
    echo "== $name: failed with status $status after $took s"
  fi
  if [ -n "${ZORVIK_STAGE_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$took" "$result" >> "$ZORVIK_STAGE_LOG"
  fi
  return "$status"
}

stage_table() {
  [ -s "$1" ] || return 0
  awk -F'\t' '
    { printf "  %-36s %6d s  %5.1f min  %s\n", $1, $2, $2 / 60, $3 }' "$1"
}
