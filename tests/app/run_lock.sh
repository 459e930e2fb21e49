#!/usr/bin/env bash
# The built flash5937 and the machine's run lock, through the real flock: a
# run refused while another process holds the lock (at once, exit code 1, one
# line naming the lock file, no port access, no file made), two runs started
# 0.2 s apart (the second refused, naming the first), and the lock free again
# after a run. The probe library (port_access_probe.c) refuses every port
# access and sends the lock to a file of this test's own in place of
# /run/lock/flash5937.lock.
# usage: run_lock.sh FLASH5937 PROBE_LIBRARY
set -uo pipefail
tool=$(realpath "$1")
probe=$(realpath "$2")
source "$(dirname "$0")/../support/checks.sh"
checks_work f5937_run_lock
lock="$work/flash5937.lock"
shown=/run/lock/flash5937.lock
mkdir "$work/run"

# start NAME [ARGS...]: starts flash5937 in the background in $work/run, with
# the probe; its PID in pid. Output in $work/NAME.out, .err, .probe. With
# pause=MS each port access takes that long. The umask would make the lock
# file private: the run gives it its mode itself.
start() {
  local name="$1"
  shift
  (cd "$work/run" && umask 077 && exec env LD_PRELOAD="$probe" F5937_PORT_PROBE_LOG="$work/$name.probe" \
    F5937_PORT_PROBE_LOCK="$lock" F5937_PORT_PROBE_PAUSE_MS="${pause:-0}" "$tool" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err") &
  pid=$!
}

# run NAME [ARGS...]: runs it to its end; exit code in rc, time taken in ms.
run() {
  local name="$1" began
  began=$(date +%s%N)
  start "$@"
  wait "$pid"
  rc=$?
  ms=$((($(date +%s%N) - began) / 1000000))
}

# What the probe saw besides its "loaded" line and the lock's redirection.
port_attempts() { grep -v -e '^loaded$' -e "^lock $lock\$" "$work/$1.probe"; }

lock_free() { flock -n "$lock" true; }

# expect_refused NAME HOLDER: exit code 1 within a second, nothing on the
# standard output, one line on the standard error naming the lock file and
# the holder, no port access and nothing made in the run's folder.
expect_refused() {
  local name="$1" holder="$2"
  local expected="flash5937: the chip lock $shown is in use by $holder; nothing was done"
  [ "$rc" -eq 1 ] || fail "$name: exit code $rc (expected 1)"
  [ "$ms" -lt 1000 ] || fail "$name: took $ms ms to be refused"
  [ -s "$work/$name.out" ] && fail "$name: standard output: $(cat "$work/$name.out")"
  [ "$(cat "$work/$name.err")" = "$expected" ] || fail "$name: standard error '$(cat "$work/$name.err")', expected '$expected'"
  [ -n "$(port_attempts "$name")" ] && fail "$name: port access attempted: $(port_attempts "$name")"
  [ -z "$(ls -A "$work/run")" ] || fail "$name: files made: $(ls -A "$work/run")"
}

# 1. Two runs 0.2 s apart. The first, its port accesses slowed to a second
#    each by the probe, holds the lock while it fails to reach the ports; the
#    second is refused and names it.
pause=1000 start first
first_pid=$pid
sleep 0.2
run second
expect_refused second "process $first_pid (flash5937)"
wait "$first_pid"
first_rc=$?
[ "$first_rc" -eq 1 ] && [ "$(cat "$work/first.out")" = "Error: IO Initialize Fail!!!!" ] && ! grep -q lock "$work/first.err" ||
  fail "first run: exit code $first_rc, output '$(cat "$work/first.out")', error '$(cat "$work/first.err")'"
grep -q '^ioperm ' "$work/first.probe" || fail "first run: no port access attempted"
[ "$(stat -c %a "$lock")" = 644 ] || fail "the lock file's mode is $(stat -c %a "$lock")"

# 2. Once the holder has ended the lock is free; a run takes it, writes its
#    PID and name into it, and leaves it free.
lock_free || fail "the lock is still held after the first run ended"
run after
[ "$rc" -eq 1 ] && [ "$(cat "$work/after.out")" = "Error: IO Initialize Fail!!!!" ] && ! grep -q lock "$work/after.err" ||
  fail "run after the holder: exit code $rc, output '$(cat "$work/after.out")', error '$(cat "$work/after.err")'"
[ "$(cat "$lock")" = "$pid flash5937" ] || fail "the lock file holds '$(cat "$lock")', expected '$pid flash5937'"
lock_free || fail "the lock is still held after a run"

# 3. Held by a process that wrote nothing (the file still names the run of
#    step 2, which has ended): the status query, a flash job and a read job
#    are refused, naming no process.
(exec 9<>"$lock" && flock 9 && exec sleep 30) &
holder=$!
for _ in $(seq 50); do lock_free || break; sleep 0.1; done
lock_free && fail "the test's holder did not take the lock"
run status
expect_refused status "another process"
run flash "$work/image.bin"
expect_refused flash "another process"
run read "$work/backup.bin" read
expect_refused read "another process"
kill "$holder"
wait "$holder" 2>/dev/null

# 4. What is at the lock's path is not always a file that a run may use: a
#    symbolic link is not followed, a named pipe does not stop the run, a
#    second name of another file is not truncated. Each is refused with the
#    reason, and nothing is touched.
echo 'kept' >"$work/other"
while read -r kind reason; do
  rm -f "$lock"
  case "$kind" in
    symlink) ln -s "$work/target" "$lock" ;;
    fifo) mkfifo "$lock" ;;
    hardlink) ln "$work/other" "$lock" ;;
    directory) mkdir "$lock" ;;
  esac
  run "$kind"
  expected="flash5937: cannot take the chip lock $shown: $reason; nothing was done"
  [ "$rc" -eq 1 ] && [ "$ms" -lt 1000 ] && [ "$(cat "$work/$kind.err")" = "$expected" ] ||
    fail "$kind: exit code $rc after $ms ms, error '$(cat "$work/$kind.err")', expected '$expected'"
  [ -n "$(port_attempts "$kind")" ] && fail "$kind: port access attempted: $(port_attempts "$kind")"
  rm -rf "$lock"
done <<'CASES'
symlink it is a symbolic link
fifo it is not a regular file with a single name
hardlink it is not a regular file with a single name
directory Is a directory
CASES
[ -e "$work/target" ] && fail "symbolic link: its target was made"
[ "$(cat "$work/other")" = kept ] || fail "hard link: the other file now holds '$(cat "$work/other")'"

# 5. A user who may not write the lock file (root made it) still takes the
#    lock, read-only, and is told what the run itself lacks: port access.
#    Only where the test runs as root and can run a command as nobody.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  echo '1 previous' >"$lock"
  chmod 644 "$lock"
  chmod 755 "$work" "$work/run"
  (cd "$work/run" && setpriv --reuid=65534 --regid=65534 --clear-groups env LD_PRELOAD="$probe" \
    F5937_PORT_PROBE_LOCK="$lock" "$tool" </dev/null >"$work/nobody.out" 2>"$work/nobody.err")
  rc=$?
  [ "$rc" -eq 1 ] && [ "$(cat "$work/nobody.out")" = "Error: IO Initialize Fail!!!!" ] &&
    grep -q '^Port access needs root' "$work/nobody.err" && ! grep -q 'chip lock' "$work/nobody.err" ||
    fail "not root: exit code $rc, output '$(cat "$work/nobody.out")', error '$(cat "$work/nobody.err")'"
  [ "$(cat "$lock")" = '1 previous' ] || fail "not root: the lock file was written: $(cat "$lock")"
fi

checks_end "run lock: refused while held, naming the holder when it runs; free after every run"
