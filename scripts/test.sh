#!/usr/bin/env bash
# Everything from a fresh machine: installs what is missing, builds both targets, runs the
# native suite, the Windows suite under Wine, the Wine registry check, the crash and
# write-failure tests, the release packages, the sanitizer suite and a short run of every fuzz
# target.
# Every leg runs even when an earlier one failed; the script ends with the result of each leg,
# a count of those passed and failed, and exit code 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

DORVFS_FUZZ_DEPS=${DORVFS_FUZZ_DEPS:-1} scripts/setup.sh
scripts/build.sh

passed=0
failed=0
results=()
# leg NAME COMMAND...: runs one leg and records its result.
leg() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    results+=("passed  $name")
  else
    failed=$((failed + 1))
    results+=("FAILED  $name")
  fi
  echo "== $name: ${results[-1]%% *}"
}

sanitizer_suite() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDORVFS_SANITIZE=ON -DDORVFS_WERROR=ON \
    > /dev/null &&
    cmake --build build-asan -j2 &&
    ctest --test-dir build-asan --output-on-failure
}

leg "native suite" ctest --test-dir build --output-on-failure
# As root a read-only file can be opened for writing, so the suite's cases about read-only
# files prove something only when an unprivileged user runs them; none of them may skip.
readonly_cases() {
  if [ "$(id -u)" != 0 ]; then
    echo "not root: the native suite ran them as an unprivileged user"
    return 0
  fi
  # Copies the user may run wherever the build lies; the program sits beside the tests.
  local out bin
  bin=$(mktemp -d)
  cp build/dorvfs_tests build/dorvFS "$bin/"
  chmod 755 "$bin" "$bin/dorvfs_tests" "$bin/dorvFS"
  out=$(cd /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR=/tmp \
    "$bin/dorvfs_tests" --gtest_filter='*ReadOnly*' 2>&1) || { echo "$out"; rm -rf "$bin"; return 1; }
  rm -rf "$bin"
  grep -E '^\[ +(OK|SKIPPED|FAILED) +\]' <<< "$out"
  ! grep -q '^\[  SKIPPED \]' <<< "$out" && grep -q '^\[  PASSED  \]' <<< "$out"
}
leg "read-only cases of the native suite as an unprivileged user" readonly_cases
leg "crash test (SIGKILL at random moments)" \
  tests/crash_test.sh build/dorvFS "${DORVFS_CRASH_RUNS:-100}"
leg "crash test of in-place writes (SIGKILL at random moments, journal restored)" \
  tests/crash_test.sh build/dorvFS "${DORVFS_CRASH_RUNS:-100}" inplace
leg "interrupt test (SIGINT at random moments)" \
  tests/crash_test.sh build/dorvFS "${DORVFS_CRASH_RUNS:-100}" interrupt
leg "crash test of -undo (SIGKILL at random moments, the next -undo finishes)" \
  tests/crash_test.sh build/dorvFS "${DORVFS_CRASH_RUNS:-100}" undo
leg "power-cut test (every flush point and between, unflushed writes dropped or kept in part)" \
  python3 tests/power_cut_test.py build/dorvFS "${DORVFS_POWERCUT_CUTS:-120}"
leg "hostile indexes of every record size and archives of tiny records stay within their memory bound, in every mode" \
  tests/hostile_memory_test.sh build/dorvFS 32 8
leg "write-failure test" tests/write_failure_test.sh build/dorvFS
leg "release packages (each packaged program runs the example)" tests/package_test.sh

if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  export WINEDEBUG=-all
  leg "Windows suite under Wine" ctest --test-dir build-win32 --output-on-failure
  if [ -x tests/registry_wine.sh ]; then
    leg "registry through Wine and through the prefix file" \
      tests/registry_wine.sh build/dorvFS build-win32/dorvFS.exe
  fi
  leg "locks: the native and the Windows program see each other's runs" \
    tests/lock_wine.sh build/dorvFS build-win32/dorvFS.exe
  leg "crash test of the Windows program (SIGKILL under Wine at random moments)" \
    tests/crash_test.sh build-win32/dorvFS.exe "${DORVFS_WINE_CRASH_RUNS:-30}"
  leg "crash test of the Windows program's in-place writes (SIGKILL under Wine, journal restored)" \
    tests/crash_test.sh build-win32/dorvFS.exe "${DORVFS_WINE_CRASH_RUNS:-30}" inplace
  leg "interrupt test of the Windows program (Ctrl-C through SIGINT)" \
    tests/crash_test.sh build-win32/dorvFS.exe 20 interrupt
  leg "crash test of the Windows program's -undo (SIGKILL under Wine)" \
    tests/crash_test.sh build-win32/dorvFS.exe 20 undo
  leg "write-failure test of the Windows program" tests/write_failure_test.sh build-win32/dorvFS.exe
fi

if [ "${DORVFS_NO_ASAN:-0}" != 1 ]; then
  leg "sanitizer suite (AddressSanitizer + UndefinedBehaviorSanitizer)" sanitizer_suite
fi

if [ "${DORVFS_NO_FUZZ:-0}" != 1 ]; then
  leg "fuzz targets, ${FUZZ_SECONDS:-60} s each" fuzz/ci.sh
fi

echo "== results"
printf '%s\n' "${results[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" = 0 ]
