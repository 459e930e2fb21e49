# Sourced by the shell tests: a failure count with fail, a unique work
# folder removed at exit, and the closing lines.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# checks_work NAME: makes $work, a folder of its own under the temporary
# folder, removed when the test ends.
checks_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# checks_end SUMMARY: ends the test, failing with the count when a check failed.
checks_end() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
}
