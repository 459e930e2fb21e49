#!/usr/bin/env bash
# flash5937-test.exe run whole under Wine, with the memory-port driver as its
# x64 image: start-up, the cleanup of a leftover installation, install,
# start, open and the probe; its exact output and exit code; that it leaves
# no driver behind, is refused while another run holds the lock, and starts
# no command interpreter.
# usage: end_to_end.sh PREFIX TOOL_EXE HELPER_EXE MEMPORT_IMAGE WORK_DIR
set -uo pipefail
prefix="$1"
tool="$2"
helper_exe="$3"
image="$4"
work="$5"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$work"
failures=0
# One server for all the runs: the driver loaded by one run must still be
# there for the next step, and Wine's server, with the device host, would
# otherwise end a few seconds after the last program.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

helper() {
  if ! wine "$helper_exe" "$@" </dev/null >"$work/helper.log" 2>&1; then
    tr -d '\r' <"$work/helper.log"
    echo "FAIL: machine step: $*"
    failures=$((failures + 1))
    return 1
  fi
}

# run_tool NAME EXPECTED_EXIT_CODE EXPECTED_OUTPUT [ARGS...]
# Wine ends the program's lines with CRLF. A run that has not ended after
# 60 s fails: start-up never takes that long.
run_tool() {
  local name="$1" expected_rc="$2" expected="$3"
  shift 3
  timeout 60 wine "$tool" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  printf '%s' "$expected" | sed 's/$/\r/' >"$work/$name.expected"
  if [ "$rc" -ne "$expected_rc" ] || ! cmp -s "$work/$name.out" "$work/$name.expected"; then
    echo "FAIL: $name: exit code $rc (expected $expected_rc); output, then expected:"
    cat -A "$work/$name.out"
    echo "--"
    cat -A "$work/$name.expected"
    failures=$((failures + 1))
  else
    echo "ok: $name: exit code $rc"
    tr -d '\r' <"$work/$name.out" | sed 's/^/    /'
  fi
}

# Wine's relay trace, limited to the program's own calls of Sleep: the
# pauses of a run, in order, as the system saw them.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d 'kernel32.Sleep;kernelbase.Sleep' /f \
  </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Debug' /v RelayFromInclude /t REG_SZ /d "$(basename "$tool")" /f \
  </dev/null >/dev/null 2>&1
trap 'wine reg delete "HKCU\\Software\\Wine\\Debug" /f </dev/null >/dev/null 2>&1; wineserver -k 2>/dev/null || true' EXIT

# expect_sleeps NAME MILLISECONDS... : the run's Sleep calls, in order.
expect_sleeps() {
  local name="$1"
  shift
  local seen expected=""
  seen=$(tr -d '\r' <"$work/$name.err" | sed -n 's/.*Call KERNEL32\.Sleep(\([0-9a-f]*\)).*/\1/p' |
    while read -r hex; do printf '%d ' "0x$hex"; done)
  for ms in "$@"; do expected+="$ms "; done
  if [ "$seen" != "$expected" ]; then
    echo "FAIL: $name: Sleep calls '$seen', expected '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: $name: Sleep calls $seen"
  fi
}

# 1. A leftover of an earlier run: its driver loaded, its service key with
#    subkeys. The cleanup opens the device, waits, closes it, stops and
#    deletes the service (the key goes with it) and deletes the key tree.
#    The run then installs the driver afresh (the test build registers it
#    with the absolute path that Wine loads), starts and opens it; the memory
#    ports read 0x00: chip ID 0x0000. Its two pauses are Sleep calls of 2,000
#    and 1,000 ms. At its end the driver is gone: no service, no key, no file.
helper reset register "$image" start leftover-key
WINEDEBUG=-all,+relay run_tool leftover 1 'Registry KXRFlashIO ...CloseDriver!
Delete Registry!
Error: IO Initialize Fail!!!!
'
expect_sleeps leftover 2000 1000
helper expect-nothing-left

# 2. A clean machine: the status query installs, starts and opens the driver
#    (no "Unable to open" line) and leaves nothing behind; nothing on the
#    standard error.
helper reset remove-file
run_tool status 1 'Delete Registry!
Error: IO Initialize Fail!!!!
'
helper expect-nothing-left
[ -s "$work/status.err" ] && { echo "FAIL: status: standard error: $(cat "$work/status.err")"; failures=$((failures + 1)); }

# 3. Another run holds the lock: the program is refused at once, with exit
#    code 1 and one line naming the lock and its holder, and touches nothing
#    (a leftover key stays, no driver file is written).
helper reset leftover-key
wine "$helper_exe" hold-lock 8000 </dev/null >"$work/holder.log" 2>&1 &
holder=$!
sleep 3
run_tool refused 1 '' 00
tr -d '\r' <"$work/refused.err" >"$work/refused.err.text"
if ! grep -qx 'flash5937: the chip lock Global\\flash5937 is in use by process [0-9]* (win_helper); nothing was done' "$work/refused.err.text"; then
  echo "FAIL: refused: standard error: $(cat "$work/refused.err.text")"
  failures=$((failures + 1))
fi
helper expect-leftover-key
[ -e "$prefix/drive_c/windows/system32/drivers/KXRflashIO.sys" ] && { echo "FAIL: refused: a driver file was written"; failures=$((failures + 1)); }
wait "$holder"

# 4. A command interpreter planted in the user's environment (COMSPEC under
#    HKCU\Environment) never runs: the control shows that the C runtime's
#    command call would run it.
cp "$helper_exe" "$prefix/drive_c/planted.exe"
marker="$prefix/drive_c/comspec-ran"
wine reg add 'HKCU\Environment' /v COMSPEC /t REG_SZ /d 'C:\planted.exe' /f </dev/null >/dev/null 2>&1
rm -f "$marker"
helper system-cls
[ -e "$marker" ] || { echo "FAIL: control: the planted COMSPEC did not run for the runtime's command call"; failures=$((failures + 1)); }
rm -f "$marker"
helper reset
run_tool comspec 1 'Delete Registry!
Error: IO Initialize Fail!!!!
'
[ -e "$marker" ] && { echo "FAIL: comspec: the planted command interpreter ran"; failures=$((failures + 1)); }
wine reg delete 'HKCU\Environment' /v COMSPEC /f </dev/null >/dev/null 2>&1
rm -f "$prefix/drive_c/planted.exe" "$marker"

helper reset
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "end to end: all runs as expected"
