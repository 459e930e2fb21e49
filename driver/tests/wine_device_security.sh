#!/usr/bin/env bash
# Runs the device-security check (device_security_test.exe) under Wine.
# Exit 77: Wine is absent.
# usage: wine_device_security.sh PREFIX PROGRAM LOG
set -euo pipefail
prefix="$1"
program="$2"
log="$3"
if ! command -v wine >/dev/null; then
  echo "wine is not installed: skipped"
  exit 77
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Output to a file: Wine's server inherits a pipe and holds it open.
status=0
wine "$program" >"$log" 2>&1 || status=$?
wineserver -k 2>/dev/null || true
tr -d '\r' <"$log" | grep -v -e 'wine32 is missing' -e 'multiarch needs' -e 'dpkg --add-arch' \
  -e 'apt-get install wine32' || true
exit "$status"
