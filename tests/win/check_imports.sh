#!/usr/bin/env bash
# The Windows programs run alone: a 64-bit console program that imports only
# from system libraries, with the C++ runtime and the thread library linked in.
# usage: check_imports.sh OBJDUMP PROGRAM...
set -uo pipefail
objdump="$1"
shift
allowed='^(KERNEL32|ADVAPI32|msvcrt|USER32|VERSION)\.dll$'
failures=0
for program in "$@"; do
  headers=$("$objdump" -p "$program") || { echo "FAIL: $program: unreadable"; failures=$((failures + 1)); continue; }
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  echo "$(basename "$program"): imports $(tr '\n' ' ' <<<"$dlls")"
  while read -r dll; do
    if ! [[ "$dll" =~ $allowed ]]; then
      echo "FAIL: $program imports $dll"
      failures=$((failures + 1))
    fi
  done <<<"$dlls"
  grep -q 'Subsystem[[:space:]]*00000003' <<<"$headers" || { echo "FAIL: $program is no console program"; failures=$((failures + 1)); }
  "$objdump" -f "$program" | grep -q 'file format pei-x86-64' || { echo "FAIL: $program is not x86-64"; failures=$((failures + 1)); }
done
exit $((failures != 0))
