# Sourced by the shell tests of tools/: counts the checks that fail.
fails=0
expect() {  # <what> <want> <got>
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- want:\n%s\n--- got:\n%s\n' "$1" "$2" "$3"
    fails=$((fails + 1))
  fi
}
