#!/usr/bin/env bash
# The tools' state-root check refuses the file system's root in every
# spelling: the state's folders would be the host's own, and a root named
# with "." or "..". A folder of the caller's below a sticky folder passes.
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

# A "." or ".." names whatever folder stands there once a missing part
# is made: refused, the way the C++ check refuses it.
mkdir "$tmp/sub"
for root in "$tmp/sub/.." "$tmp/missing/.." "$tmp/./sub" "$tmp/sub/." "sub/../sub"; do
  rc=0; out=$(cd "$tmp" && telu_check_state_root "$root" tool 2>&1) || rc=$?
  expect "$root is refused" 1 "$rc"
  expect "$root is refused in one line" "tool: state root $root refused: it holds \".\" or \"..\"; name the folder by its own path" "$out"
done

for root in "$tmp" "$tmp/not-made-yet" "$tmp/sub" "$tmp//sub/"; do
  rc=0; out=$(telu_check_state_root "$root" tool 2>&1) || rc=$?
  expect "$root is accepted" 0 "$rc"
  expect "$root is accepted silently" "" "$out"
done

[ "$fails" -eq 0 ] && echo "state root check: all cases passed"
exit "$fails"
