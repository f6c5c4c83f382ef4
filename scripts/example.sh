#!/usr/bin/env bash
# Builds the native program and runs it on the bundled example in examples/ (inside a scratch
# copy under out/example, so the example itself stays as shipped).
set -euo pipefail
cd "$(dirname "$0")/.."

DORVFS_NO_WINE=1 scripts/setup.sh
# The same configuration as the README's hand-built steps (tests on), so that a later
# "cmake --build build && ctest --test-dir build" runs the suite; only the program is built here.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDORVFS_TESTS=ON > /dev/null
cmake --build build -j2 --target dorvFS
examples/run.sh "$PWD/build/dorvFS" "$PWD/out/example"
