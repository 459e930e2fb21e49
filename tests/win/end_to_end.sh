#!/usr/bin/env bash
# flash5937-test.exe run whole under Wine, with the memory-port driver as its
# x64 image: start-up, the cleanup of a leftover installation, install,
# start, open and the probe; its exact output and exit code.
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

# 1. A leftover of an earlier run: its driver loaded, its service key tree
#    under ControlSet001 (which Wine lacks, so it is made here). The cleanup
#    opens the device, waits, closes it, stops and deletes the service and
#    deletes the key tree. The run then installs the driver afresh with the
#    image path that Windows resolves; Wine's driver loader does not, so the
#    start fails (code 3) and the probe reads no device. Its two pauses are
#    Sleep calls of 2,000 and 1,000 ms.
helper reset register "$image" start leftover-key
WINEDEBUG=-all,+relay run_tool leftover 1 'Registry KXRFlashIO ...CloseDriver!
Delete Registry!
Delete Reg Key
Delete Reg Key
Unable to open KXRflashIO driver. Error code 3.
Error: IO Initialize Fail!!!!
'
expect_sleeps leftover 2000 1000
helper expect-no-leftover-key expect-service-form expect-file "$image"

# 1a. The same leftover with a subkey whose name the ANSI code page cannot
#     hold: the deletion of the key tree fails at that subkey instead of
#     enumerating it for ever, and start-up goes on as after any failed
#     deletion. The subkey and its parent stay.
helper reset register "$image" start leftover-key outside-code-page-key
run_tool outside_code_page 1 'Registry KXRFlashIO ...CloseDriver!
Delete Registry!
Delete Reg Key
Delete Reg Key
Unable to open KXRflashIO driver. Error code 3.
Error: IO Initialize Fail!!!!
'
helper expect-outside-code-page-key reset expect-no-leftover-key

# 2. The service registered with the absolute path that Wine loads, the
#    driver file missing: the start fails, the install writes the image, the
#    second start loads it and the device opens. The memory ports read 0x00:
#    chip ID 0x0000.
helper reset register "$image" remove-file
run_tool install 1 'Delete Registry!
Error: IO Initialize Fail!!!!
'
helper expect-file "$image" expect-device

# 3. The loaded driver's memory preset to read 0x59 at port 0x2F: chip ID
#    0x5959 at 0x2E, the address line and the banner, and with three
#    arguments nothing more.
helper preset 2F 59
run_tool chip_id 0 'Delete Registry!
Address 0x2E : 0x5959
Flash 5937 Utility Version :  6.13.3.0
' image.bin 00 extra

helper reset
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "end to end: all runs as expected"
