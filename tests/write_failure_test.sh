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
#   - "-o" of the new state into a folder, under file-size limits and on a nearly full file
#     system;
#   - the script with an archive, the index, or the whole file-system folder made immutable
#     (chattr +i; as root, file modes do not stop writes), and with an archive, the file-system
#     folder or the working folder owned by root and not writable for a run as an unprivileged
#     user (setpriv; "nobody", or a user "dorvtest" made when there is none; with the native
#     program, since a Wine prefix belongs to one user).
# Under a file-size limit a run must end with exit 1 exactly when a file it writes is larger
# than the limit, and with exit 0 and the whole new state otherwise. A case that cannot run
# here (no tmpfs, no chattr, no second user) is reported as SKIPPED, and under CI=true as a
# failure.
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
  [ -z "${wine_server:-}" ] || wineserver -k 2> /dev/null || true
}
trap cleanup EXIT
source "$here/fs_scenario.sh"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# A case that cannot run here: skipped, but a failure in CI.
skipped() {
  if [ "${CI:-}" = true ]; then
    fail "$* (CI needs this case)"
  else
    echo "SKIPPED: $*"
  fi
}
runs=0
failed_runs=0
finished_runs=0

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
  runs=$((runs + 1))
  case "$rc" in
    0) finished_runs=$((finished_runs + 1)) ;;
    1) failed_runs=$((failed_runs + 1)) ;;
  esac
}

# Under a file-size limit a run must fail exactly when a file it writes, the largest being $2
# bytes long, is larger than the limit. $1: what ran.
expect_exit() {
  local want=0
  [ "$limit" != unlimited ] && [ $((limit * 1024)) -lt "$2" ] && want=1
  [ "$rc" = "$want" ] || fail "$1: exit code $rc where $want was due (largest file $2 bytes)"
}

# check_old_or_new in this shell (its counters count), the reason of a failure after "$1: ".
check_files() {
  check_old_or_new "$2" > "$work/why.txt" || fail "$1: $(cat "$work/why.txt")"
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
  # The limited runs need a Wine server, and Wine's background programs, that were started
  # outside the limits: one started by a limited run cannot save its registry and dies. A
  # server left by an earlier test may end at any moment, so a fresh one is started here that
  # stays up until the test ends; the background programs write nowhere the test reads.
  *.exe)
    export WINEDEBUG=-all
    wineserver -k 2> /dev/null || true
    wineserver -p 2> /dev/null || true
    wine cmd /c exit < /dev/null > /dev/null 2>&1 || true
    wine_server=1
    ;;
esac

make_scenario
largest_bytes=$(stat -c %s "$work/post/zdata_02.big")
largest=$((largest_bytes / 1024 + 1))
limits="0 1 2 4 16 64 256 500 $((largest - 8)) $((largest - 1)) $((largest + 64))"

echo "== the script under file-size limits (KiB): $limits"
dir="$work/run"
for limit in $limits; do
  fresh_copy "$dir"
  limited "$dir" s.dfs
  check_exit "$dir" "limit $limit"
  expect_exit "limit $limit" "$largest_bytes"
  check_files "limit $limit" "$dir"
  if [ "$rc" = 0 ]; then
    diff -r --exclude='~~undo' "$dir/fs" "$work/post" > /dev/null || fail "limit $limit: exit 0 without the new state"
  fi
  leftover=$(cd "$dir" && ls -d fs/*.~dv* new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
  [ -z "$leftover" ] || fail "limit $limit: left after a failure: $leftover"
done

echo "== \"-c\" into an empty folder under file-size limits"
for limit in $limits; do
  rm -rf "$dir"
  mkdir -p "$dir/fs"
  cp -a "$work/src" "$dir/src"
  limited "$dir" -c src fs
  check_exit "$dir" "-c, limit $limit"
  expect_exit "-c, limit $limit" "$(stat -c %s "$work/pre/zdata_00.big")"
  [ "$rc" = 0 ] && ! diff -r --exclude='~~undo' "$dir/fs" "$work/pre" > /dev/null &&
    fail "-c, limit $limit: exit 0 without the whole new file system"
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
  expect_exit "-fix, limit $limit" "$(stat -c %s "$work/post/dorv.fat")"
  [ "$rc" = 0 ] && ! diff -r --exclude='~~undo' "$dir/fs" "$work/post" > /dev/null &&
    fail "-fix, limit $limit: exit 0 without the new index and header files"
  cmp -s "$dir/fs/dorv.fat" "$work/pre/dorv.fat" || cmp -s "$dir/fs/dorv.fat" "$work/post/dorv.fat" ||
    fail "-fix, limit $limit: dorv.fat is neither old nor new"
  cmp -s "$dir/fs/zdata_00.bh" "$work/pre/zdata_00.bh" ||
    cmp -s "$dir/fs/zdata_00.bh" "$work/post/zdata_00.bh" ||
    fail "-fix, limit $limit: zdata_00.bh is neither old nor new"
  leftover=$(cd "$dir" && ls -d fs/*.~dv* 2> /dev/null || true)
  [ -z "$leftover" ] || fail "-fix, limit $limit: temporaries left: $leftover"
done

echo "== immediate copies and an extraction over existing files, under file-size limits"
# A copy of 300 bytes, a compressed copy (3000 bytes before it is packed) and the extraction of
# a 3500-byte entry from an archive mounted by itself (no index to rewrite), each over an
# existing file. Limit 0 stops the first copy, 1 and 2 KiB the compressed one, 3 KiB the
# extraction; 4 KiB lets all through.
{ yes 'the old copy' || true; } | head -c 4000 > "$work/old-copy"
copy_run() {
  fresh_copy "$dir"
  rm -rf "$dir/fs"
  cp -a "$work/post" "$dir/fs"
  cp "$work/old-copy" "$dir/new/copied"
  cp "$work/old-copy" "$dir/new/packed"
  cp "$work/old-copy" "$dir/new/extracted"
  printf '%s\n' "-cp new/copied, new/r3" "-cp new/packed|c, new/r4" "mountbig fs/zdata_02.big, x" \
    "-e added/n5.txt, new/extracted, x" > "$dir/copy.dfs"
  limited "$dir" copy.dfs
}
limit=unlimited
copy_run
[ "$rc" = 0 ] || { echo "the copy script failed: $(tail -n 3 "$work/out.txt")"; exit 1; }
mkdir -p "$work/copied"
cp "$dir/new/copied" "$dir/new/packed" "$dir/new/extracted" "$work/copied/"
cmp -s "$work/copied/extracted" "$work/new.orig/n5" || fail "copies: the extraction is not the entry"
# The files that each limit leaves new: the steps before the one that fails.
declare -A new_at=([0]="" [1]="copied" [2]="copied" [3]="copied packed"
  [4]="copied packed extracted")
for limit in 0 1 2 3 4; do
  copy_run
  check_exit "$dir" "copies, limit $limit"
  # A copy that fails ends the run; an extraction that fails changes no archive and is a
  # WARNING naming the file, and the run goes on to its end.
  want=1
  [ "$limit" -ge 3 ] && want=0
  [ "$rc" = "$want" ] || fail "copies, limit $limit: exit code $rc where $want was due"
  if [ "$limit" = 3 ] &&
    ! grep -qF "WARNING   working with bigs: Can't write new/extracted: " "$work/out.txt"; then
    fail "copies, limit 3: no WARNING names the extraction that failed"
  fi
  for f in copied packed extracted; do
    if grep -qw "$f" <<< "${new_at[$limit]}"; then
      cmp -s "$dir/new/$f" "$work/copied/$f" || fail "copies, limit $limit: new/$f is not new"
    else
      cmp -s "$dir/new/$f" "$work/old-copy" || fail "copies, limit $limit: new/$f is not old"
    fi
  done
  leftover=$(cd "$dir" && ls -d new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
  [ -z "$leftover" ] || fail "copies, limit $limit: left: $leftover"
done

echo "== \"-o\" of the new state under file-size limits"
extract_run() {
  rm -rf "$dir"
  mkdir -p "$dir/out"
  cp -a "$work/post" "$dir/fs"
  limited "$dir" -o fs out
}
limit=unlimited
extract_run
[ "$rc" = 0 ] || { echo "-o failed: $(tail -n 3 "$work/out.txt")"; exit 1; }
rm -rf "$work/extracted"
cp -a "$dir/out" "$work/extracted"
biggest=$(find "$work/extracted" -type f -printf '%s\n' | sort -n | tail -n 1)
# Checks -o's output folder $1 after a run: every file whole, none but the entries' files.
check_extracted() {
  local out=$1 what=$2 f
  for f in $(ls -A "$out"); do
    if [ ! -e "$work/extracted/$f" ]; then
      fail "$what: out/$f is not an entry's file"
    elif ! cmp -s "$out/$f" "$work/extracted/$f"; then
      fail "$what: out/$f is not whole"
    fi
  done
  if [ "$rc" = 0 ]; then
    diff -r "$out" "$work/extracted" > /dev/null || fail "$what: exit 0 without every file"
  fi
  diff -r --exclude='~~undo' "$dir/fs" "$work/post" > /dev/null || fail "$what: the file system changed"
}
for limit in 0 1 2 3 4; do
  extract_run
  check_exit "$dir" "-o, limit $limit"
  expect_exit "-o, limit $limit" "$biggest"
  check_extracted "$dir/out" "-o, limit $limit"
done

echo "== the script on a nearly full file system"
# A small tmpfs holds the run folder; the script's writes fail with "no space left" at
# different points for different sizes.
mnt="$work/mnt"
mkdir -p "$mnt"
if ! mount -t tmpfs -o size=64k tmpfs "$mnt" 2> /dev/null; then
  skipped "cannot mount a small file system here (needs root outside a container)"
else
  umount "$mnt"
  used=$(du -sk "$work/pre" "$work/new.orig" "$work/s.dfs" | awk '{s += $1} END {print s}')
  limit=unlimited
  for extra in 300 2100 2400 2500 2650; do
    mount -t tmpfs -o size=$((used + extra))k tmpfs "$mnt"
    fresh_copy "$mnt/run"
    limited "$mnt/run" s.dfs
    check_exit "$mnt/run" "full file system, $extra KiB free"
    check_files "full file system, $extra KiB free" "$mnt/run"
    if [ "$rc" = 0 ]; then
      diff -r --exclude='~~undo' "$mnt/run/fs" "$work/post" > /dev/null ||
        fail "full file system, $extra KiB free: exit 0 without the new state"
    fi
    leftover=$(cd "$mnt/run" && ls -d fs/*.~dv* new/*.~dv* new/*~ ./~~tmp 2> /dev/null || true)
    [ -z "$leftover" ] || fail "full file system, $extra KiB free: left: $leftover"
    umount "$mnt"
  done

  echo "== \"-o\" onto a nearly full file system"
  for extra in 4 12 40; do
    mount -t tmpfs -o size=${extra}k tmpfs "$mnt"
    mkdir -p "$mnt/out"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -a "$work/post" "$dir/fs"
    set +e
    (cd "$dir" && dorv -o fs "$mnt/out" 2>&1) | cat > "$work/out.txt"
    rc=${PIPESTATUS[0]}
    set -e
    runs=$((runs + 1))
    [ "$rc" = 1 ] && failed_runs=$((failed_runs + 1))
    check_exit "$dir" "-o, $extra KiB file system"
    [ "$rc" = 1 ] || fail "-o, $extra KiB file system: exit code $rc where 1 was due"
    check_extracted "$mnt/out" "-o, $extra KiB file system"
    umount "$mnt"
  done
fi

echo "== immutable targets"
probe="$work/probe"
touch "$probe"
if ! chattr +i "$probe" 2> /dev/null; then
  skipped "chattr +i is not available here (file system or rights); the immutable cases did not run"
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
    check_files "immutable $target" "$dir"
    leftover=$(cd "$dir" && ls -d new/*~ ./~~tmp 2> /dev/null || true)
    [ -z "$leftover" ] || fail "immutable $target: left: $leftover"
  done
fi

echo "== read-only targets for an unprivileged user"
# The user's run folder, but a file or folder it needs owned by root and not writable by
# others: the run must stop with exit 1, naming it, before anything changes.
unprivileged_user() {
  if id -u nobody > /dev/null 2>&1; then
    echo nobody
  elif id -u dorvtest > /dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin dorvtest 2> /dev/null; then
    echo dorvtest
  fi
}
if [ "$(id -u)" != 0 ]; then
  skipped "read-only cases need root to hand files to a second user"
elif ! command -v setpriv > /dev/null || [ -z "$(unprivileged_user)" ]; then
  skipped "no setpriv or no second user here; the read-only cases did not run"
else
  case "$program" in
    *.exe) echo "  (run with the native program: a Wine prefix belongs to one user)" ;;
  esac
  user=$(unprivileged_user)
  uid=$(id -u "$user")
  gid=$(id -g "$user")
  chmod 755 "$work"
  # A copy the user may run wherever the build lies (a checkout below /root, say).
  native=$program
  case "$program" in *.exe) native="$here/../build/dorvFS" ;; esac
  cp "$native" "$work/dorvFS-native"
  chmod 755 "$work/dorvFS-native"
  limit=unlimited
  for target in fs/zdata_01.big fs .; do
    fresh_copy "$dir"
    chown -R "$uid:$gid" "$dir"
    chown root:root "$dir/$target"
    chmod go-w "$dir/$target"
    set +e
    (cd "$dir" && setpriv --reuid="$uid" --regid="$gid" --clear-groups "$work/dorvFS-native" \
      s.dfs 2>&1) | cat > "$work/out.txt"
    rc=${PIPESTATUS[0]}
    set -e
    runs=$((runs + 1))
    [ "$rc" = 1 ] && failed_runs=$((failed_runs + 1))
    check_exit "$dir" "read-only $target"
    [ "$rc" = 1 ] || fail "read-only $target: exit code $rc where 1 was due"
    check_files "read-only $target" "$dir"
    diff -r --exclude='~~undo' "$dir/fs" "$work/pre" > /dev/null || fail "read-only $target: the file system changed"
    leftover=$(cd "$dir" && ls -d new/*~ ./~~tmp 2> /dev/null || true)
    [ -z "$leftover" ] || fail "read-only $target: left: $leftover"
  done
fi

echo "runs: $runs; $failed_runs ended in a write failure with exit 1, $finished_runs finished"
if [ "$failures" != 0 ]; then
  echo "write-failure test: $failures failures"
  exit 1
fi
echo "write-failure test passed"
