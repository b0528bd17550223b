#!/usr/bin/env bash
# install-instance names the security database of an instance in a long
# folder through a link in a folder of root's (TELU_SECURITY_LINKS here; the
# machine's own folder is left alone). The server reads its users through
# that link: a folder another account may make names in, or an entry of
# another account's in it, is refused in one line before anything is made.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/expect.sh"
[ "$EUID" = 0 ] || { echo "security links: skipped (needs root)"; exit 0; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
mkdir -m 0755 "$tmp/root"
# Long enough that its security database goes through a link.
instance=$tmp/instance-folder-with-a-name-long-enough-for-the-security-database-link
port=$((20000 + RANDOM % 20000))

links=$tmp/links
# <case> <mode of the folder> <owner of its entry, none for no entry> <refusal or ''>
cases=(
  "world-writable-sticky 1777 none another account may make names in it (mode 1777); only root may write it"
  "group-writable-sticky 1775 none another account may make names in it (mode 1775); only root may write it"
  "an-entry-of-nobody 0755 nobody $links/planted.fdb belongs to the account nobody ($(id -u nobody)), not root; remove it"
  "root-only 0755 root "
)
for row in "${cases[@]}"; do
  read -r name mode entry want <<<"$row"
  rm -rf "$links" "$instance"
  mkdir "$links"
  chmod "$mode" "$links"
  if [ "$entry" != none ]; then
    ln -s /nonexistent/security3.fdb "$links/planted.fdb"
    chown -h "$entry" "$links/planted.fdb"
  fi
  before=$(stat -c '%a %U' "$links"; ls -A "$links")
  rc=0
  out=$(TELU_ROOT=$tmp/root TELU_SECURITY_LINKS=$links TELU_HANDOVER=/bin/true \
    bash "$here/../../tools/install-instance" "$instance" "$port" 2>&1) || rc=$?
  if [ -n "$want" ]; then
    expect "$name: refused" 1 "$rc"
    expect "$name: refused in one line" \
      "install-instance: folder of the security database links $links refused: $want" "$out"
    expect "$name: no instance made" "" "$(ls -A "$tmp" | grep -v -x -e root -e links || true)"
  else
    # Past the check: what follows (the instance's own start as the
    # server's account) is not this test's.
    case "$out" in *"security database links"*) expect "$name: accepted" "" "$out" ;; esac
  fi
  expect "$name: the folder is left as it was" "$before" "$(stat -c '%a %U' "$links"; ls -A "$links")"
done

[ "$fails" -eq 0 ] && echo "security links: all cases passed"
exit "$fails"
