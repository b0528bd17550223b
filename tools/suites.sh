# Sourced by tools/test: runs each suite to its end whatever the others did,
# then says in one line per suite which passed and which failed, so that a
# failure in the first never hides the state of the second.
#
#   telu_run_suites <name> <command> [<name> <command>...]
#
# A command is a function or program; it fails with a non-zero status (the
# caller's `set -e` does not reach into it: it returns on its own errors).
# Returns 0 when every suite passed, else 1.
telu_run_suites() {
  local names=() results=() name rc failed=0 i
  while [ $# -ge 2 ]; do
    name=$1
    rc=0
    "$2" || rc=$?
    shift 2
    names+=("$name")
    results+=("$rc")
    [ "$rc" -eq 0 ] || { failed=1; echo "=== the $name suite failed (exit $rc)"; }
  done
  echo "=== suites:"
  for i in "${!names[@]}"; do
    if [ "${results[$i]}" -eq 0 ]; then
      echo "  ${names[$i]}: passed"
    else
      echo "  ${names[$i]}: FAILED (exit ${results[$i]})"
    fi
  done
  return "$failed"
}
