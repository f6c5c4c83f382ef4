#!/usr/bin/env bash
# Installs what building and testing need, on a fresh Debian machine (run as root, or with
# sudo on the PATH). Packages already present are left alone.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake g++ make libgtest-dev googletest g++-mingw-w64-i686 libbenchmark-dev python3 time; do
  have "$p" || need+=("$p")
done
if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  have wine || need+=(wine)
  have wine32:i386 || need+=(wine32:i386)
fi
if [ "${DORVFS_FUZZ_DEPS:-0}" = 1 ]; then
  have clang || need+=(clang)
  have libclang-rt-14-dev || need+=(libclang-rt-14-dev)
fi

if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  if printf '%s\n' "${need[@]}" | grep -q ':i386'; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
