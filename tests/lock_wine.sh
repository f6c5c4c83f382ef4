#!/usr/bin/env bash
# Lock test: tests/lock_wine.sh NATIVE_PROGRAM WINDOWS_PROGRAM
#
# The native program and the Windows program under Wine see each other's lock on a folder. A
# run whose script is a named pipe holds its working folder while it waits for the script's
# bytes; meanwhile a run of the other program in that folder must stop with "Another dorvFS run
# is working in ..." and exit code 1. Then the pipe is written and closed and the first run ends
# (a script read from a pipe is empty to it), leaving no lock file behind. Both ways round.
set -euo pipefail
native=$(realpath "${1:?usage: tests/lock_wine.sh NATIVE WINDOWS}")
windows=$(realpath "${2:?usage: tests/lock_wine.sh NATIVE WINDOWS}")
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvlock.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all

run() {  # run PROGRAM ARGS...: in $work/w
  local p=$1
  shift
  case "$p" in
    *.exe) (cd "$work/w" && exec wine "$p" "$@") ;;
    *) (cd "$work/w" && exec "$p" "$@") ;;
  esac
}

check() {  # check HOLDER OTHER
  local holder=$1 other=$2
  rm -rf "$work/w"
  mkdir -p "$work/w"
  mkfifo "$work/w/s.dfs"
  run "$holder" s.dfs > "$work/holder.txt" 2>&1 &
  local pid=$!
  local i
  for i in $(seq 1 600); do
    [ -e "$work/w/dorvFS.lock" ] && break
    sleep 0.05
  done
  [ -e "$work/w/dorvFS.lock" ] || { echo "FAILED: $(basename "$holder") took no lock"; return 1; }
  local status=0 out
  out=$(run "$other" --help-is-a-script 2>&1) || status=$?
  # The reader may close the pipe before the line is written: only the opening matters.
  (trap '' PIPE; echo "; the end" > "$work/w/s.dfs") 2> /dev/null || true
  wait "$pid" || true  # it reads the pipe as an empty script, which it reports
  grep -q "No correct actions found" "$work/holder.txt" ||
    { echo "FAILED: the holding run ended otherwise: $(tail -n 2 "$work/holder.txt")"; return 1; }
  if [ "$status" != 1 ] || ! grep -q "^Another dorvFS run is working in " <<< "$out"; then
    echo "FAILED: $(basename "$other") ran beside $(basename "$holder") (exit $status): $out"
    return 1
  fi
  [ ! -e "$work/w/dorvFS.lock" ] || { echo "FAILED: the lock file was left behind"; return 1; }
  echo "$(basename "$other") saw the lock of $(basename "$holder")"
}

# The Windows program reads a named pipe as an empty file at once, so it is held while it
# extracts a large archive instead (a shared lock on the file-system folder): a native -fix
# (exclusive) must be refused while it runs, and a native -l (shared) may run beside it.
check_windows_holds() {
  mkdir -p "$work/src" "$work/fs" "$work/w1" "$work/w2"
  head -c 200000000 /dev/zero > "$work/src/big.bin"
  (cd "$work" && "$native" -c src fs > /dev/null)
  local attempt pid i status out
  for attempt in 1 2 3; do
    rm -rf "$work/w1/out"
    (cd "$work/w1" && exec wine "$windows" -x ../fs '*' out > x.txt 2>&1) &
    pid=$!
    for i in $(seq 1 600); do
      [ -e "$work/fs/dorvFS.lock" ] && break
      sleep 0.02
    done
    status=0
    out=$(cd "$work/w2" && "$native" -fix ../fs 2>&1) || status=$?
    if [ "$status" = 1 ] && grep -q "^Another dorvFS run is working in ../fs" <<< "$out"; then
      status=0
      (cd "$work/w2" && "$native" -l ../fs > l.txt 2>&1) || status=$?
      wait "$pid" || { echo "FAILED: the Windows run failed: $(tail -n 2 "$work/w1/x.txt")"; return 1; }
      [ "$status" = 0 ] || { echo "FAILED: a native -l was refused beside a Windows -x"; return 1; }
      [ ! -e "$work/fs/dorvFS.lock" ] || { echo "FAILED: the lock file was left behind"; return 1; }
      echo "the native program saw the lock of the Windows program"
      return 0
    fi
    if kill -0 "$pid" 2> /dev/null; then
      wait "$pid" || true
      echo "FAILED: a native -fix ran beside a Windows -x (exit $status): $out"
      return 1
    fi
    wait "$pid" || true  # it had ended before the native run started: try again
  done
  echo "FAILED: the Windows run never held the folder long enough to be met"
  return 1
}

check "$native" "$windows"
check_windows_holds
