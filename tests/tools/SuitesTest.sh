#!/usr/bin/env bash
# tools/test's suite runner with stand-in suites: a failing suite is named at
# once and at the end, the suites after it still run, and the run fails; a
# run stopped part-way leaves nothing of its own behind.
set -eu
. "$(dirname "$0")/../../tools/suites.sh"

. "$(dirname "$0")/expect.sh"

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

# The guarded run, stopped part-way (Ctrl-C, a kill) or ending by itself:
# the stand-in suite starts a test program, a server that leaves the
# process tree (started from a program under the run's folder), a service
# that leaves it too (known by its TMPDIR) and, as root, a mount under the
# folder. None of it, nor the folder, is left afterwards.
state=$(mktemp -d)
trap 'xargs -r kill -KILL < "$state/pids" 2>/dev/null || true; rm -rf "$state"' EXIT
standin_suite() {
  sleep 300 & echo "$!" >> "$state/pids"
  mkdir -p "$TMPDIR/instance/bin" "$TMPDIR/mounted"
  cp "$(command -v sleep)" "$TMPDIR/instance/bin/firebird"
  setsid -f sh -c 'echo "$$" >> "$1"; exec "$2" 300' sh "$state/pids" "$TMPDIR/instance/bin/firebird"
  setsid -f sh -c 'echo "$$" >> "$1"; exec sleep 300' sh "$state/pids"
  if [ "$EUID" = 0 ]; then mount -t tmpfs standin "$TMPDIR/mounted"; fi
  touch "$state/started"
  [ "${1:-}" = ends ] && return 8
  wait
}
for how in INT TERM ends; do
  run=$(mktemp -d)
  : > "$state/pids"; rm -f "$state/started"
  set -m  # a background job of a script ignores INT otherwise
  (telu_run_guarded "$run" standin_suite "$how") >/dev/null 2>"$state/stderr" &
  guard=$!
  set +m
  for _ in $(seq 300); do [ -e "$state/started" ] && [ "$(wc -l < "$state/pids")" -ge 3 ] && break; sleep 0.1; done
  # Each process has written its pid before it runs its program.
  for _ in $(seq 300); do
    [ "$(grep -c . "$state/pids")" -ge 3 ] && [ -n "$(pgrep -f "^$run/instance/bin/firebird")" ] && break
    sleep 0.1
  done
  [ "$how" = ends ] || kill -"$how" "$guard"
  rc=0; wait "$guard" || rc=$?
  case $how in INT) want=130 ;; TERM) want=143 ;; ends) want=8 ;; esac
  expect "$how: the run's status" "$want" "$rc"
  left=
  while read -r pid; do
    # Gone, or ended and not yet waited for by init (a zombie), is not left.
    status=$(grep "^State:" "/proc/$pid/status" 2>/dev/null) || continue
    case $status in *zombie*) ;; *) left="$left $pid" ;; esac
  done < "$state/pids"
  expect "$how: no stand-in left running" "" "$left"
  expect "$how: no mount left" "" "$(awk -v run="$run/" 'index($5, run) == 1 { print $5 }' /proc/self/mountinfo)"
  expect "$how: the run's folder removed" "no folder" "$([ -e "$run" ] && echo "$run is there" || echo "no folder")"
  if [ "$how" = ends ]; then
    expect "$how: nothing said" "" "$(cat "$state/stderr")"
  else
    expect "$how: the stop said" "=== stopped: ending the programs and servers of this run and removing $run" \
      "$(cat "$state/stderr")"
  fi
done

[ "$fails" -eq 0 ] && echo "suite runner: all cases passed"
exit "$fails"
