#!/usr/bin/env bash
# Crash test: tests/crash_test.sh PROGRAM [RUNS] [inplace|interrupt|undo]
#
# Builds a file system of three archives with the program's own "-c", then runs a script that
# rebuilds all three (size-changing replacements, compressed ones among them, and added files)
# and rewrites the index and the header files; the state after an uninterrupted run is the
# "post" state. Then, RUNS times (default 100): a fresh copy of the "pre" state, the script
# started and killed with SIGKILL after a random delay between 0 and 1.15 times the length of
# an uninterrupted run. After every kill:
#   - every archive, dorv.fat and every .bh file is byte-identical to its pre or post version;
#     the only other files in the file-system folder are temporaries ("*.~dv*");
#   - the user's files that the script names are unchanged (compressed copies "<file>~" and
#     temporaries may be left beside them);
#   - "-fix" succeeds, changes no archive, writes every header file as the one of its
#     archive's version, and
#     the index that "-fix" writes in a clean folder holding the same archives (the pre or
#     post index when all archives are pre or post);
#   - in a copy of the folder, "-undo" gives back the old version of every file of the system
#     (what the killed run changed is a restore point) and removes the files the run made;
#   - the next run in that folder removes the "~~tmp" and "<file>~" copies the killed run made
#     (it knows them from the killed run's record), and after removing the temporaries
#     ("*.~dv*") the same script run again gives exactly the post state.
# With "inplace", the script instead replaces 300 entries of one archive by files of the
# same size, which the program writes into the archive in place, not through a temporary, with
# the old bytes kept in a journal beside it. After a kill that left the journal, the next run
# (by turns "-o" and "-fix") must first put the old bytes back, with a NOTE; then every archive
# is old or new as above.
# With "interrupt", the run gets SIGINT instead of SIGKILL, and must stop at a safe point: exit
# code 1 and the line "Interrupted: ..." last (or 0 when it had ended first), nothing left
# behind (no "~~tmp", no compressed copy, no temporary), and an index and header files that
# match the archives ("-fix" changes no byte). Every fourth run gets a second SIGINT 3 ms after
# the first; if that ends it at once ("Interrupted again: ...", exit code 1), the folder is
# checked as after a kill.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:?usage: tests/crash_test.sh PROGRAM [RUNS] [inplace|interrupt|undo]}")
runs=${2:-100}
mode=${3:-rebuild}
signal=KILL
if [ "$mode" = interrupt ]; then
  mode=rebuild
  signal=INT
  index_follows=1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvcrash.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/fs_scenario.sh"

run=0
delay_ms=0
fail() {
  echo "crash test FAILED (kill $run, after ${delay_ms} ms): $*"
  rm -rf "$work.kept"
  cp -a "$work" "$work.kept"
  echo "the scratch folder is kept in $work.kept"
  exit 1
}

# In a copy of run folder $1 after a kill: -undo takes the killed run back (or finds nothing to
# take back when it had changed nothing): every file of the system is its old version again, none
# that the run made is left, and no restore point either.
undo_check() {
  local copy="$work/undo-run" f
  rm -rf "$copy"
  cp -a "$1" "$copy"
  (cd "$copy" && dorv -undo fs > undo.txt 2>&1) || grep -q '^Nothing to undo: ' "$copy/undo.txt" ||
    fail "-undo after the kill failed: $(tail -n 3 "$copy/undo.txt")"
  for f in $(ls "$work/pre"); do
    cmp -s "$copy/fs/$f" "$work/pre/$f" || fail "-undo after the kill: fs/$f is not its old version"
  done
  for f in $(ls -A "$copy/fs"); do
    case "$f" in
      dorv.fat | zdata_*) [ -e "$work/pre/$f" ] || fail "-undo after the kill left fs/$f" ;;
      '~~undo') fail "-undo after the kill left a restore point: $(ls -A "$copy/fs/~~undo")" ;;
    esac
  done
  rm -rf "$copy"
  undone=$((undone + 1))
}

# With "undo", "-undo" itself is killed: a copy of the state after an uninterrupted run (its
# restore point included) is taken back by "-undo", killed at a random moment. After every kill
# each file of the system is its version before or after the script, and the next "-undo"
# finishes: every file as before the script, no restore point left.
if [ "$mode" = undo ]; then
  make_scenario rebuild
  undo_copy() {
    rm -rf "$1"
    mkdir -p "$1"
    cp -a "$work/post" "$1/fs"
  }
  undo_ms=
  for i in 1 2 3; do
    undo_copy "$work/undo-time"
    start=$(date +%s%N)
    (cd "$work/undo-time" && dorv -undo fs > out.txt 2>&1) || fail "-undo failed: $(tail -n 3 "$work/undo-time/out.txt")"
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$undo_ms" ] || [ "$ms" -lt "$undo_ms" ]; then undo_ms=$ms; fi
  done
  # Its start (under Wine a large part) is measured as a run that finds nothing to undo; the
  # kills fall from three quarters of it on.
  start_ms=
  for i in 1 2 3; do
    rm -rf "$work/undo-time" && mkdir -p "$work/undo-time/fs"
    start=$(date +%s%N)
    (cd "$work/undo-time" && dorv -undo fs > /dev/null 2>&1) || true
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$start_ms" ] || [ "$ms" -lt "$start_ms" ]; then start_ms=$ms; fi
  done
  rm -rf "$work/undo-time"
  [ "$start_ms" -lt "$undo_ms" ] || start_ms=0
  echo "uninterrupted -undo: ${undo_ms} ms (its start ${start_ms} ms); $runs kills follow"
  names=$( (ls "$work/pre"; ls -I '~~undo' "$work/post") | sort -u)
  dir="$work/run"
  mixed=0 landed=0
  run=0
  # Kills go on past RUNS, up to three times as many, until one has landed while files were
  # being restored.
  while [ "$run" -lt "$runs" ] || { [ "$landed" = 0 ] && [ "$run" -lt $((runs * 3)) ]; }; do
    run=$((run + 1))
    undo_copy "$dir"
    early=$((start_ms * 3 / 4))
    delay_ms=$((early + (RANDOM * 32768 + RANDOM) % (undo_ms * 23 / 20 - early + 1)))
    case "$program" in
      *.exe) (cd "$dir" && WINEDEBUG=-all exec wine "$program" -undo fs > out.txt 2>&1) & ;;
      *) (cd "$dir" && exec "$program" -undo fs > out.txt 2>&1) & ;;
    esac
    pid=$!
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL "$pid" 2> /dev/null || true
    { wait "$pid"; } 2> /dev/null || true
    old=0 new=0
    for f in $names; do
      if [ ! -e "$dir/fs/$f" ]; then
        if [ -e "$work/pre/$f" ] && [ -e "$work/post/$f" ]; then fail "fs/$f is missing"; fi
        [ -e "$work/pre/$f" ] && old=1 || new=1
      elif [ -e "$work/pre/$f" ] && cmp -s "$dir/fs/$f" "$work/pre/$f"; then
        new=1  # taken back
      elif [ -e "$work/post/$f" ] && cmp -s "$dir/fs/$f" "$work/post/$f"; then
        old=1
      else
        fail "fs/$f is neither its version before nor after the script"
      fi
    done
    if [ "$old$new" = 11 ]; then
      mixed=$((mixed + 1))
      landed=$((landed + 1))
    elif [ -n "$(find "$dir/fs/~~undo" -name '~undoing' -o -name '~done' 2> /dev/null)" ]; then
      landed=$((landed + 1))
    fi
    (cd "$dir" && dorv -undo fs > again.txt 2>&1) || grep -q '^Nothing to undo: ' "$dir/again.txt" ||
      fail "the next -undo failed: $(tail -n 3 "$dir/again.txt")"
    for f in $names; do
      if [ -e "$work/pre/$f" ]; then
        cmp -s "$dir/fs/$f" "$work/pre/$f" || fail "after the next -undo fs/$f is not its old version"
      else
        [ ! -e "$dir/fs/$f" ] || fail "after the next -undo fs/$f is left"
      fi
    done
    [ ! -e "$dir/fs/~~undo" ] || fail "a restore point is left: $(ls -A "$dir/fs/~~undo")"
  done
  [ "$landed" -gt 0 ] || fail "no kill of $run landed while -undo was restoring files"
  echo "crash test of -undo passed: $run kills ($landed while it was restoring files, $mixed with" \
    "files both before and after the script); the next -undo finished each"
  exit 0
fi

make_scenario "$mode"
# The part of a run before it reads anything (start-up, under Wine a large one) is measured
# too: the kills fall from three quarters of it on, so that most land in the work.
# That part is measured as a run that starts and mounts the file system ("-l"), the shortest of
# three.
start_ms=
for i in 1 2 3; do
  fresh_copy "$work/start-run"
  start=$(date +%s%N)
  (cd "$work/start-run" && dorv -l fs > /dev/null 2>&1) || true
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ -z "$start_ms" ] || [ "$ms" -lt "$start_ms" ]; then start_ms=$ms; fi
done
rm -rf "$work/start-run"
[ "$start_ms" -lt "$run_ms" ] || start_ms=0
echo "uninterrupted run: ${run_ms} ms (start-up and mount ${start_ms} ms); $runs kills follow"

undone=0 landed=0 finished=0 temporaries=0 copies=0 all_pre=0 all_post=0 mixed=0 restored=0 empty_tmp=0 stopped_at_once=0
dir="$work/run"
# Kills go on past RUNS, up to three times as many, until one has landed in the work.
run=0
while [ "$run" -lt "$runs" ] || { [ "$landed" = 0 ] && [ "$run" -lt $((runs * 3)) ]; }; do
  run=$((run + 1))
  fresh_copy "$dir"
  early=$((start_ms * 3 / 4))
  delay_ms=$((early + (RANDOM * 32768 + RANDOM) % (run_ms * 23 / 20 - early + 1)))  # some end first
  case "$program" in
    *.exe) (cd "$dir" && WINEDEBUG=-all exec wine "$program" s.dfs > out.txt 2>&1) & ;;
    *) (cd "$dir" && exec "$program" s.dfs > out.txt 2>&1) & ;;
  esac
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -"$signal" "$pid" 2> /dev/null || true
  # Every fourth interrupted run gets a second SIGINT soon after the first: it ends at once,
  # and is then checked as a killed run.
  if [ "$signal" = INT ] && [ $((run % 4)) = 0 ]; then
    sleep 0.003
    kill -INT "$pid" 2> /dev/null || true
  fi
  status=0
  hit=0
  { wait "$pid"; } 2> /dev/null || status=$?
  # A kill that landed while an archive was being changed: its journal, a named temporary of
  # it, or an unpack folder of a rebuild is there.
  if [ -n "$(cd "$dir" && find fs '~~tmp' -mindepth 1 -maxdepth 1 \( -name '*.~journal' -o \
      -name '*.~dv*' -o -type d \) 2> /dev/null | head -n 1)" ]; then
    hit=1
  fi
  last=$(tail -n 1 "$dir/out.txt" | tr -d '\r')
  if [ "$signal" = INT ] && [ "$last" = "Interrupted again: stopped at once" ]; then
    [ "$status" = 1 ] || fail "exit code $status after a second SIGINT"
    grep -q "^NOTE   working with bigs: " "$dir/out.txt" && hit=1
    stopped_at_once=$((stopped_at_once + 1))
  elif [ "$signal" = INT ]; then
    # Stopped at a safe point with its one line, or ended before the signal came (or before
    # the program had started, so it printed nothing).
    if [ "$status" = 1 ]; then
      [[ "$last" == "Interrupted: "* ]] || fail "exit 1 without the interrupt line: $last"
      # Stopped at a safe point inside the work (before it, nothing had been read).
      grep -q "^NOTE   working with bigs: " "$dir/out.txt" && hit=1
    elif [ "$status" != 0 ] && [ -s "$dir/out.txt" ]; then
      fail "exit code $status after SIGINT: $last"
    fi
    [ "$status" = 1 ] || finished=$((finished + 1))
    left=$(cd "$dir" && find . -name '~~tmp' -o -name '*~' -o -name '*.~dv*' | head -n 3)
    [ -z "$left" ] || fail "an interrupted run left $left"
    sums=$(cd "$dir/fs" && cksum dorv.fat zdata_*)
    (cd "$dir" && dorv -fix fs > fix.txt 2>&1) || fail "-fix failed: $(tail -n 3 "$dir/fix.txt")"
    [ "$sums" = "$(cd "$dir/fs" && cksum dorv.fat zdata_*)" ] ||
      fail "the index or a header file did not match the archives after the interrupt"
  else
    [ "$status" = 137 ] || finished=$((finished + 1))
  fi

  landed=$((landed + hit))
  undo_check "$dir"
  journal="$dir/fs/zdata_00.big.~journal"
  if [ -e "$journal" ]; then
    restored=$((restored + 1))
    if [ $((run % 2)) = 1 ]; then
      mkdir -p "$dir/out"
      (cd "$dir" && dorv -o fs out > restore.txt 2>&1) || fail "-o failed on the journal: $(tail -n 3 "$dir/restore.txt")"
      rm -rf "$dir/out"
    else
      (cd "$dir" && dorv -fix fs > restore.txt 2>&1) || fail "-fix failed on the journal: $(tail -n 3 "$dir/restore.txt")"
    fi
    grep -q "^NOTE   mounting dorv FS: Restored fs.zdata_00.big from fs.zdata_00.big.~journal" "$dir/restore.txt" ||
      fail "the journal was not restored with its NOTE: $(head -n 12 "$dir/restore.txt" | tail -n 6)"
    [ ! -e "$journal" ] || fail "the journal is still there after its restore"
  fi
  why=$(check_old_or_new "$dir") || fail "$why"
  check_old_or_new "$dir" > /dev/null  # again in this shell, for $state and the counts
  # The archives the script changes (the others are the same before and after).
  big_state=$(for x in $state; do
    n=${x%%=*}
    [[ "$n" == *.big ]] && ! cmp -s "$work/pre/$n" "$work/post/$n" && echo "$x"
  done || true)
  if ! grep -q '=post' <<< "$big_state"; then
    all_pre=$((all_pre + 1))
  elif ! grep -q '=pre' <<< "$big_state"; then
    all_post=$((all_post + 1))
  else
    mixed=$((mixed + 1))
  fi

  # "-fix": header files follow their archives; the index is the one of these archives.
  sums=$(cd "$dir/fs" && cksum zdata_*.big)
  (cd "$dir" && dorv -fix fs > fix.txt 2>&1) || fail "-fix failed: $(tail -n 3 "$dir/fix.txt")"
  [ "$sums" = "$(cd "$dir/fs" && cksum zdata_*.big)" ] || fail "-fix changed an archive"
  # The named temporaries of the file system's files are in the killed run's record: the next
  # run removed them.
  left=$(cd "$dir/fs" && find . -name '*.~dv*' | head -n 3)
  [ -z "$left" ] || fail "the next run did not remove the temporaries $left"
  clean="$work/clean"
  rm -rf "$clean"
  mkdir -p "$clean/fs"
  cp "$dir"/fs/zdata_*.big "$work/pre/dorv.fat" "$clean/fs/"
  (cd "$clean" && dorv -fix fs > /dev/null 2>&1) || fail "-fix in a clean folder failed"
  cmp -s "$dir/fs/dorv.fat" "$clean/fs/dorv.fat" || fail "-fix wrote another index than in a clean folder"
  for big in "$dir"/fs/zdata_*.big; do
    n=$(basename "$big" .big)
    if cmp -s "$big" "$work/pre/$n.big"; then
      cmp -s "$dir/fs/$n.bh" "$work/pre/$n.bh" || fail "-fix: $n.bh does not match $n.big"
    else
      cmp -s "$dir/fs/$n.bh" "$work/post/$n.bh" || fail "-fix: $n.bh does not match $n.big"
    fi
  done
  if ! grep -q '=post' <<< "$big_state"; then
    cmp -s "$dir/fs/dorv.fat" "$work/pre/dorv.fat" || fail "-fix on the old archives: another dorv.fat"
  elif ! grep -q '=pre' <<< "$big_state"; then
    cmp -s "$dir/fs/dorv.fat" "$work/post/dorv.fat" || fail "-fix on the new archives: another dorv.fat"
  fi

  # The runs above removed "~~tmp" and the compressed copies the killed run had recorded. A
  # kill between making "~~tmp" and starting the record in it leaves it empty, unknown to the
  # next run (which warns about it and works in it, as about any "~~tmp" found).
  if [ -d "$dir/~~tmp" ] && [ -z "$(ls -A "$dir/~~tmp")" ]; then
    empty_tmp=$((empty_tmp + 1))
    rmdir "$dir/~~tmp"
  fi
  left=$(cd "$dir" && find . -name '~~tmp' -o -name '*~' | head -n 3)
  [ -z "$left" ] || fail "the next run did not remove $left"
  # Remove the temporaries (never recorded), run the script again: the post state.
  rm -f "$dir"/new/*.~dv* "$dir"/fs/*.~dv*
  run_script "$dir" || fail "the rerun failed: $(tail -n 3 "$dir/out.txt")"
  diff -r --exclude='~~undo' "$dir/fs" "$work/post" > /dev/null || fail "the rerun did not give the post state"
done
# A test whose kills all came before or after the changes proves nothing.
[ "$landed" -gt 0 ] || fail "no kill of $run landed while an archive was being changed"
echo "crash test passed: $run kills ($landed while an archive was being changed; all old: $all_pre, mixed: $mixed, all new: $all_post;" \
  "$finished after the run had ended); left behind: $temporaries temporaries, $copies compressed copies," \
  "$restored journals put back, $empty_tmp empty ~~tmp without a record;" \
  "$stopped_at_once stopped at once by a second SIGINT; $undone taken back by -undo to the old state"
