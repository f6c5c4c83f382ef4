#!/usr/bin/env bash
# Builds the native program and tests into build/, and the 32-bit Windows ones into
# build-win32/ (skipped with DORVFS_NO_WINE=1). Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDORVFS_WERROR=ON -DDORVFS_TESTS=ON > /dev/null
cmake --build build -j2
if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DDORVFS_WERROR=ON -DDORVFS_TESTS=ON > /dev/null
  cmake --build build-win32 -j2
fi
