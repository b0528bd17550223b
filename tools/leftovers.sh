# Sourced by tools/test: every test program stops its own database servers;
# none may be left over.
#
#   telu_check_left_over <run folder> <suite>
#
# Names the servers below the run's own temporary folder that still run,
# then stops them; servers of anything else on the machine are not looked
# at. Returns 1 when there were any, so the suite fails whichever program
# left one.
telu_check_left_over() {
  local left
  left=$(pgrep -af "^$1/.*/bin/firebird" || true)
  if [ -n "$left" ]; then
    echo "database servers left running by the tests of $2:" >&2
    echo "$left" >&2
    pgrep -f "^$1/.*/bin/firebird" | xargs -r kill -KILL || true
    return 1
  fi
}
