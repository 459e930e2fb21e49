#!/usr/bin/env bash
# Runs one Windows test program under Wine in the tests' prefix and returns
# its exit code. The output goes to a file, not a pipe (Wine's server inherits
# the streams and outlives the program), and is shown afterwards; the server
# is shut down at the end.
# usage: run_wine.sh PREFIX LOG [--pty] PROGRAM [ARGS...]
#   --pty  runs the program on a pseudo-terminal, which gives it a console.
set -uo pipefail
prefix="$1"
log="$2"
shift 2
pty=0
if [ "${1:-}" = "--pty" ]; then
  pty=1
  shift
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "$pty" = 1 ]; then
  script -qec "$(printf '%q ' wine "$@")" /dev/null </dev/null >"$log" 2>&1
else
  wine "$@" </dev/null >"$log" 2>&1
fi
rc=$?
tr -d '\r' <"$log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
wineserver -k 2>/dev/null || true
echo "exit code $rc"
exit "$rc"
