#!/usr/bin/env bash
# Builds the native program and runs it on the bundled example in examples/ (inside a scratch
# copy under out/example, so the example itself stays as shipped).
set -euo pipefail
cd "$(dirname "$0")/.."

DORVFS_NO_WINE=1 scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDORVFS_TESTS=OFF > /dev/null
cmake --build build -j2 --target dorvFS
examples/run.sh "$PWD/build/dorvFS" "$PWD/out/example"
