#!/usr/bin/env bash
# Makes a fresh Wine prefix for the tests that run under Wine (setup), or
# stops its server when they are done (cleanup). Exit 77: Wine is absent.
# usage: wine_prefix.sh setup|cleanup PREFIX
set -euo pipefail
action="$1"
prefix="$2"
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "wine is not installed: skipped"
  exit 77
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  setup)
    wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
    # Wine's server inherits the output and outlives wineboot: log to a file.
    if ! wineboot -i >"$prefix.boot.log" 2>&1; then
      tr -d '\r' <"$prefix.boot.log"
      exit 1
    fi
    # The registry reaches the disk when the server ends.
    wineserver -w
    test -f "$prefix/system.reg" && test -d "$prefix/drive_c/windows/system32/drivers"
    echo "wine prefix ready: $prefix"
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine_prefix.sh setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
