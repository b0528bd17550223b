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

# Runs a command (the suites) with the run's folder as TMPDIR, and removes
# that folder when it ends. Stopped part-way (Ctrl-C, a kill of the run:
# INT, TERM, HUP), it stops what the run started before it goes: the test
# programs, the database servers they started (which leave the process tree)
# and the mounts they made under the folder.
#
#   telu_run_guarded <run folder> <command...>
#
# Returns the command's status, or 128 + the signal's number when stopped.
# The clean-up runs where `set -e` does not reach: a process that ends by
# itself while it is stopped fails its kill, and that is no failure.
telu_run_guarded() {
  local run=$1; shift
  _telu_run_folder=$run
  _telu_run_guard=$BASHPID
  trap '_telu_run_stopped 130' INT
  trap '_telu_run_stopped 143' TERM
  trap '_telu_run_stopped 129' HUP
  # In the background, so that the shell runs its trap at once, not when
  # the suite ends.
  TMPDIR=$run "$@" &
  local rc=0
  wait "$!" || rc=$?
  trap - INT TERM HUP
  _telu_run_cleanup || true
  return "$rc"
}

_telu_run_stopped() {  # <status>
  trap '' INT TERM HUP
  echo "=== stopped: ending the programs and servers of this run and removing $_telu_run_folder" >&2
  _telu_run_cleanup || true
  exit "$1"
}

# The run's processes: those below the guard, those started from a program
# under the run's folder, and those whose TMPDIR is the run's folder (the
# servers and services that left the tree). Never the guard nor what runs
# it.
_telu_run_processes() {
  local -A parent=() keep=() ended=()
  local pid ppid rest var at
  while read -r pid ppid rest; do
    parent[$pid]=$ppid
    [ "${rest:0:1}" != Z ] || ended[$pid]=1
  done < <(ps -e -o pid=,ppid=,stat=)
  at=$_telu_run_guard
  while [ -n "$at" ] && [ "$at" != 0 ]; do keep[$at]=1; at=${parent[$at]:-}; done
  for pid in "${!parent[@]}"; do
    [ -z "${keep[$pid]:-}" ] || continue
    [ -z "${ended[$pid]:-}" ] || continue
    # This listing and its own helpers (ps) are not the run's.
    at=$pid
    while [ -n "$at" ] && [ "$at" != 0 ] && [ "$at" != "$_telu_run_guard" ] && [ "$at" != "$BASHPID" ]; do
      at=${parent[$at]:-}
    done
    [ "$at" != "$BASHPID" ] || continue
    if [ "$at" = "$_telu_run_guard" ]; then echo "$pid"; continue; fi
    # Kernel threads have neither program nor environment.
    [ "$pid" != 2 ] && [ "${parent[$pid]}" != 2 ] || continue
    rest=
    IFS= read -r -d '' rest 2>/dev/null < "/proc/$pid/cmdline" || [ -n "$rest" ] || continue
    case "$rest" in "$_telu_run_folder"/*) echo "$pid"; continue ;; esac
    while IFS= read -r -d '' var; do
      [ "$var" = "TMPDIR=$_telu_run_folder" ] && { echo "$pid"; break; }
    done 2>/dev/null < "/proc/$pid/environ"
  done
}

# A process that ended but is not yet waited for (a zombie) counts as gone.
_telu_run_alive() {  # <pid>
  local line
  read -r line 2>/dev/null < "/proc/$1/stat" || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

_telu_run_wait_gone() {  # <tenths of a second> <pid...>
  local tenths=$1 pid; shift
  while [ "$tenths" -gt 0 ]; do
    for pid in "$@"; do _telu_run_alive "$pid" && break; pid=; done
    [ -n "$pid" ] || return 0
    sleep 0.1
    tenths=$((tenths - 1))
  done
  return 1
}

_telu_run_cleanup() {
  local pids round
  # Asked first; what is still there after a moment (or came meanwhile,
  # started by a program not yet ended) is killed.
  for round in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    mapfile -t pids < <(_telu_run_processes || true)
    [ "${#pids[@]}" -gt 0 ] || break
    if [ "$round" = 1 ]; then kill -TERM "${pids[@]}" 2>/dev/null; else kill -KILL "${pids[@]}" 2>/dev/null; fi
    _telu_run_wait_gone 50 "${pids[@]}"
  done
  # The mounts below the folder, the deepest first; the folder is removed
  # on its own file system only, so a mount still there is never emptied.
  local mount
  while IFS= read -r mount; do
    umount -l "$mount" 2>/dev/null || true
  done < <(awk -v run="$_telu_run_folder/" 'index($5, run) == 1 { print length($5) " " $5 }' /proc/self/mountinfo |
           sort -rn | cut -d' ' -f2-)
  rm -rf --one-file-system -- "$_telu_run_folder"
}

# A failed suite's assertions, once more at the end: a long output is read
# by its head and tail, and the failing test's own lines sat in the middle.
#
#   telu_failure_digest <ctest's LastTest.log>
telu_failure_digest() {
  local log=$1
  [ -r "$log" ] || return 0
  echo "=== what failed (from $log)"
  {
    grep -a -E '^\[  FAILED  \] [^ ]+\.[^ ]+ \([0-9]+ ms\)$' "$log"
    grep -a -E -A8 ': Failure$|terminate called|ERROR: AddressSanitizer|runtime error: ' "$log"
    # A program that died: the test it was in comes before the last line.
    grep -a -E -B4 'double free|free\(\): |malloc\(\): |corrupted |Segmentation fault|stack smashing' "$log"
  } | cut -c1-400 | head -n 150
}
