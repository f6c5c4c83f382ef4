#!/usr/bin/env bash
# Makes the release packages into out/packages/: dorvFS-<version>-linux-<cpu>.tar.gz (bin/dorvFS,
# share/doc/dorvFS/ with the README and the example) and dorvFS-<version>-win32.zip (dorvFS.exe,
# the README and the example at its top; skipped with DORVFS_NO_WINE=1). Release builds without
# tests, in build-package and build-package-win32.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$PWD/out/packages"
mkdir -p "$out"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DDORVFS_WERROR=ON -DDORVFS_TESTS=OFF \
  > /dev/null
cmake --build build-package -j2
(cd build-package && cpack -B "$out" > /dev/null)
if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  cmake --no-warn-unused-cli -S . -B build-package-win32 \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DDORVFS_WERROR=ON -DDORVFS_TESTS=OFF > /dev/null
  cmake --build build-package-win32 -j2
  (cd build-package-win32 && cpack -B "$out" > /dev/null)
fi
rm -rf "$out/_CPack_Packages"
ls -l "$out"
