#!/usr/bin/env bash
# tools/test's suite runner with stand-in suites: a failing suite is named at
# once and at the end, the suites after it still run, and the run fails.
set -eu
. "$(dirname "$0")/../../tools/suites.sh"

fails=0
expect() {  # <what> <want> <got>
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- want:\n%s\n--- got:\n%s\n' "$1" "$2" "$3"
    fails=$((fails + 1))
  fi
}

good() { echo "good ran"; }
stops() { echo "stops ran"; return 8; }

# Each case: the suites, the run's status, its output.
rc=0; out=$(telu_run_suites plain stops sanitizer good) || rc=$?
expect "the first suite fails" 1 "$rc"
expect "the first suite fails: its line at once, the second still runs, both reported" "stops ran
=== the plain suite failed (exit 8)
good ran
=== suites:
  plain: FAILED (exit 8)
  sanitizer: passed" "$out"

rc=0; out=$(telu_run_suites plain good sanitizer stops) || rc=$?
expect "the second suite fails" 1 "$rc"
expect "the second suite fails: both reported" "good ran
stops ran
=== the sanitizer suite failed (exit 8)
=== suites:
  plain: passed
  sanitizer: FAILED (exit 8)" "$out"

rc=0; out=$(telu_run_suites plain good sanitizer good) || rc=$?
expect "both pass" 0 "$rc"
expect "both pass: both reported" "good ran
good ran
=== suites:
  plain: passed
  sanitizer: passed" "$out"

[ "$fails" -eq 0 ] && echo "suite runner: all cases passed"
exit "$fails"
