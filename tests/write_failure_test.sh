#!/usr/bin/env bash
# Write-failure test: tests/write_failure_test.sh PROGRAM
# PROGRAM is the native program, or dorvFS.exe, which then runs under Wine.
#
# Runs the program where writes fail part-way and checks that it stops with exit code 1 and
# one clear last line on standard output naming the file ("Stream write error: <file>",
# "Cannot create file <file>", "Cannot open file <file>", or for an immediate copy the script
# line and "Cannot copy file <from> to <to>"), that every file it may write is byte-identical
# to its old or its new version, and that a failed run leaves nothing of its own behind (no
# temporary, no "~~tmp", no compressed copy "<file>~", no new dorv.fat from "-c"):
#   - the crash test's script (three archives rebuilt, index and header files rewritten),
#     under file-size limits from 0 to just below the largest archive (ulimit -f with SIGXFSZ
#     ignored, so that a write past the limit fails with EFBIG);
#   - "-c" into an empty folder, "-fix" on a folder with a stale index and a script with
#     immediate copies ("-cp") and an extraction over an existing file, under the same limits;
#   - the script on a nearly full file system (a small tmpfs, where it can be mounted);
#   - the script with an archive, the index, or the whole file-system folder made immutable
#     (chattr +i; as root, file modes do not stop writes). Skipped with a message where
#     chattr cannot be used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:?usage: tests/write_failure_test.sh PROGRAM}")
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvwrite.XXXXXX")
immutable=()
cleanup() {
  local f
  for f in "${immutable[@]}"; do chattr -i "$f" 2> /dev/null || true; done
  mountpoint -q "$work/mnt" 2> /dev/null && umount "$work/mnt"
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/fs_scenario.sh"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Runs the program in folder $1 with the rest as arguments under a file-size limit of $limit
# KiB; standard output goes through a pipe (a file would fall under the limit too) to
# $work/out.txt (outside the run folder, which may be the full file system). Sets $rc.
limited() {
  local dir=$1
  shift
  set +e
  (cd "$dir" && trap '' XFSZ && ulimit -f "$limit" && dorv "$@" 2>&1) | cat > "$work/out.txt"
  rc=${PIPESTATUS[0]}
  set -e
}

# Checks the end of a run that may have failed: exit code 0, or 1 with a last line naming a
# file. $1: the run folder, $2: what ran.
check_exit() {
  local dir=$1 what=$2 last
  last=$(tail -n 1 "$work/out.txt" | tr -d '\r')
  if [ "$rc" = 1 ]; then
    grep -qE '(Stream write error: |Cannot (create|open|copy) file )[^ ]' <<< "$last" ||
      fail "$what: exit code 1 but the last line does not name a file: '$last'"
    echo "  $what: exit 1: $last"
  elif [ "$rc" != 0 ]; then
    fail "$what: exit code $rc: $last"
  fi
}

case "$program" in
  # A Wine server started here, outside the limits, serves the limited runs; it ends by itself
  # a minute after the last one (one already running is used as it is).
  *.exe) WINEDEBUG=-all wineserver -p60 2> /dev/null || true ;;
esac

make_scenario
largest=$(($(stat -c %s "$work/post/zdata_02.big") / 1024 + 1))
limits="0 1 2 4 16 64 256 500 $((largest - 8)) $((largest - 1)) $((largest + 64))"

echo "== the script under file-size limits (KiB): $limits"
dir="$work/run"
for limit in $limits; do
  fresh_copy "$dir"
  limited "$dir" s.dfs
  check_exit "$dir" "limit $limit"
  why=$(check_old_or_new "$dir") || fail "limit $limit: $why"
  if [ "$rc" = 0 ]; then
    diff -r "$dir/fs" "$work/post" > /dev/null || fail "limit $limit: exit 0 without the new state"
  fi
  leftover=$(cd "$dir" && ls -d fs/*.~dv* new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
  [ -z "$leftover" ] || fail "limit $limit: left after a failure: $leftover"
done
[ "$rc" = 0 ] || fail "the largest limit should let the script finish"

echo "== \"-c\" into an empty folder under file-size limits"
for limit in $limits; do
  rm -rf "$dir"
  mkdir -p "$dir/fs"
  cp -a "$work/src" "$dir/src"
  limited "$dir" -c src fs
  check_exit "$dir" "-c, limit $limit"
  for f in $(ls -A "$dir/fs"); do
    case "$f" in *.~dv*) fail "-c, limit $limit: temporary left: fs/$f"; continue ;; esac
    cmp -s "$dir/fs/$f" "$work/pre/$f" ||
      fail "-c, limit $limit: fs/$f is neither absent nor its new version"
  done
  [ ! -e "$dir/~~tmp" ] || fail "-c, limit $limit: ~~tmp left"
done

echo "== \"-fix\" on new archives with the old index, under file-size limits"
for limit in $limits; do
  rm -rf "$dir"
  cp -a "$work/post" "$dir"
  mv "$dir" "$dir.fs"
  mkdir -p "$dir"
  mv "$dir.fs" "$dir/fs"
  cp "$work/pre/dorv.fat" "$work/pre/zdata_00.bh" "$dir/fs/"
  limited "$dir" -fix fs
  check_exit "$dir" "-fix, limit $limit"
  cmp -s "$dir/fs/dorv.fat" "$work/pre/dorv.fat" || cmp -s "$dir/fs/dorv.fat" "$work/post/dorv.fat" ||
    fail "-fix, limit $limit: dorv.fat is neither old nor new"
  cmp -s "$dir/fs/zdata_00.bh" "$work/pre/zdata_00.bh" ||
    cmp -s "$dir/fs/zdata_00.bh" "$work/post/zdata_00.bh" ||
    fail "-fix, limit $limit: zdata_00.bh is neither old nor new"
  leftover=$(cd "$dir" && ls -d fs/*.~dv* 2> /dev/null || true)
  [ -z "$leftover" ] || fail "-fix, limit $limit: temporaries left: $leftover"
done

echo "== immediate copies and an extraction over existing files, under file-size limits"
{ yes 'the old copy' || true; } | head -c 4000 > "$work/old-copy"
copy_run() {
  fresh_copy "$dir"
  cp "$work/old-copy" "$dir/new/copied"
  cp "$work/old-copy" "$dir/new/packed"
  cp "$work/old-copy" "$dir/new/extracted"
  printf 'mountfs fs\n-cp new/copied, new/r2\n-cp new/packed|c, new/r2\n-e f0100, new/extracted\n' \
    > "$dir/copy.dfs"
  limited "$dir" copy.dfs
}
limit=unlimited
copy_run
[ "$rc" = 0 ] || { echo "the copy script failed: $(tail -n 3 "$work/out.txt")"; exit 1; }
mkdir -p "$work/copied"
cp "$dir/new/copied" "$dir/new/packed" "$dir/new/extracted" "$work/copied/"
for limit in 0 1 2 3; do
  copy_run
  check_exit "$dir" "copies, limit $limit"
  for f in copied packed extracted; do
    cmp -s "$dir/new/$f" "$work/old-copy" || cmp -s "$dir/new/$f" "$work/copied/$f" ||
      fail "copies, limit $limit: new/$f is neither old nor new"
  done
  leftover=$(cd "$dir" && ls -d new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
  [ -z "$leftover" ] || fail "copies, limit $limit: left: $leftover"
done

echo "== the script on a nearly full file system"
# A small tmpfs holds the run folder; the script's writes fail with "no space left" at
# different points for different sizes.
mnt="$work/mnt"
mkdir -p "$mnt"
if ! mount -t tmpfs -o size=64k tmpfs "$mnt" 2> /dev/null; then
  echo "SKIPPED: cannot mount a small file system here (needs root outside a container)"
else
  umount "$mnt"
  used=$(du -sk "$work/pre" "$work/new.orig" "$work/s.dfs" | awk '{s += $1} END {print s}')
  limit=unlimited
  for extra in 300 2100 2400 2500 2650; do
    mount -t tmpfs -o size=$((used + extra))k tmpfs "$mnt"
    fresh_copy "$mnt/run"
    limited "$mnt/run" s.dfs
    check_exit "$mnt/run" "full file system, $extra KiB free"
    why=$(check_old_or_new "$mnt/run") || fail "full file system, $extra KiB free: $why"
    if [ "$rc" = 0 ]; then
      diff -r "$mnt/run/fs" "$work/post" > /dev/null ||
        fail "full file system, $extra KiB free: exit 0 without the new state"
    fi
    leftover=$(cd "$mnt/run" && ls -d fs/*.~dv* new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
    [ -z "$leftover" ] || fail "full file system, $extra KiB free: left: $leftover"
    umount "$mnt"
  done
fi

echo "== immutable targets"
probe="$work/probe"
touch "$probe"
if ! chattr +i "$probe" 2> /dev/null; then
  echo "SKIPPED: chattr +i is not available here (file system or rights); the immutable cases did not run"
else
  chattr -i "$probe"
  limit=unlimited
  for target in fs/zdata_01.big fs/dorv.fat fs; do
    fresh_copy "$dir"
    chattr +i "$dir/$target"
    immutable+=("$dir/$target")
    limited "$dir" s.dfs
    chattr -i "$dir/$target"
    if [ "$rc" != 1 ]; then
      fail "immutable $target: exit code $rc"
    else
      check_exit "$dir" "immutable $target"
      tail -n 1 "$work/out.txt" | tr '\\' / | grep -qF "$target" ||
        fail "immutable $target: the last line does not name it"
    fi
    why=$(check_old_or_new "$dir") || fail "immutable $target: $why"
    leftover=$(cd "$dir" && ls -d new/*~ ./~~tmp 2> /dev/null || true)
    [ -z "$leftover" ] || fail "immutable $target: left: $leftover"
  done
fi

if [ "$failures" != 0 ]; then
  echo "write-failure test: $failures failures"
  exit 1
fi
echo "write-failure test passed (left beside the user's files by failed runs: $copies compressed copies)"
