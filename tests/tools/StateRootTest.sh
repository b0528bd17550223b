#!/usr/bin/env bash
# The tools' state-root check refuses the file system's root in every
# spelling: the state's folders would be the host's own. A folder of the
# caller's below a sticky folder passes.
set -eu
. "$(dirname "$0")/../../tools/stateroot.sh"

. "$(dirname "$0")/expect.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for root in / /// /. //.// /tmp/.. /tmp/../. /tmp/../tmp/..; do
  expect "$root is a spelling of /" / "$(realpath -e -- "$root")"
  rc=0; out=$(telu_check_state_root "$root" tool 2>&1) || rc=$?
  expect "$root is refused" 1 "$rc"
  expect "$root is refused in one line" "tool: state root $root refused: it is the file system's root /, not a folder of its own" "$out"
done

for root in "$tmp" "$tmp/not-made-yet" "$tmp/sub/.."; do
  rc=0; out=$(telu_check_state_root "$root" tool 2>&1) || rc=$?
  expect "$root is accepted" 0 "$rc"
  expect "$root is accepted silently" "" "$out"
done

[ "$fails" -eq 0 ] && echo "state root check: all cases passed"
exit "$fails"
