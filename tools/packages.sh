# Sourced by the tools: installs the Debian packages the build, the tests and
# the Firebird instance need, skipping apt when all are present.
# (rsync: a watcher benchmark compares with it; the suite runs every benchmark.)
TELU_PACKAGES="build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev
  firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev rsync"

telu_install_packages() {
  local missing=()
  local p
  for p in $TELU_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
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
