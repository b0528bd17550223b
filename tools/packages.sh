# Sourced by the tools: installs the Debian packages the build, the tests and
# the Firebird instance need, skipping apt when all are present.
# (rsync: a watcher benchmark compares with it, and a watcher test copies with
# it; the suite runs every benchmark.
# eatmydata: the test runner skips the servers' flushes to disk.)
TELU_PACKAGES="build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev
  firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev rsync eatmydata"

telu_install_packages() {
  local missing=()
  local p status
  local -A installed=()
  # One query for all: a package known in more than one architecture is
  # there when one of them is installed.
  while read -r p status; do
    [[ "$status" == *"install ok installed"* ]] && installed[${p%%:*}]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' $TELU_PACKAGES 2>/dev/null)
  for p in $TELU_PACKAGES; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || { echo "run as root to install packages: ${missing[*]}" >&2; return 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Debian's own Firebird service may not start here (policy-rc.d); the system
  # runs its own instance and never uses it.
  apt-get install -y -q "${missing[@]}"
}
