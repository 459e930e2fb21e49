#!/usr/bin/env bash
# The manual page: man and groff format it without a warning, its NAME line
# gives whatis entries for both programs, and it documents the same mode codes
# and options as the program's usage text.
# usage: man_page.sh PAGE FLASH5937_SIM
set -uo pipefail
page=$(realpath "$1")
sim=$(realpath "$2")
source "$(dirname "$0")/../support/checks.sh"
checks_work f5937_man

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/man.err" || fail "man exit code $?"
[ -s "$work/man.err" ] && fail "man --warnings: $(cat "$work/man.err")"
groff -ww -z -man "$page" 2>"$work/groff.err" || fail "groff exit code $?"
[ -s "$work/groff.err" ] && fail "groff -ww: $(cat "$work/groff.err")"
for program in flash5937 flash5937-sim; do
  lexgrog "$page" | grep -q "\"$program - " || fail "no whatis entry for $program: $(lexgrog "$page")"
done

# The usage text's mode codes (its lines "    CODE  what it does") and
# options, each documented in the page, and the page's codes in the usage.
(cd "$work" && "$sim" --help >usage.txt) || fail "flash5937-sim --help"
usage_codes=$(sed -n 's/^    \([^ ]\+\)  .*/\1/p' "$work/usage.txt" | sort)
page_codes=$(sed -n '/^\.SS Mode codes/,/^\.SH/{/^\.B /s/^\.B //p}' "$page" | sort)
[ -n "$usage_codes" ] && [ "$usage_codes" = "$page_codes" ] ||
  fail "mode codes: usage text '$(echo $usage_codes)', manual page '$(echo $page_codes)'"
for option in -h --help -V --version; do
  grep -q -- "^ *$option" "$work/usage.txt" || grep -q -- ", $option" "$work/usage.txt" || fail "usage lacks $option"
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$page" || fail "page lacks $option"
done

checks_end "manual page: no warnings; mode codes as in the usage text: $(echo $page_codes)"
