# Sourced by the tools: the check the programs make of their state root
# (platform/StateRoot.h StateRootRefusal). The service runs as root, so a
# state root is trusted only when it and every folder on the way to it from
# / belong to root (or to the calling account) and are written by no one
# else unless sticky, as /tmp is. The way is followed as the kernel resolves
# it: a link on it is followed only when root (or the caller) owns it; a link
# of another account is refused, as its owner may point it elsewhere at any
# time. A root not made yet is judged by its nearest existing folder.

# Sets the variable <name> to what dirname prints for <path>, in the shell
# itself: the tools run often, and every program they start costs time.
telu_dirname() {  # <name> <path>
  local p=$2
  p=${p%"${p##*[!/]}"}
  case "$p" in
    '') [ -n "$2" ] && p=/ || p=. ;;
    */*) p=${p%/*}; p=${p%"${p##*[!/]}"}; p=${p:-/} ;;
    *) p=. ;;
  esac
  printf -v "$1" '%s' "$p"
}

# Sets the variable <name> to what `sed -n 's/^<key>=//p' <file>` prints:
# the rest of every line that starts with <key>=, one per line.
telu_read_key() {  # <name> <key> <file>
  local line out=''
  while IFS= read -r line || [ -n "$line" ]; do
    [[ "$line" == "$2="* ]] && out+=${line#"$2="}$'\n'
  done <"$3"
  printf -v "$1" '%s' "${out%"${out##*[!$'\n']}"}"
}

# The account the database server runs as, looked up once a run:
# telu_account_uid and telu_account_gid as its passwd entry has them ('' for
# an account not made yet), telu_account_groups (every group it is in) once
# asked for. True when it exists. telu_account_forget after making it.
_telu_account=
telu_account() {  # <account>
  if [ "${_telu_account:-}" != "$1" ] || [ -z "${_telu_account_known:-}" ]; then
    _telu_account=$1 _telu_account_known=1 telu_account_uid='' telu_account_gid='' telu_account_groups=''
    IFS=: read -r _ _ telu_account_uid telu_account_gid _ < <(getent passwd "$1" 2>/dev/null)
  fi
  [ -n "$telu_account_uid" ]
}
telu_account_forget() { _telu_account_known=''; }
telu_account_groups_of() {  # <account>: sets telu_account_groups (" gid gid ... ")
  telu_account "$1" || return 1
  [ -n "$telu_account_groups" ] || telu_account_groups=" $(id -G -- "$1") "
}

# What stat tells of each path met (a link itself, not followed), asked for
# in one call per folder chain: "<owner> <group> <mode> <type>", '' when it
# cannot be read. Only the checks before a tool makes anything use it.
declare -gA _telu_stats=() _telu_reach_stats=() _telu_resolved=()
# Fills the array named <cache> with what stat [<option>] prints in <format>
# for each <path> not in it yet ('' when it cannot be read), in one call.
_telu_stat_into() {  # <cache> <format> <option or ''> <path>...
  local -n _telu_cache=$1
  local format=$2 option=$3 p name info todo=()
  shift 3
  for p; do
    [ -n "${_telu_cache[$p]+set}" ] && continue
    _telu_cache[$p]=''
    todo+=("$p")
  done
  [ ${#todo[@]} -gt 0 ] || return 0
  while IFS= read -r -d '' name && IFS= read -r -d '' info; do
    _telu_cache[$name]=$info
  done < <(stat ${option:+"$option"} --printf "%n\\0$format\\0" -- "${todo[@]}" 2>/dev/null)
  return 0
}
_telu_stat_all() {  # <path>...
  _telu_stat_into _telu_stats '%u %g %a %F' '' "$@"
}

# An account as every line names it, in the variable <var>: "nobody
# (65534)", its number alone when it has no name.
telu_account_text() {  # <var> <uid>
  local name
  name=$(getent passwd "$2" 2>/dev/null | cut -d: -f1) || name=''
  if [ -n "$name" ]; then printf -v "$1" '%s (%s)' "$name" "$2"; else printf -v "$1" '%s' "$2"; fi
}

# Why the entry <path> met on the way is not to be trusted (in $why), given
# its owner, group, mode and type as stat prints them; true when sound.
_telu_trusted_entry() {  # <path> <owner> <group> <mode> <type>
  local path=$1 owner=$2 group=$3 mode=$4 type=$5
  if [ "$owner" != 0 ] && [ "$owner" != "$self" ]; then
    local whose
    telu_account_text whose "$owner"
    if [ "$type" = "symbolic link" ]; then why="$path is a link of the account $whose, not root"
    else why="$path belongs to the account $whose, not root"; fi
    return 1
  fi
  [ "$type" = "symbolic link" ] && return 0
  (( (8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0 )) || return 0
  local octal
  printf -v octal '%04o' "$((8#$mode))"
  if (( (8#$mode & 8#002) != 0 )); then
    why="$path is writable by every account without the sticky bit (mode $octal)"
  else
    why="$path is writable by the group gid $group without the sticky bit (mode $octal)"
  fi
  return 1
}

# The owner, group, mode and type of <path> (a link itself, not followed)
# into the caller's variables of those names; false when it cannot be read.
_telu_stat() {  # <path>
  _telu_stat_all "$1"
  [ -n "${_telu_stats[$1]}" ] || return 1
  read -r owner group mode type <<<"${_telu_stats[$1]}"
}

# Takes the next name of a path off the caller's $rest into its $name;
# false for one that leads nowhere ('' or .).
_telu_next_name() {
  name=${rest%%/*}
  if [ "$name" = "$rest" ]; then rest=''; else rest=${rest#*/}; fi
  [ -n "$name" ] && [ "$name" != . ]
}

# Prints on standard error why <root> is refused and fails; silent and true
# when it is trusted. The same rule holds for a folder root runs programs
# from (<what>: "instance folder").
telu_check_state_root() {  # <root> [<name of the tool> [<what>]]
  local root=$1 tool=${2:-${0##*/}} what=${3:-state root} path at name next rest target judged='' why='' self
  local owner group mode type links=0 prefix chain=()
  self=$EUID
  path=$root
  case "$path" in /*) ;; *) path="$(pwd -P)/$path" ;; esac
  while [ "${#path}" -gt 1 ] && [ "${path%/}" != "$path" ]; do path=${path%/}; done
  local whole=$path
  # A longer path than the kernel takes cannot even be looked at, nor can
  # any folder of the state below it (counted in bytes, not characters).
  local bytes
  bytes=$(LC_ALL=C; echo "${#path}")
  if [ "$bytes" -ge 4096 ]; then
    echo "$tool: $what $root refused: it is $bytes bytes long, and a path holds at most 4095" >&2
    return 1
  fi
  # A missing part is made later, below the nearest folder that exists.
  while [ ! -e "$path" ] && [ ! -L "$path" ] && [ "$path" != / ]; do telu_dirname path "$path"; done
  # Every folder on the way as written, stated at once (a link met on the
  # way costs a call of its own).
  prefix=/
  chain=(/)
  rest=${path#/}
  while [ -n "$rest" ]; do
    _telu_next_name || continue
    [ "$name" = .. ] && { telu_dirname prefix "$prefix"; continue; }
    prefix=${prefix%/}/$name
    chain+=("$prefix")
  done
  _telu_stat_all "${chain[@]}"
  # Walked one name at a time from /: each folder a name is looked up in and
  # each link met is judged, then where the way leads.
  at=/
  rest=${path#/}
  while [ -n "$rest" ]; do
    _telu_next_name || continue
    [ "$name" = .. ] && { telu_dirname at "$at"; continue; }
    if [ "$judged" != "$at" ]; then
      _telu_stat "$at" || { why="$path cannot be resolved"; break; }
      _telu_trusted_entry "$at" "$owner" "$group" "$mode" "$type" || break
      judged=$at
    fi
    next=${at%/}/$name
    _telu_stat "$next" || { why="$path cannot be resolved"; break; }
    if [ "$type" = "symbolic link" ]; then
      _telu_trusted_entry "$next" "$owner" "$group" "$mode" "$type" || break
      # /proc/self, /proc/<pid>/cwd and the like lead every process that
      # reads them to a folder of its own (readlink here would answer for
      # readlink): the service, the boot program and the tools would each
      # find a different state under one name.
      if [ "$(stat -f --printf '%T' -- "$at" 2>/dev/null)" = proc ]; then
        why="$next is a link of the kernel's process view, which names another folder in every process; name the folder by its own path"
        break
      fi
      links=$((links + 1))
      target=$(readlink -- "$next") && [ "$links" -le 40 ] || { why="$path cannot be resolved"; break; }
      case "$target" in /*) at=/ ;; esac
      rest=$target${rest:+/$rest}
      continue
    fi
    if [ -n "$rest" ] && [ "$type" != directory ]; then why="$path cannot be resolved"; break; fi
    at=$next
  done
  if [ -z "$why" ]; then
    if ! _telu_stat "$at"; then
      why="$path cannot be resolved"
    elif _telu_trusted_entry "$at" "$owner" "$group" "$mode" "$type" && [ "$type" != directory ]; then
      why="$at is not a folder"
    elif [ "$at" = / ] && [ "$path" = "$whole" ]; then
      # "/" in any spelling would make the state's folders the host's own.
      why="it is the file system's root /, not a folder of its own"
    fi
  fi
  # "x/.." names the folder above a part that may not exist yet, and
  # whichever folder stands there then: a root is named by its own path.
  case "$why" in
    "it is the file system's root /"*) ;;
    *) case "/$root/" in */./* | */../*) why='it holds "." or ".."; name the folder by its own path' ;; esac ;;
  esac
  [ -z "$why" ] && return 0
  echo "$tool: $what $root refused: $why" >&2
  return 1
}

# The server's configuration (firebird.conf) takes the state root's paths as
# they are: a quote in one would break its line. Prints on standard error
# why <path> is refused and fails; silent and true otherwise.
telu_check_config_path() {  # <path> [<name of the tool> [<what>]]
  local path=$1 tool=${2:-${0##*/}} what=${3:-state root}
  case "$path" in
    *[\"\']*)
      echo "$tool: $what $path refused: it holds a quote, which the server's configuration (firebird.conf) cannot hold; choose a path without quotes" >&2
      return 1 ;;
  esac
  return 0
}

# True when something answers on <port> of the loopback address (the
# instance's server listens there only).
telu_port_answers() {  # <port>
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port another program holds: prints on standard error that it is in use
# and fails; silent and true when nothing answers on it.
telu_check_port_free() {  # <port> [<name of the tool>]
  telu_port_answers "$1" || return 0
  echo "${2:-${0##*/}}: port $1 on 127.0.0.1 is already in use" >&2
  return 1
}

# The database server runs as its own account ($TELU_SERVER_ACCOUNT, else
# firebird), not as root: a state root, an instance or the catalogue's folder
# serves it only where that account may search every folder on the way
# (platform/StateRoot.h ServerReachRefusal). Prints on standard error, naming
# the topmost folder it cannot enter, and fails; silent and true otherwise.
# The modes of folders the system did not make are never widened. A folder
# the system makes and hands to the account itself (an instance, the
# catalogue's folder) is judged by the folders above it (<above>: "above").
telu_check_server_reach() {  # <path> [<name of the tool> [<what> [<above>]]]
  local target=$1 tool=${2:-${0##*/}} what=${3:-state root} account=${TELU_SERVER_ACCOUNT:-firebird}
  local path uid='' groups=' ' owner group mode bit blocked='' info='' name chain=()
  path=$target
  case "$path" in /*) ;; *) path="$PWD/$path" ;; esac
  [ "${4:-}" != above ] || telu_dirname path "$path"
  while [ ! -e "$path" ] && [ ! -L "$path" ] && [ "$path" != / ]; do telu_dirname path "$path"; done
  # The tools judge the same folders more than once a run: each is resolved
  # and stated once.
  if [ -z "${_telu_resolved[$path]+set}" ]; then
    _telu_resolved[$path]=$(realpath -e -- "$path" 2>/dev/null)
  fi
  path=${_telu_resolved[$path]}
  [ -n "$path" ] || return 0  # the trust check names it
  # An account not made yet belongs to no group: the others' bits count.
  local shown=$account
  if telu_account "$account"; then shown="$account ($telu_account_uid)"; fi
  if telu_account "$account" && [ "$telu_account_uid" != 0 ]; then
    uid=$telu_account_uid
    telu_account_groups_of "$account"
    groups=$telu_account_groups
  fi
  # Every folder from the resolved path up to / not stated yet, at once.
  name=$path
  while :; do
    chain+=("$name")
    [ "$name" = / ] && break
    telu_dirname name "$name"
  done
  _telu_stat_into _telu_reach_stats '%u %g %a' -L "${chain[@]}"
  while :; do
    [ -n "${_telu_reach_stats[$path]}" ] || return 0
    read -r owner group mode <<<"${_telu_reach_stats[$path]}"
    if [ -n "$uid" ] && [ "$owner" = "$uid" ]; then bit=8#100
    elif [ -n "$uid" ] && [[ "$groups" == *" $group "* ]]; then bit=8#010
    else bit=8#001
    fi
    if (( (8#$mode & bit) == 0 )); then
      blocked=$path
      local whose
      telu_account_text whose "$owner"
      printf -v info 'mode %04o, of the account %s' "$((8#$mode))" "$whose"
    fi
    [ "$path" = / ] && break
    telu_dirname path "$path"
  done
  [ -z "$blocked" ] && return 0
  echo "$tool: $what $target refused: the database server's account $shown cannot enter $blocked ($info); choose a place outside it (e.g. the state root /var/lib/telu): folders this system did not make keep their modes" >&2
  return 1
}

# The program the tools hand an instance's data over with, as root
# (platform/tools/TeluHandover.cpp: through descriptors, never by a name
# judged earlier): $TELU_HANDOVER, else the one the checkout's build put
# beside telu. Root runs it, so it is judged as a program root runs: its
# folder as a state root is, the file itself root's (or the caller's), no
# link, written by no one else. Sets telu_handover to its path; else prints
# one line on standard error and fails.
telu_handover_program() {  # <name of the tool>
  local tool=$1 program self owner group mode type why='' here
  telu_dirname here "${BASH_SOURCE[0]}"
  program=${TELU_HANDOVER:-$(cd -- "$here/.." && pwd -P)/build/service/telu-handover}
  if [ ! -e "$program" ]; then
    echo "$tool: the handover program $program is missing: build it (cmake --build build --target telu_boot) or name it in TELU_HANDOVER" >&2
    return 1
  fi
  telu_dirname here "$program"
  telu_check_state_root "$here" "$tool" "folder of the handover program" || return 1
  self=$EUID
  # A file's sticky bit guards nothing: any write by group or others refuses.
  if ! _telu_stat "$program"; then
    why="$program cannot be read"
  elif [ "$owner" != 0 ] && [ "$owner" != "$self" ]; then
    local whose
    telu_account_text whose "$owner"
    why="$program belongs to the account $whose, not root"
  elif [ "$type" != "regular file" ]; then
    why="$program is no plain file ($type)"
  elif (( (8#$mode & 8#002) != 0 )); then
    why="$program is writable by every account (mode $(printf '%04o' "$((8#$mode))"))"
  elif (( (8#$mode & 8#020) != 0 )); then
    why="$program is writable by the group gid $group (mode $(printf '%04o' "$((8#$mode))"))"
  fi
  if [ -n "$why" ]; then
    echo "$tool: handover program $program refused: $why" >&2
    return 1
  fi
  telu_handover=$program
}
