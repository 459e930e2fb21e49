#!/usr/bin/env bash
# Runs the memory-port driver image as a kernel-driver service under Wine:
# copies it into the prefix, and lets wine_client install it with an absolute
# image path, start it, send it requests and remove it again.
# Exit 77: Wine is absent.
# usage: wine_driver_test.sh PREFIX IMAGE CLIENT LOG
set -euo pipefail
prefix="$1"
image="$2"
client="$3"
log="$4"
if ! command -v wine >/dev/null; then
  echo "wine is not installed: skipped"
  exit 77
fi
drivers="$prefix/drive_c/windows/system32/drivers"
test -d "$drivers"
cp "$image" "$drivers/kxrflashio_memport.sys"
exec bash "$(dirname "$0")/wine_run.sh" "$prefix" "$log" "$client" \
  'C:\windows\system32\drivers\kxrflashio_memport.sys'
