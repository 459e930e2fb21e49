#!/usr/bin/env bash
# The built flash5937 and flash5937-sim asked for --help, -h, --version and -V:
# the answer, exit code 0, nothing on the standard error, no screen clear on a
# terminal, no port access attempt, and the simulator's state file neither
# read nor written. Every run has the probe library in it
# (port_access_probe.c), which refuses and records each ioperm, iopl and open
# of /dev/port, so no run can gain port access. Control runs without an option
# show that each check sees what it looks for.
# usage: programs_options.sh VERSION FLASH5937 FLASH5937_SIM PROBE_LIBRARY
set -uo pipefail
version="$1"
tool=$(realpath "$2")
sim=$(realpath "$3")
probe=$(realpath "$4")
source "$(dirname "$0")/../support/checks.sh"
checks_work f5937_options

# run NAME DIR PROGRAM [ARGS...]: runs the program in DIR with the probe
# library, once with the output in files ($work/NAME.out, .err; exit code in
# rc) and once on a pseudo-terminal ($work/NAME.tty; exit code in tty_rc).
# The probe's records: $work/NAME.probe.
run() {
  local name="$1" dir="$2"
  shift 2
  local command=(env LD_PRELOAD="$probe" F5937_PORT_PROBE_LOG="$work/$name.probe" F5937_PORT_PROBE_LOCK="$work/$name.lock" "$@")
  rm -f "$work/$name.probe"
  (cd "$dir" && "${command[@]}" </dev/null >"$work/$name.out" 2>"$work/$name.err")
  rc=$?
  (cd "$dir" && script -qec "$(printf '%q ' "${command[@]}")" /dev/null </dev/null >"$work/$name.tty" 2>&1)
  tty_rc=$?
}

# What the probe recorded besides its two "loaded" lines (one for each run).
port_attempts() {
  local name="$1"
  if [ "$(grep -c '^loaded$' "$work/$name.probe" 2>/dev/null)" != 2 ]; then
    echo "probe library not loaded in both runs"
  fi
  grep -v '^loaded$' "$work/$name.probe" 2>/dev/null
}

has_escape() { grep -q $'\x1b' "$work/$1.tty"; }

# The simulator's folder holds a state file that no option may touch: not a
# valid state, so a run that loaded and kept the chip would rewrite it.
state_dir="$work/sim"
mkdir -p "$state_dir" "$work/tool"
printf 'not a chip state\n' >"$state_dir/flash5937-sim.state"
touch -d '2001-02-03 04:05:06' "$state_dir/flash5937-sim.state"
cp -p "$state_dir/flash5937-sim.state" "$work/state.before"

for option in --help -h --version -V; do
  for program in flash5937 flash5937-sim; do
    if [ "$program" = flash5937 ]; then binary="$tool" dir="$work/tool"; else binary="$sim" dir="$state_dir"; fi
    name="$program$option"
    run "$name" "$dir" "$binary" "$option"
    [ "$rc" -eq 0 ] && [ "$tty_rc" -eq 0 ] || fail "$name: exit codes $rc, $tty_rc on a terminal (expected 0)"
    [ -s "$work/$name.err" ] && fail "$name: standard error: $(cat "$work/$name.err")"
    has_escape "$name" && fail "$name: escape sequences on the terminal (a screen clear or cursor move)"
    attempts=$(port_attempts "$name")
    [ -n "$attempts" ] && fail "$name: port access attempted: $attempts"
    case "$option" in
      --version | -V)
        [ "$(cat "$work/$name.out")" = "$program $version" ] || fail "$name: printed '$(cat "$work/$name.out")'"
        ;;
      *)
        [ "$(head -n 1 "$work/$name.out")" = "Usage: $program [IMAGE [CODE]]" ] || fail "$name: first line '$(head -n 1 "$work/$name.out")'"
        ;;
    esac
  done
done
cmp -s "$work/flash5937-h.out" "$work/flash5937--help.out" || fail "-h and --help answer differently"
cmp -s "$work/flash5937-V.out" "$work/flash5937--version.out" || fail "-V and --version answer differently"
# The simulator's usage is the tool's, with its own name in the first two
# lines, followed by the simulator's fault plan, which the tool's lacks.
tool_lines=$(wc -l <"$work/flash5937--help.out")
head -n "$tool_lines" "$work/flash5937-sim--help.out" | sed '1,2s/flash5937-sim/flash5937/' |
  cmp -s - "$work/flash5937--help.out" || fail "the simulator's usage text does not begin with the tool's"
for words in FLASH5937_SIM_FAULTS "nack=P" "seed=N" "latency=MIN-MAX" "die=N"; do
  tail -n +"$((tool_lines + 1))" "$work/flash5937-sim--help.out" | grep -qF -- "$words" ||
    fail "the simulator's usage: '$words' missing from its fault plan"
done
grep -q FLASH5937_SIM_FAULTS "$work/flash5937--help.out" && fail "the tool's usage names the simulator's fault plan"

# The usage text names every mode code, the exit codes, the state file and who may reach the ports.
for code in 00 01 02 03 04 05 06 07 fls read verify; do
  grep -q "^    $code " "$work/flash5937--help.out" || fail "usage: no line for mode code $code"
done
for words in "Exit status:" "  0  " "  1  " "  2  " "  3  " "flash5937-sim.state" "root (CAP_SYS_RAWIO)" "administrator"; do
  grep -qF -- "$words" "$work/flash5937--help.out" || fail "usage: '$words' missing"
done

# A fault plan that does not parse: refused before the lock and the state
# file (checked below) are touched; the tool does not read the variable.
run sim-bad-faults "$state_dir" env FLASH5937_SIM_FAULTS=nack=0.1,drop=2 "$sim"
[ "$rc" -eq 1 ] && [ "$(cat "$work/sim-bad-faults.err")" = 'flash5937-sim: refusing FLASH5937_SIM_FAULTS=nack=0.1,drop=2: "drop=2": unknown fault (known: nack, seed, latency, die); nothing was done' ] ||
  fail "a malformed fault plan: exit code $rc, standard error '$(cat "$work/sim-bad-faults.err")'"
[ -s "$work/sim-bad-faults.out" ] && fail "a malformed fault plan: standard output '$(cat "$work/sim-bad-faults.out")'"
run tool-faults "$work/tool" env FLASH5937_SIM_FAULTS=drop=2 "$tool"
[ "$rc" -eq 1 ] && [ "$(cat "$work/tool-faults.out")" = "Error: IO Initialize Fail!!!!" ] &&
  ! grep -qi "fault" "$work/tool-faults.err" ||
  fail "the tool with FLASH5937_SIM_FAULTS set: exit code $rc, '$(cat "$work/tool-faults.out" "$work/tool-faults.err")'"

cmp -s "$state_dir/flash5937-sim.state" "$work/state.before" || fail "the simulator's state file changed"
[ "$(stat -c %Y "$state_dir/flash5937-sim.state")" = "$(stat -c %Y "$work/state.before")" ] ||
  fail "the simulator's state file was written"
[ "$(ls -A "$state_dir")" = flash5937-sim.state ] || fail "files left in the simulator's folder: $(ls -A "$state_dir")"
[ -z "$(ls -A "$work/tool")" ] || fail "files left in the tool's folder: $(ls -A "$work/tool")"

# Controls: without an option the tool tries ioperm and /dev/port (both
# refused by the probe), ends with the ID error and clears a terminal; the
# simulator takes the lock beside its state file and reads the file, which it
# refuses, naming what is wrong, and on a blank chip clears a terminal.
run control-tool "$work/tool" "$tool"
[ "$rc" -eq 1 ] && [ "$(cat "$work/control-tool.out")" = "Error: IO Initialize Fail!!!!" ] ||
  fail "control: the tool without port access: exit code $rc, '$(cat "$work/control-tool.out")'"
attempts=$(port_attempts control-tool)
grep -q '^ioperm ' <<<"$attempts" && grep -q '^open /dev/port$' <<<"$attempts" ||
  fail "control: the probe did not record the tool's ioperm and /dev/port attempts: $attempts"
has_escape control-tool || fail "control: the tool's start-up wrote no escape sequence on the terminal"
run control-sim "$state_dir" "$sim"
[ "$rc" -eq 1 ] && grep -q '^flash5937-sim: refusing the chip state in .*: not a flash5937-sim state file' "$work/control-sim.err" ||
  fail "control: the simulator's status query: exit code $rc, standard error '$(cat "$work/control-sim.err")'"
[ -e "$state_dir/flash5937-sim.state.lock" ] || fail "control: the simulator took no lock beside its state file"
rm "$state_dir/flash5937-sim.state"
run control-sim-blank "$state_dir" "$sim"
[ "$rc" -eq 0 ] && grep -q '^flash5937-sim: simulating' "$work/control-sim-blank.err" ||
  fail "control: the simulator on a blank chip: exit code $rc, standard error '$(cat "$work/control-sim-blank.err")'"
has_escape control-sim-blank || fail "control: the simulator's start-up wrote no escape sequence on the terminal"

checks_end "options: every answer as expected, no port access, no screen clear, state file untouched"
