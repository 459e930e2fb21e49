#!/usr/bin/env bash
# The zip of the Windows program, made by CPack from the cross build: the
# program as built, stripped (byte for byte the built one through the same
# strip, and smaller; its driver images are in its resources), and the
# documentation; no certificate and no key.
# usage: zip_package.sh WINDOWS_BUILD_DIR VERSION STRIP
set -uo pipefail
build=$(realpath "$1")
version="$2"
strip="$3"
source "$(dirname "$0")/../support/checks.sh"
checks_work f5937_zip

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
top="flash5937-$version-win64"
zip="$work/cpack/$top.zip"
[ -f "$zip" ] || {
  ls "$work/cpack"
  echo "FAIL: no $zip"
  exit 1
}
unzip -Z1 "$zip" | sort >"$work/list"
cat "$work/list"
for path in flash5937.exe README.md docs/windows.md docs/decisions.md driver/README.md; do
  grep -qx -- "$top/$path" "$work/list" || fail "zip lacks $path"
done
grep -q 'flash5937-test\.exe' "$work/list" && fail "the zip carries the test build"
unzip -q "$zip" -d "$work/unpacked" || fail "unzip"
# strip stamps the PE header with the time of the strip: both sides go
# through it again with one fixed time, which leaves a stripped file as it is
# in every other byte. Smaller than the built one: stripped.
SOURCE_DATE_EPOCH=1 "$strip" -o "$work/built-stripped.exe" "$build/flash5937.exe" || fail "strip"
SOURCE_DATE_EPOCH=1 "$strip" -o "$work/zipped-stripped.exe" "$work/unpacked/$top/flash5937.exe" || fail "strip"
cmp "$work/zipped-stripped.exe" "$work/built-stripped.exe" || fail "flash5937.exe in the zip is not the built one, stripped"
zipped_size=$(stat -c %s "$work/unpacked/$top/flash5937.exe")
built_size=$(stat -c %s "$build/flash5937.exe")
[ "$zipped_size" -lt "$built_size" ] || fail "flash5937.exe in the zip ($zipped_size bytes) is not smaller than the built one ($built_size)"
echo "flash5937.exe: $built_size bytes built, $zipped_size in the zip"
grep -qiE '\.(crt|cer|pem|key|pfx)$' "$work/list" && fail "the zip carries a certificate or a key"

checks_end "Windows zip: $top.zip as expected"
