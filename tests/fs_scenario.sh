# shellcheck shell=bash
# Shared by the crash and write-failure tests (sourced, not run): a file system of three
# archives made by the program's own "-c", the user's changed files, a script that rebuilds
# all three archives and rewrites the index and header files, and the checks on a folder
# after an interrupted or failed run. Needs $program (a native program, or a .exe run through
# Wine) and $work (an empty scratch folder).

temporaries=0  # counted by check_old_or_new
copies=0

# Runs the program with its arguments.
dorv() {
  case "$program" in
    *.exe) WINEDEBUG=-all wine "$program" "$@" ;;
    *) "$program" "$@" ;;
  esac
}

# $work/pre: 1500 files of 1000 bytes give zdata_00 and zdata_01 with 501 entries and zdata_02
# with 498. $work/new.orig: the user's files. $work/s.dfs: the script. $work/post: the state
# after an uninterrupted run, whose length in milliseconds goes to $run_ms.
# With $1 "inplace" the file system is one archive of 300 entries of 64 KB, and the script
# replaces them all by files of the same size, which the program writes into it in place.
make_scenario() {
  local mode=${1:-rebuild}
  mkdir -p "$work/src" "$work/pre" "$work/new.orig"
  if [ "$mode" = inplace ]; then
    # Entries of 64 KB: the writes in place take long enough for kills to land among them.
    head -c 19200000 /dev/urandom | split -b 64000 -a 4 -d - "$work/src/f"
  else
    head -c 1500000 /dev/urandom | split -b 1000 -a 4 -d - "$work/src/f"
  fi
  (cd "$work" && dorv -c src pre > /dev/null) || { echo "-c failed"; return 1; }
  local new="$work/new.orig"
  head -c 1700 /dev/urandom > "$new/r1"
  { yes 'a compressible line of text' || true; } | head -c 5000 > "$new/r2"
  head -c 300 /dev/urandom > "$new/r3"
  { yes 'another line' || true; } | head -c 3000 > "$new/r4"
  for i in 1 2 3 4 5; do head -c $((i * 700)) /dev/urandom > "$new/n$i"; done
  if [ "$mode" = inplace ]; then
    mkdir -p "$new/p"
    head -c 19200000 /dev/urandom | split -b 64000 -a 4 -d - "$new/p/f"
    { echo "mountfs fs"; for f in $(ls "$new/p"); do echo "-r $f, new/p/$f"; done; } > "$work/s.dfs"
  else
  cat > "$work/s.dfs" <<'SCRIPT'
; rebuilds zdata_00, zdata_01 and zdata_02
mountfs fs
-r f0003, new/r1
-r f0600|c, new/r2
-r f1200, new/r3
-r f0002|c, new/r4
-ar added/n1.txt, new/n1
-ar added/n2.txt|c, new/n2
-ar added/n3.txt, new/n3
-ar added/n4.txt, new/n4
-ar added/n5.txt, new/n5
SCRIPT
  fi

  # Three uninterrupted runs: the same result each time; the shortest gives $run_ms.
  local start end i ms
  run_ms=
  for i in 1 2 3; do
    fresh_copy "$work/post-run"
    start=$(date +%s%N)
    run_script "$work/post-run" || { echo "uninterrupted run failed"; cat "$work/post-run/out.txt"; return 1; }
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    if [ -z "$run_ms" ] || [ "$ms" -lt "$run_ms" ]; then run_ms=$ms; fi
    if [ "$i" = 1 ]; then
      mv "$work/post-run/fs" "$work/post"
    elif ! diff -r --exclude='~~undo' "$work/post-run/fs" "$work/post" > /dev/null; then
      echo "two uninterrupted runs gave different results"
      return 1
    fi
    rm -rf "$work/post-run"
  done
  local f
  local changed="zdata_00.big zdata_01.big zdata_02.big dorv.fat"
  [ "$mode" = inplace ] && changed=zdata_00.big
  for f in $changed; do
    cmp -s "$work/pre/$f" "$work/post/$f" && { echo "the script did not change $f"; return 1; }
  done
  return 0
}

# A run folder: fs/ (the pre state), new/ (the user's files) and s.dfs.
fresh_copy() {
  rm -rf "$1"
  mkdir -p "$1"
  cp -a "$work/pre" "$1/fs"
  cp -a "$work/new.orig" "$1/new"
  cp "$work/s.dfs" "$1/"
}

# Runs the script in folder $1; standard output goes to $1/out.txt.
run_script() { (cd "$1" && dorv s.dfs > out.txt 2>&1); }

# Checks folder $1 (a run folder) after a run that may have stopped anywhere: every archive,
# dorv.fat and .bh file byte-identical to its pre or post version, or absent where a version
# lacks it; no other file in fs/ but temporaries ("*.~dv*", counted in $temporaries) and the
# restore points ("~~undo"); the
# user's files unchanged, compressed copies "<file>~" beside them counted in $copies; a killed
# run's empty lock file "dorvFS.lock" may be left. Prints
# what is wrong and returns 1; sets $state to "name=pre name=post ...". With $index_follows 1
# (a run that stopped at a safe point), dorv.fat and the .bh files may instead be rewritten for
# a mix of old and new archives.
check_old_or_new() {
  local dir=$1 f names
  state=""
  names=$( (ls -I '~~undo' "$work/pre"; ls -I '~~undo' "$work/post") | sort -u)
  for f in $names; do
    if [ -e "$dir/fs/$f" ]; then
      if [ -e "$work/pre/$f" ] && cmp -s "$dir/fs/$f" "$work/pre/$f"; then
        state="$state $f=pre"
      elif [ -e "$work/post/$f" ] && cmp -s "$dir/fs/$f" "$work/post/$f"; then
        state="$state $f=post"
      elif [ "${index_follows:-0}" = 1 ] && [[ "$f" != *.big ]]; then
        state="$state $f=rewritten"  # rewritten for a mix of old and new archives
      else
        echo "fs/$f is neither its old nor its new version"
        return 1
      fi
    elif [ -e "$work/pre/$f" ] && [ -e "$work/post/$f" ]; then
      echo "fs/$f is missing"
      return 1
    fi
  done
  for f in $(ls -A "$dir/fs"); do
    grep -qxF "$f" <<< "$names" && continue
    case "$f" in
      *.~dv*) temporaries=$((temporaries + 1)) ;;
      dorvFS.lock) ;;  # the lock file of a killed run: empty, removed by the next run's end
      '~~undo') ;;  # the restore points, taken back by -undo
      *) echo "unexpected file fs/$f"; return 1 ;;
    esac
  done
  for f in $(cd "$work/new.orig" && find . -type f); do
    cmp -s "$dir/new/$f" "$work/new.orig/$f" || { echo "the user's file new/$f changed"; return 1; }
  done
  for f in $(cd "$dir/new" && find . -type f); do
    [ -e "$work/new.orig/$f" ] && continue
    case "$f" in
      *.~dv*) temporaries=$((temporaries + 1)) ;;
      *~) copies=$((copies + 1)) ;;
      *) echo "unexpected file new/$f"; return 1 ;;
    esac
  done
  return 0
}
