#!/usr/bin/env bash
# Installs, by Debian package name, whatever the build and the tests need and
# the machine lacks. Safe to run again: it installs nothing that is there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  gcc-multilib g++-multilib
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 python3 python3-pefile osslsigncode openssl
  util-linux
  dpkg-dev file lintian man-db groff-base unzip
  ansible-core openssh-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
