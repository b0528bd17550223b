#!/usr/bin/env bash
# tools/test's check for database servers the tests left: one below the
# run's folder is named, stopped and fails the suite; another run's is left
# alone.
set -eu
. "$(dirname "$0")/../../tools/leftovers.sh"

. "$(dirname "$0")/expect.sh"

tmp=$(mktemp -d)
ours=0 theirs=0
cleanup() {
  for pid in "$ours" "$theirs"; do
    [ "$pid" -eq 0 ] || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
# Stand-in servers: a program at an instance's server name, one in the run's
# folder and one in another run's whose name begins the same.
for run in run run-other; do
  mkdir -p "$tmp/$run/instance/bin"
  cp "$(command -v sleep)" "$tmp/$run/instance/bin/firebird"
done
"$tmp/run/instance/bin/firebird" 300 &
ours=$!
"$tmp/run-other/instance/bin/firebird" 300 &
theirs=$!
# Both are running under their names before the check looks.
for _ in $(seq 100); do
  pgrep -f "^$tmp/run-other/instance/bin/firebird" >/dev/null && pgrep -f "^$tmp/run/instance/bin/firebird" >/dev/null &&
    break
  sleep 0.1
done

rc=0; out=$(telu_check_left_over "$tmp/run" build 2>&1) || rc=$?
expect "a server left over fails the suite" 1 "$rc"
expect "a server left over is named" "database servers left running by the tests of build:
$ours $tmp/run/instance/bin/firebird 300" "$out"
status=0; wait "$ours" || status=$?
expect "the server left over is stopped" 137 "$status"
ours=0
if kill -0 "$theirs" 2>/dev/null; then alive=yes; else alive=no; fi
expect "another run's server runs on" yes "$alive"

rc=0; out=$(telu_check_left_over "$tmp/run" build 2>&1) || rc=$?
expect "none left: the suite passes" 0 "$rc"
expect "none left: nothing said" "" "$out"

[ "$fails" -eq 0 ] && echo "left-over check: all cases passed"
exit "$fails"
