#!/usr/bin/env bash
# CI leg of the fuzz targets: builds them with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs each for a short fixed time, $FUZZ_SECONDS (default 60). Any finding
# (crash, sanitizer report, failed property, leak, timeout) fails the script; its input is left
# in $FUZZ_BUILD/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}

CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVFS_FUZZ=ON \
  -DDORVFS_TESTS=OFF > /dev/null
cmake --build "$FUZZ_BUILD" -j2 --target dorvfs_fuzz

failed=()
for target in codec fat big_directory fat_entry script; do
  echo "== fuzz_$target for ${seconds}s"
  if ! fuzz/run.sh "$target" "$seconds" > "$FUZZ_BUILD/fuzz_$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$FUZZ_BUILD/fuzz_$target.log"
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$FUZZ_BUILD/fuzz_$target.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz targets clean"
