# Sourced by the tools: the check the programs make of their state root
# (platform/StateRoot.h StateRootRefusal). The service runs as root, so a
# state root is trusted only when it, resolved, and every folder above it up
# to / belong to root (or to the calling account) and are written by no one
# else unless sticky, as /tmp is. A root not made yet is judged by its
# nearest existing folder.

# Prints on standard error why <root> is refused and fails; silent and true
# when it is trusted. The same rule holds for a folder root runs programs
# from (<what>: "instance folder").
telu_check_state_root() {  # <root> [<name of the tool> [<what>]]
  local root=$1 tool=${2:-${0##*/}} what=${3:-state root} path resolved why='' owner group mode self
  self=$(id -u)
  path=$root
  case "$path" in /*) ;; *) path="$(pwd)/$path" ;; esac
  while [ "${#path}" -gt 1 ] && [ "${path%/}" != "$path" ]; do path=${path%/}; done
  # A missing part is made later, below the nearest folder that exists.
  while [ ! -e "$path" ] && [ ! -L "$path" ] && [ "$path" != / ]; do path=$(dirname -- "$path"); done
  if ! resolved=$(realpath -e -- "$path" 2>/dev/null); then
    why="$path cannot be resolved"
  elif [ ! -d "$resolved" ]; then
    why="$resolved is not a folder"
  else
    path=$resolved
    while :; do
      read -r owner group mode < <(stat -c '%u %g %a' -- "$path" 2>/dev/null) || { why="$path cannot be read"; break; }
      if [ "$owner" != 0 ] && [ "$owner" != "$self" ]; then
        why="$path is owned by uid $owner, not root"
        break
      fi
      if (( (8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0 )); then
        if (( (8#$mode & 8#002) != 0 )); then
          why="$path is writable by every account without the sticky bit (mode $(printf '%04o' "$((8#$mode))"))"
        else
          why="$path is writable by the group gid $group without the sticky bit (mode $(printf '%04o' "$((8#$mode))"))"
        fi
        break
      fi
      [ "$path" = / ] && break
      path=$(dirname -- "$path")
    done
  fi
  [ -z "$why" ] && return 0
  echo "$tool: $what $root refused: $why" >&2
  return 1
}
