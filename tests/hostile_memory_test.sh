#!/usr/bin/env bash
# Hostile-input memory test: tests/hostile_memory_test.sh PROGRAM [MIB] [ARCHIVE_MIB]
#
# For each record size the index format allows at its edges and between (1, 2, 4, 8, 20, 24),
# an index of MIB MiB (default 32) holds as many records of random bytes as fit, beside a small
# archive. Then an archive of ARCHIVE_MIB MiB (default 16) holds as many of the smallest records
# as fit: short distinct names with one byte of data each, or empty names. Every mode runs on
# each (-l, -t, -o, -x, -n, a script with one -e, a script that adds a file and so rebuilds the
# archive, -fix, -c into the folder), and its peak memory (resident set, from GNU time) must stay
# within three times the size of the input files plus 64 MiB; the run must end (exit 0 or 1,
# never a crash).
set -euo pipefail
program=$(realpath "${1:?usage: tests/hostile_memory_test.sh PROGRAM [MIB]}")
mib=${2:-32}
archive_mib=${3:-16}
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvhostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
command -v /usr/bin/time > /dev/null || { echo "GNU time (/usr/bin/time) is needed"; exit 1; }
cd "$work"
mkdir src
printf 'kit data' > src/kit.bin
mkdir -p tree/data  # edited files to put back: one names an entry, one is new
printf 'kit edit' > tree/kit.bin
printf 'new' > tree/data/new.bin
failed=0
set -f  # the masks of the modes are not for the shell

# Runs the program with the arguments after LABEL and BOUND_KIB; fails the test when it crashes
# or its peak memory passes the bound.
measure() {
  local label=$1 bound_kib=$2 status=0 peak
  shift 2
  /usr/bin/time -f %M -o peak.txt "$program" "$@" > out.txt 2>&1 || status=$?
  peak=$(tail -n 1 peak.txt)
  if [ "$status" -gt 1 ]; then
    echo "FAILED: $label, $*: exit code $status: $(tail -n 2 out.txt)"
    failed=1
  elif [ "$peak" -gt "$bound_kib" ]; then
    echo "FAILED: $label, $*: peak $((peak / 1024)) MiB, bound $((bound_kib / 1024)) MiB"
    failed=1
  else
    echo "$label, $*: peak $((peak / 1024)) MiB of $((bound_kib / 1024)) MiB"
  fi
}

for size in 1 2 4 8 20 24; do
  rm -rf fs out x
  mkdir fs out
  "$program" -c src fs > /dev/null
  python3 - "$size" "$mib" <<'PY'
import os, struct, sys
size, mib = int(sys.argv[1]), int(sys.argv[2])
count = mib * 1024 * 1024 // size
name = b"zdata_00.big" + b"\0" * 4
with open("hostile.fat", "wb") as f:
    f.write(b"BFAT" + struct.pack("<II", 0, 1) + name + struct.pack("<III", 0xFFFFFFFF, size, count))
    f.write(os.urandom(count * size))
    f.write(b"\xff\xff\xff\xff")
PY
  bytes=$(stat -c %s hostile.fat)
  bound_kib=$(((3 * bytes + 64 * 1024 * 1024) / 1024))
  printf 'mountfs fs\n-e kit.bin, got.bin\n' > job.dfs
  for mode in "-l fs" "-t fs" "-o fs out" "-x fs * x" "-n job.dfs" "job.dfs" "-fix fs" \
              "-n -u fs tree" "-u fs tree"; do
    cp hostile.fat fs/dorv.fat  # the runs that change the system rewrite it
    # shellcheck disable=SC2086
    measure "record size $size" "$bound_kib" $mode
  done
done

# Archives of the smallest records: 8 bytes of offset and size and a name of 0 to 4 bytes.
for kind in names empty; do
  rm -rf fs out x
  mkdir fs out
  "$program" -c src fs > /dev/null
  python3 - "$kind" "$archive_mib" <<'PY'
import struct, sys
kind, mib = sys.argv[1], int(sys.argv[2])
digits = b"abcdefghijklmnopqrstuvwxyz0123456789"
def name(i):
    if kind == "empty":
        return b""
    s = b""
    i += 1
    while i:
        s, i = digits[i % 36:i % 36 + 1] + s, i // 36
    return s
names, size = [], 16
while size < mib * 1024 * 1024 - 64:
    names.append(name(len(names)))
    size += 9 + len(names[-1])
data = bytes(range(16))
with open("fs/zdata_00.big", "wb") as f:
    f.write(b"BIGF" + struct.pack("<I", size + len(data)) + struct.pack(">II", len(names), size))
    f.write(b"".join(struct.pack(">II", size + i % 16, 1) + n + b"\0" for i, n in enumerate(names)))
    f.write(data)
PY
  cp fs/zdata_00.big tiny.big
  cp fs/dorv.fat tiny.fat
  bytes=$(($(stat -c %s tiny.big) + $(stat -c %s tiny.fat)))
  bound_kib=$(((3 * bytes + 64 * 1024 * 1024) / 1024))
  printf 'mountfs fs\n-e kit.bin, got.bin\n' > job.dfs
  printf 'new file' > add.bin
  printf 'mountfs fs\n-a added/add.bin, add.bin\n' > add.dfs
  for mode in "-l fs" "-t fs" "-o fs out" "-x fs * x" "-n job.dfs" "job.dfs" "-n add.dfs" \
              "add.dfs" "-fix fs" "-c src fs" "-n -u fs tree" "-u fs tree"; do
    # Each run starts from the archive and the index that do not describe it.
    cp tiny.big fs/zdata_00.big
    cp tiny.fat fs/dorv.fat
    rm -f fs/*.bh
    rm -rf out x
    mkdir out
    # shellcheck disable=SC2086
    measure "archive of tiny records ($kind)" "$bound_kib" $mode
  done
done
[ "$failed" = 0 ] && echo "hostile-index memory test passed"
exit "$failed"
