#!/usr/bin/env bash
# Runs one of the driver's Windows test programs under Wine in the tests'
# prefix, shows its output and returns its exit code. The output goes to a
# file, not a pipe (Wine's server inherits the streams and holds a pipe
# open), and the server is shut down at the end. Exit 77: Wine is absent.
# F5937_WINEDEBUG, when set, replaces the debug channels (-all).
# usage: wine_run.sh PREFIX LOG PROGRAM [ARGS...]
set -euo pipefail
prefix="$1"
log="$2"
shift 2
if ! command -v wine >/dev/null; then
  echo "wine is not installed: skipped"
  exit 77
fi
export WINEPREFIX="$prefix" WINEDEBUG="${F5937_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
status=0
wine "$@" >"$log" 2>&1 || status=$?
wineserver -k 2>/dev/null || true
tr -d '\r' <"$log" | grep -v -e 'wine32 is missing' -e 'multiarch needs' -e 'dpkg --add-arch' \
  -e 'apt-get install wine32' || true
exit "$status"
