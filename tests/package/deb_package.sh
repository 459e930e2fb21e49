#!/usr/bin/env bash
# The Debian package of a built tree: made by CPack, checked by lintian (no
# error, no warning), its control fields and file list, then unpacked into a
# scratch root with dpkg -x, where flash5937-sim answers --version and flashes
# the demonstration image. Last, `cmake --install` into a prefix of its own.
# Each stage prints its wall time.
# usage: deb_package.sh BUILD_DIR VERSION MAKE_DEMO_IMAGE
set -uo pipefail
build=$(realpath "$1")
version="$2"
make_demo_image=$(realpath "$3")
source "$(dirname "$0")/../support/checks.sh"
checks_work f5937_deb
stage_start=$(date +%s%N)
stage_end() {
  local now
  now=$(date +%s%N)
  printf 'time: %-28s %5d ms\n' "$1" $(((now - stage_start) / 1000000))
  stage_start=$now
}

# 1. The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
deb="$work/cpack/flash5937_${version}_$(dpkg --print-architecture).deb"
stage_end "cpack -G DEB"
if [ ! -f "$deb" ]; then
  ls "$work/cpack"
  fail "no package $deb"
  exit 1
fi

# 2. lintian: errors and warnings fail; the info tags are shown.
lintian --display-info --fail-on error,warning "$deb" 2>"$work/lintian.err" | tee "$work/lintian.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian: $(grep -v 'root privileges' "$work/lintian.err")"
stage_end "lintian"

# 3. Control fields and files.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = flash5937 ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
# From dpkg-shlibdeps: the C and C++ runtimes that the programs link.
for library in libc6 libstdc++6; do
  grep -q "\b$library (>= " <<<"$(field Depends)" || fail "Depends lacks $library: $(field Depends)"
done
[ -n "$(field Description | sed -n 2p)" ] || fail "no long description"
dpkg-deb --contents "$deb" | awk '{print $6}' | sort >"$work/contents"
for path in ./usr/bin/flash5937 ./usr/bin/flash5937-sim ./usr/share/man/man1/flash5937.1.gz \
  ./usr/share/man/man1/flash5937-sim.1.gz ./usr/share/doc/flash5937/README.md \
  ./usr/share/doc/flash5937/copyright ./usr/share/doc/flash5937/changelog.gz \
  ./usr/share/doc/flash5937/docs/linux.md ./usr/share/doc/flash5937/docs/decisions.md \
  ./usr/share/doc/flash5937/docs/fleet.md ./usr/share/doc/flash5937/examples/ansible/flash5937.yml \
  ./usr/share/doc/flash5937/examples/ansible/roles/flash5937/tasks/flash.yml; do
  grep -qx -- "$path" "$work/contents" || fail "package lacks $path"
done
stage_end "control fields and files"

# 4. Unpacked into a scratch root: the simulator from there.
dpkg -x "$deb" "$work/root" || fail "dpkg -x"
sim="$work/root/usr/bin/flash5937-sim"
[ "$("$sim" --version)" = "flash5937-sim $version" ] || fail "flash5937-sim --version: $("$sim" --version)"
man -l "$work/root/usr/share/man/man1/flash5937-sim.1.gz" 2>&1 | grep -q 'flash5937-sim' ||
  fail "the manual page of flash5937-sim does not show"
mkdir -p "$work/run"
cd "$work/run" || exit 1
"$make_demo_image" demo.bin >/dev/null || fail "make-demo-image"
"$sim" demo.bin >flash.out 2>flash.err
rc=$?
[ "$rc" -eq 0 ] && grep -qx 'flash progress success' flash.out || {
  cat flash.out flash.err
  fail "the flash job of the demonstration image: exit code $rc"
}
"$sim" >query.out 2>query.err
grep -qx 'version 1a c 1a0c' query.out || fail "the status query after the flash job: $(cat query.out)"
cd - >/dev/null || exit 1
stage_end "dpkg -x, flash job"

# 5. cmake --install into a prefix of its own.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "cmake --install"
}
for path in bin/flash5937 bin/flash5937-sim share/man/man1/flash5937.1.gz share/man/man1/flash5937-sim.1.gz \
  share/doc/flash5937/README.md; do
  [ -e "$work/prefix/$path" ] || fail "cmake --install: no $path under the prefix"
done
[ "$("$work/prefix/bin/flash5937-sim" --version)" = "flash5937-sim $version" ] || fail "the installed flash5937-sim --version"
stage_end "cmake --install --prefix"

checks_end "Debian package: lintian clean, unpacked simulator flashed the demonstration image"
