#!/usr/bin/env bash
# Everything from a fresh machine: installs what is missing, builds both targets, runs the
# native suite, the Windows suite under Wine, the sanitizer suite and the Wine registry check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

echo "== native suite"
ctest --test-dir build --output-on-failure

if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  echo "== Windows suite under Wine"
  export WINEDEBUG=-all
  ctest --test-dir build-win32 --output-on-failure
  if [ -x tests/registry_wine.sh ]; then
    echo "== registry through Wine and through the prefix file"
    tests/registry_wine.sh build/dorvFS build-win32/dorvFS.exe
  fi
fi

if [ "${DORVFS_NO_ASAN:-0}" != 1 ]; then
  echo "== sanitizer suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDORVFS_SANITIZE=ON -DDORVFS_WERROR=ON > /dev/null
  cmake --build build-asan -j2
  ctest --test-dir build-asan --output-on-failure
fi
