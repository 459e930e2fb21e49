#!/usr/bin/env bash
# The Windows program under Wine asked for --help, -h, --version and -V: the
# answer (the usage text is the simulator's with the program's name, less
# the simulator's own fault plan at its end), exit
# code 0, and nothing of the start-up: a leftover service key stays (the
# start-up's cleanup would delete it), no driver file is written and no
# service created. The test build (memory-port driver) runs first; the
# program itself runs only after it has shown that no driver is touched. A
# control run without an option shows each check seeing the start-up's work.
# usage: options.sh PREFIX TEST_EXE PROGRAM_EXE HELPER_EXE FLASH5937_SIM VERSION WORK_DIR
set -uo pipefail
prefix="$1"
test_exe="$2"
program_exe="$3"
helper_exe="$4"
sim=$(realpath "$5")
version="$6"
work="$7"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/../support/checks.sh"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

helper() {
  wine "$helper_exe" "$@" </dev/null >"$work/helper.log" 2>&1 || fail "machine step $*: $(tr -d '\r' <"$work/helper.log")"
}
driver_file="$prefix/drive_c/windows/system32/drivers/KXRflashIO.sys"
key_present() { wine reg query "HKLM\\$1" </dev/null >/dev/null 2>&1; }
service_present() { wine sc query KXRflashIO </dev/null >/dev/null 2>&1; }
leftover_key='SYSTEM\CurrentControlSet\Services\KXRflashIO'

# What the answers must be, with Wine's CRLF line ends.
(cd "$work" && "$sim" --help) | sed '/^Rehearsing a faulty chip/,$d' | sed '${/^$/d}' |
  sed '1,2s/flash5937-sim/flash5937/; s/$/\r/' >"$work/help.expected"
printf 'flash5937 %s\r\n' "$version" >"$work/version.expected"

helper reset remove-file leftover-key
for exe in "$test_exe" "$program_exe"; do
  label=$(basename "$exe" .exe)
  for option in --help -h --version -V; do
    name="$label$option"
    wine "$exe" "$option" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    rc=$?
    case "$option" in --help | -h) expected=help ;; *) expected=version ;; esac
    if [ "$rc" -ne 0 ] || ! cmp -s "$work/$name.out" "$work/$expected.expected" || [ -s "$work/$name.err" ]; then
      fail "$name: exit code $rc; output, then expected, then standard error:"
      cat -A "$work/$name.out"
      echo "--"
      cat -A "$work/$expected.expected"
      echo "--"
      cat "$work/$name.err"
    else
      echo "ok: $name: exit code 0, $(wc -l <"$work/$name.out") lines as expected"
    fi
  done
  key_present "$leftover_key" || fail "$label: the leftover service key was deleted"
  service_present && fail "$label: a service was created"
  [ -e "$driver_file" ] && fail "$label: the driver file was written"
  # The program itself only when the test build has touched nothing.
  [ "$failures" -eq 0 ] || break
done

# Control: the test build without an option removes the leftover, installs,
# starts and opens the driver (its memory ports give chip ID 0x0000) and
# removes it again at its end.
wine "$test_exe" a b c </dev/null >"$work/control.out" 2>&1
rc=$?
key_present "$leftover_key" && fail "control: the leftover service key is still there"
[ "$(tr -d '\r' <"$work/control.out")" = $'Registry KXRFlashIO ...CloseDriver!\nDelete Registry!\nError: IO Initialize Fail!!!!' ] ||
  fail "control: output '$(tr -d '\r' <"$work/control.out")'"
service_present && fail "control: the service is left behind"
[ -e "$driver_file" ] && fail "control: the driver file is left behind"
[ "$rc" -eq 1 ] || fail "control: exit code $rc: $(tr -d '\r' <"$work/control.out")"
helper reset remove-file

checks_end "options under Wine: every answer as expected, no driver touched"
