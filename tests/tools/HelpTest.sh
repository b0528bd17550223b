#!/usr/bin/env bash
# Every program and tool the README names answers --help and -h with its
# usage on standard output and exit 0, and a word it does not take on
# standard error with a failing exit; either way it does nothing else: on a
# fresh state root nothing is made, no program is started (the tools' copies
# find stand-ins for cmake, apt-get and the other commands they would run,
# which note each call) and nothing is left running.
# Usage: HelpTest.sh <telu> <telu-demo> <telu-boot> <telu-handover>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/expect.sh"
[ $# = 4 ] || { echo "usage: HelpTest.sh <telu> <telu-demo> <telu-boot> <telu-handover>"; exit 1; }
telu=$1 demo=$2 boot=$3 handover=$4

base=$(mktemp -d)
notes=$(mktemp -d)
trap 'rm -rf "$base" "$notes"' EXIT
chmod 0755 "$base"
# A checkout of the tools alone, root's: should a tool go past its usage, it
# stops at its first build step instead of building this tree.
checkout=$base/checkout
mkdir -p "$checkout/tools" "$checkout/.ci"
cp "$here/../../tools/"* "$checkout/tools/"
cp "$here/../../.ci/run" "$checkout/.ci/run"
stand_ins=$base/bin
mkdir "$stand_ins"
for command in cmake ctest make apt-get eatmydata setpriv useradd groupadd isql-fb systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>%s/calls\nexit 1\n' "$command" "$notes" >"$stand_ins/$command"
  chmod 0755 "$stand_ins/$command"
done
root=$base/root
mark=telu-help-test-$$

# <name> <exit code> <stream> <start of what it says> <command ...>: the
# stream that says it (out or err) is the only one written.
cases=(
  "telu|0|out|usage: telu|$telu"
  "telu-demo|0|out|usage: telu-demo|$demo"
  "telu-boot|0|out|usage: [TELU_ROOT=<state root>] $boot|$boot"
  "telu-handover|0|out|usage: $handover|$handover"
  "tools/quickstart|0|out|usage: [TELU_ROOT=<state root>]|$checkout/tools/quickstart"
  "tools/test|0|out|usage: tools/test|$checkout/tools/test"
  "tools/instance|0|out|usage: instance|$checkout/tools/instance"
  "tools/install-instance|0|out|usage: install-instance|$checkout/tools/install-instance"
  ".ci/run|0|out|usage: tools/test|$checkout/.ci/run"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name code stream said program <<<"$row"
  for word in --help -h --hlep; do
    want_code=$code want_stream=$stream want_said=$said
    if [ "$word" = --hlep ]; then
      want_stream=err
      case "$name" in
        telu) want_code=1 want_said='telu: "--hlep" is no keyword' ;;
        telu-demo | telu-boot | telu-handover) want_code=2 want_said=usage: ;;
        tools/quickstart) want_code=1 want_said='quickstart: takes no argument (given: --hlep)' ;;
        tools/test | .ci/run) want_code=1 want_said='test: takes no argument (given: --hlep)' ;;
        tools/instance) want_code=1 want_said='instance: usage:' ;;
        tools/install-instance) want_code=1 want_said='install-instance: usage:' ;;
      esac
    fi
    before=$(find "$base" | sort)
    rm -f "$notes/calls"
    rc=0
    # A run that took the word for something else is ended by the bound.
    (cd "$base" && exec env PATH="$stand_ins:$PATH" TELU_ROOT="$root" TMPDIR="$base" TELU_HELP_MARK="$mark" \
      timeout 60 "$program" "$word") >"$notes/out" 2>"$notes/err" || rc=$?
    out=$(cat "$notes/out") err=$(cat "$notes/err")
    expect "$name $word: exit code" "$want_code" "$rc"
    if [ "$want_stream" = out ]; then
      expect "$name $word: its usage on standard output" "$want_said" "${out:0:${#want_said}}"
      expect "$name $word: nothing on standard error" "" "$err"
    else
      expect "$name $word: one line on standard error first" "$want_said" "${err:0:${#want_said}}"
      expect "$name $word: nothing on standard output" "" "$out"
    fi
    expect "$name $word: no state root made" "" "$(ls -d "$root" 2>/dev/null || true)"
    expect "$name $word: nothing made" "$before" "$(find "$base" | sort)"
    expect "$name $word: no command run" "" "$(cat "$notes/calls" 2>/dev/null || true)"
    # Whatever it started carries the mark in its environment.
    left=$(grep -lsz "^TELU_HELP_MARK=$mark\$" /proc/[0-9]*/environ 2>/dev/null | grep -v "^/proc/$$/" || true)
    expect "$name $word: nothing left running" "" "$left"
  done
done

[ "$fails" -eq 0 ] && echo "help: every program and tool answered --help and -h, and a wrong word, and did nothing else"
exit "$fails"
