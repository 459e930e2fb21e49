#!/usr/bin/env bash
# Runs the memory-port driver image as a kernel-driver service under Wine:
# copies it into the prefix, and lets wine_client install it with an absolute
# image path, start it, send it requests (its own and another program's) and
# remove it again. The image writes the first access to each port to the
# debug output: the ports it reached must be the chip's six, every one of
# them (the client uses all six), and no other. A second, short run traces
# the load, to see the device created exclusive.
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
status=0
F5937_WINEDEBUG=-all,warn+debugstr bash "$(dirname "$0")/wine_run.sh" "$prefix" "$log" "$client" \
  'C:\windows\system32\drivers\kxrflashio_memport.sys' >"$log.shown" || status=$?
grep -av 'debugstr' "$log.shown" || true
reached=$(tr -d '\r' <"$log" | grep -ao 'KXRflashIO memory port 0x[0-9a-f]*' | awk '{print $4}' |
  sort -u | tr '\n' ' ')
echo "ports the driver reached: $reached"
if [ "$reached" != "0x2e 0x2f 0x4e 0x4f 0x6a 0x6e " ]; then
  echo "FAIL: the driver reached other ports than the chip's six"
  status=1
fi

# The device is created exclusive: Wine's trace of the load shows the flag
# (IoCreateDevice's arguments: type 34, characteristics 100, exclusive 1).
F5937_WINEDEBUG=-all,trace+ntoskrnl bash "$(dirname "$0")/wine_run.sh" "$prefix" "$log.load" "$client" \
  'C:\windows\system32\drivers\kxrflashio_memport.sys' load >/dev/null || status=$?
created=$(tr -d '\r' <"$log.load" | grep -ao 'IoCreateDevice ([^)]*KXRflashIO[^)]*)' || true)
echo "device created: $created"
case "$created" in
  *'L"\\Device\\KXRflashIO", 34, 100, 1, '*) ;;
  *) echo "FAIL: the device is not created exclusive"; status=1 ;;
esac
exit "$status"
