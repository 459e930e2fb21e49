#!/usr/bin/env bash
# The fleet playbook (deploy/ansible/flash5937.yml) run by ansible-playbook on
# an inventory of three local hosts, each with its own working folder and so
# its own simulated chip (flash5937-sim keeps it in flash5937-sim.state
# there). Everything, Ansible's own files included, lives in a temporary
# folder; the collections path is that folder too, so the run also shows that
# Linux hosts need no collection beyond ansible-core.
# usage: fleet.sh CASE FLASH5937_SIM MAKE_DEMO_IMAGE CHIP_DIGEST ANSIBLE_PLAYBOOK PLAYBOOK
#   CASE: check | rollout | canary_unreachable | canary_flash_fails | bad_input
set -uo pipefail
case_name=$1
sim=$(realpath "$2")
make_image=$(realpath "$3")
chip_digest=$(realpath "$4")
ansible_playbook=$5
playbook=$(realpath "$6")
source "$(dirname "$0")/../support/checks.sh"
checks_work "f5937_fleet_$case_name"

if ! command -v "$ansible_playbook" >/dev/null; then
  echo "FAIL: no ansible-playbook ('$ansible_playbook'); scripts/setup.sh installs ansible-core"
  exit 1
fi

mkdir -p "$work"/{home,ansible,collections,controller,images,before}
export HOME="$work/home"
export ANSIBLE_CONFIG="$work/ansible/ansible.cfg"
export ANSIBLE_LOCAL_TEMP="$work/ansible/local"
export ANSIBLE_REMOTE_TEMP="$work/ansible/remote"
export ANSIBLE_COLLECTIONS_PATH="$work/collections"
export ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false
export ANSIBLE_NOCOLOR=true ANSIBLE_FORCE_COLOR=false
export ANSIBLE_RETRY_FILES_ENABLED=false
export ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_LOAD_CALLBACK_PLUGINS=false
export ANSIBLE_HOST_KEY_CHECKING=false
: >"$ANSIBLE_CONFIG"

hosts=(host1 host2 host3)
for i in 1 2 3; do
  mkdir "$work/host$i"
  "$make_image" "$work/images/old$i.bin" "0a0$i" >/dev/null || fail "make-demo-image old$i.bin"
done
"$make_image" "$work/images/new.bin" 1a0c >/dev/null || fail "make-demo-image new.bin"

# inventory [EXTRA_LINE]: the three hosts, the first the canary.
inventory() {
  {
    echo "[fleet]"
    [ $# -gt 0 ] && echo "$1"
    for h in "${hosts[@]}"; do echo "$h flash5937_workdir=$work/$h"; done
    echo "[fleet:vars]"
    echo "ansible_connection=local"
    echo "ansible_python_interpreter=$(command -v python3)"
    echo "flash5937_program=$sim"
    echo "flash5937_become=false"
  } >"$work/inventory.ini"
}
inventory

# prepare HOST=IMAGE...: flashes each host's chip with its image, at once.
prepare() {
  local pids=() spec
  for spec in "$@"; do
    (cd "$work/${spec%%=*}" && "$sim" "$work/images/${spec#*=}" >flash.out 2>&1 && rm flash.out) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "preparing a chip: flash5937-sim exit code $?"; done
}

# chip HOST: what the host's simulated chip holds (its modes and a digest of
# its flash, "blank" without a state file); the state file's own bytes change
# with each save even when the chip does not.
# A digest that fails prints a line no other call prints, so no comparison
# with it can pass.
chip() { "$chip_digest" "$work/$1/flash5937-sim.state" || echo "chip_digest failed: exit code $? ($RANDOM$RANDOM)"; }
# remember / untouched HOST...: the chip now, and that it is the same later.
remember() { for h in "$@"; do chip "$h" >"$work/before/$h.chip"; done; }
untouched() {
  for h in "$@"; do
    [ "$(chip "$h")" = "$(cat "$work/before/$h.chip")" ] ||
      fail "$h: its chip changed ($(cat "$work/before/$h.chip") -> $(chip "$h"))"
  done
}

# play NAME ARGS...: runs the playbook from the controller's folder; the
# output in $work/NAME.log, the exit code in $rc.
play() {
  local name=$1
  shift
  local start=$SECONDS
  failures_before=$failures
  (cd "$work/controller" && "$ansible_playbook" -i "$work/inventory.ini" -f 5 "$playbook" "$@") >"$work/$name.log" 2>&1
  rc=$?
  log="$work/$name.log"
  echo "$name: exit code $rc after $((SECONDS - start)) s"
  grep -E '^host[0-9]+ +:' "$log"
}

# recap HOST FIELD: the count in HOST's recap line of the last play.
recap() { sed -n "s/^$1 *:.* $2=\([0-9]*\).*/\1/p" "$log"; }

# expect_recap FIELD HOST=COUNT...
expect_recap() {
  local field=$1 spec
  shift
  for spec in "$@"; do
    local got
    got=$(recap "${spec%%=*}" "$field")
    [ "$got" = "${spec#*=}" ] || fail "${spec%%=*}: $field=${got:-none} in the recap, expected ${spec#*=}"
  done
}

# show_log_on_failure: the last play's output once, when a check of it failed.
failures_before=0
show_log_on_failure() {
  if [ "$failures" -gt "$failures_before" ]; then
    cat "$log"
    failures_before=$failures
  fi
}

backups() { ls "$work/controller/$1" 2>/dev/null; }

case $case_name in
check)
  # Two chips differ from the image, the third holds it already.
  prepare host1=old1.bin host2=old2.bin host3=new.bin
  remember host1 host2 host3
  play check -e flash5937_image=../images/new.bin --check
  [ "$rc" -eq 0 ] || fail "ansible-playbook exit code $rc"
  expect_recap changed host1=1 host2=1 host3=0
  expect_recap failed host1=0 host2=0 host3=0
  grep -q '"would be flashed: host1, host2"' "$log" || fail "no report of the hosts that would be flashed"
  untouched host1 host2 host3
  [ -e "$work/controller/flash5937-backups" ] && fail "check mode made the back-up folder"
  for h in "${hosts[@]}"; do
    ls "$work/$h" | grep -q "^$h-" && fail "$h: check mode read a back-up"
  done
  ;;

rollout)
  prepare host1=old1.bin host2=old2.bin host3=old3.bin
  play rollout -e flash5937_image=../images/new.bin -e flash5937_backup_dir=backups/fleet
  [ "$rc" -eq 0 ] || fail "ansible-playbook exit code $rc"
  expect_recap changed host1=1 host2=1 host3=1
  expect_recap failed host1=0 host2=0 host3=0
  for h in "${hosts[@]}"; do
    cmp -s "$work/$h/image.bin" "$work/images/new.bin" || fail "$h: the image on the host is not new.bin"
  done
  # One back-up per host on the controller, in a folder the run made, each
  # the host's old flash.
  for i in 1 2 3; do
    found=$(backups backups/fleet | grep -E "^host$i-[0-9]{8}T[0-9]{6}Z\.bin$")
    if [ "$(echo "$found" | grep -c .)" -ne 1 ]; then
      fail "host$i: back-ups on the controller: '$(echo $found)'"
    else
      cmp -s "$work/controller/backups/fleet/$found" "$work/images/old$i.bin" || fail "host$i: $found is not its old flash"
    fi
  done
  [ "$(backups backups/fleet | grep -c .)" -eq 3 ] || fail "the back-up folder holds: $(echo $(backups backups/fleet))"
  # The canary first, then the inventory's order.
  order=$(sed -n 's/^changed: \[\(host[0-9]\)\]$/\1/p' "$log" | tr '\n' ' ')
  [ "$order" = "host1 host2 host3 " ] || fail "flash order '$order'"
  show_log_on_failure

  # The second rollout's compare (exit code 0 on every host) shows that each
  # flash now equals the image.
  remember host1 host2 host3
  play second_rollout -e flash5937_image=../images/new.bin -e flash5937_backup_dir=backups/fleet
  [ "$rc" -eq 0 ] || fail "second rollout: ansible-playbook exit code $rc"
  expect_recap changed host1=0 host2=0 host3=0
  expect_recap failed host1=0 host2=0 host3=0
  untouched host1 host2 host3
  [ "$(backups backups/fleet | grep -c .)" -eq 3 ] || fail "the second rollout made back-ups: $(echo $(backups backups/fleet))"
  ;;

canary_unreachable)
  # The canary's chip does not answer: its state file is damaged, so the
  # program refuses it and exits 1.
  prepare host2=old2.bin host3=old3.bin
  printf 'not a chip state\n' >"$work/host1/flash5937-sim.state"
  remember host1 host2 host3
  play canary_unreachable -e flash5937_image=../images/new.bin
  [ "$rc" -ne 0 ] || fail "ansible-playbook exit code 0"
  expect_recap failed host1=1
  expect_recap changed host1=0 host2=0 host3=0
  grep -q "^fatal: \[host1\]: FAILED.*exited 1: .*refusing the chip state" "$log" ||
    fail "host1 failed without the program's message"
  untouched host1 host2 host3
  [ -z "$(backups flash5937-backups)" ] || fail "back-ups were made: $(echo $(backups flash5937-backups))"
  ;;

canary_flash_fails)
  # The canary compares and reads, but its flash job cannot save the chip's
  # state (a folder where the state's temporary file goes) and exits 2.
  prepare host1=old1.bin host2=old2.bin host3=old3.bin
  mkdir "$work/host1/flash5937-sim.state.tmp"
  remember host1 host2 host3
  play canary_flash_fails -e flash5937_image=../images/new.bin
  [ "$rc" -ne 0 ] || fail "ansible-playbook exit code 0"
  expect_recap failed host1=1
  expect_recap changed host1=0 host2=0 host3=0
  grep -q "^fatal: \[host1\]: FAILED.* image.bin in .*exited 2: .*could not write the chip state" "$log" ||
    fail "host1's flash did not fail with the program's message"
  untouched host1 host2 host3
  # The canary's back-up reached the controller before its flash; the
  # others were neither read nor flashed.
  found=$(backups flash5937-backups)
  if echo "$found" | grep -qE '^host1-[0-9]{8}T[0-9]{6}Z\.bin$' && [ "$(echo "$found" | grep -c .)" -eq 1 ]; then
    cmp -s "$work/controller/flash5937-backups/$found" "$work/images/old1.bin" || fail "host1's back-up is not its old flash"
  else
    fail "back-ups on the controller: '$(echo $found)'"
  fi
  for h in host2 host3; do
    ls "$work/$h" | grep -q "^$h-" && fail "$h was read after the canary failed"
  done
  ;;

bad_input)
  # Blank chips: a compare leaves them blank and erased; any flash would not.
  printf 'no signature here\n' >"$work/images/refused.bin"
  head -c 70000 /dev/zero >>"$work/images/refused.bin"
  play no_image
  [ "$rc" -ne 0 ] || fail "without an image: exit code 0"
  expect_recap failed host1=1 host2=1 host3=1
  [ "$(grep -c '^fatal: \[host[123]\]: FAILED.*flash5937_image is required' "$log")" -eq 3 ] || fail "without an image: not every host says why"
  show_log_on_failure

  play missing_image -e flash5937_image=../images/none.bin
  [ "$rc" -ne 0 ] || fail "a missing image: exit code 0"
  expect_recap failed host1=1 host2=1 host3=1
  [ "$(grep -c '^fatal: \[host[123]\]: FAILED.*images/none.bin: no such file on the controller' "$log")" -eq 3 ] ||
    fail "a missing image: not every host says why"
  show_log_on_failure

  play refused_image -e flash5937_image=../images/refused.bin
  [ "$rc" -ne 0 ] || fail "a refused image: exit code 0"
  expect_recap failed host1=1 host2=1 host3=1
  [ "$(grep -c '^fatal: \[host[123]\]: FAILED.*exited 2: .*is longer than the 65536 bytes of the flash' "$log")" -eq 3 ] ||
    fail "a refused image: not every host fails with the program's message"
  show_log_on_failure

  # A host that cannot be reached (SSH to a closed port) stops the others
  # before anything is flashed.
  inventory "host0 ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=9 flash5937_workdir=/nonexistent"
  play unreachable -e flash5937_image=../images/new.bin
  [ "$rc" -ne 0 ] || fail "an unreachable host: exit code 0"
  expect_recap unreachable host0=1
  inventory
  show_log_on_failure

  # The back-up folder cannot be made (a file in its place): the canary
  # fails before its read, and the rollout stops there.
  echo "a file" >"$work/controller/backups"
  play no_backup_folder -e flash5937_image=../images/new.bin -e flash5937_backup_dir=backups/fleet
  [ "$rc" -ne 0 ] || fail "no back-up folder: exit code 0"
  expect_recap failed host1=1 host2=0 host3=0
  show_log_on_failure

  for h in "${hosts[@]}"; do
    [ "$(chip "$h")" = blank ] || [ "$(chip "$h")" = "dbgr 0 follow 0 flash erased" ] ||
      fail "$h was flashed: $(chip "$h")"
    ls "$work/$h" | grep -q "^$h-" && fail "$h was read"
  done
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac

show_log_on_failure
checks_end "fleet $case_name: as expected"
