#!/usr/bin/env bash
# The tools' state-root check and the programs' accept and refuse the same
# roots, each refusal for the same reason: every case of StateRoots.txt is
# judged by telu_check_state_root and by <judge> (a program that prints what
# platform::StateRootRefusal says of each root it is given), in one fixture.
# Usage: StateRootTest.sh <judge>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/stateroot.sh"
. "$here/expect.sh"
judge=${1:?usage: StateRootTest.sh <judge program>}

# The fixture holds folders of another account.
if [ "$EUID" -ne 0 ] || ! nobody=$(id -u nobody 2>/dev/null); then
  echo "state root check: needs root and the account nobody"
  exit 77
fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
chmod 0755 "$T"

# Sets <name> to <text> with $T, $NOBODY and {long:N} put in; {long:N}
# stands for names of 200 bytes below $T, the last one shorter, N bytes in
# all. (No subshells: under load each costs as much as a whole check.)
expand() {  # <name> <text>
  local _text=${2//\$T/$T} _long _zeros
  _text=${_text//\$NOBODY/$nobody}
  printf -v _zeros '%0200d' 0
  while [[ "$_text" =~ \{long:([0-9]+)\} ]]; do
    _long=$T
    # The last name is never empty, whatever the length of $T: a name one
    # short of its 200 keeps a byte for it.
    while [ $((BASH_REMATCH[1] - ${#_long} - 1)) -gt 200 ]; do
      if [ $((BASH_REMATCH[1] - ${#_long} - 1)) -eq 201 ]; then _long+=/${_zeros:1}; else _long+=/$_zeros; fi
    done
    _long+=/${_zeros:0:$((BASH_REMATCH[1] - ${#_long} - 1))}
    _text=${_text/"${BASH_REMATCH[0]}"/$_long}
  done
  printf -v "$1" '%s' "$_text"
}

roots=() wants=()
while IFS= read -r line; do
  read -r kind name detail owner <<<"$line" || true
  case "$kind" in
    '' | '#'*) ;;
    folder) mkdir -m "$detail" "$T/$name" && chown "$owner" "$T/$name" ;;
    file) install -m "$detail" -o "$owner" /dev/null "$T/$name" ;;
    link) ln -s "$detail" "$T/$name" && chown -h "$owner" "$T/$name" ;;
    accepted)
      expand root "$name"
      roots+=("$root")
      wants+=(accepted) ;;
    refused)
      expand root "$name"
      expand reason "${line#refused "$name" }"
      roots+=("$root")
      wants+=("state root $root refused: $reason")
      if [ "$reason" = "it is the file system's root /, not a folder of its own" ]; then
        expect "$root is a spelling of /" / "$(realpath -e -- "$root")"
      fi ;;
    *) echo "StateRoots.txt: cannot read: $line"; exit 1 ;;
  esac
done <"$here/StateRoots.txt"

mapfile -t judged < <(cd "$T" && "$judge" "${roots[@]}")
expect "the judge answers each root" "${#roots[@]}" "${#judged[@]}"
# Judged in $T by this shell itself, as the tools judge (their cache of
# what stat said held over from case to case, as in one run of a tool).
cd "$T"
said=$(mktemp)
trap 'rm -rf "$T" "$said"' EXIT
for i in "${!roots[@]}"; do
  root=${roots[$i]} want=${wants[$i]}
  rc=0
  telu_check_state_root "$root" tool 2>"$said" || rc=$?
  out=''
  IFS= read -r -d '' out <"$said" || true
  out=${out%$'\n'}
  if [ "$rc" -eq 0 ] && [ -z "$out" ]; then shell=accepted
  elif [ "$rc" -ne 0 ]; then shell=${out#tool: }
  else shell="accepted, saying: $out"
  fi
  program=${judged[$i]:-}
  # A refusal may add what the system said of a part it could not read
  # ("... cannot be resolved: Too many levels of symbolic links").
  case "$shell" in "$want: "*) shell=$want ;; esac
  case "$program" in "$want: "*) program=$want ;; esac
  expect "the tools' check of $root" "$want" "$shell"
  expect "the programs' check of $root" "$want" "$program"
done

[ "$fails" -eq 0 ] && echo "state root check: all ${#roots[@]} roots judged alike by the tools and the programs"
exit "$fails"
