#!/usr/bin/env bash
# Hostile-index memory test: tests/hostile_memory_test.sh PROGRAM [MIB]
#
# For each record size the index format allows at its edges and between (1, 2, 4, 8, 20, 24),
# an index of MIB MiB (default 32) holds as many records of random bytes as fit, beside a small
# archive. Every mode runs on it (-l, -t, -o, -x, -n, a script with one -e, -fix), and its peak
# memory (resident set, from GNU time) must stay within three times the index's size plus
# 64 MiB; the run must end (exit 0 or 1, never a crash).
set -euo pipefail
program=$(realpath "${1:?usage: tests/hostile_memory_test.sh PROGRAM [MIB]}")
mib=${2:-32}
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvhostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
command -v /usr/bin/time > /dev/null || { echo "GNU time (/usr/bin/time) is needed"; exit 1; }
cd "$work"
mkdir src
printf 'kit data' > src/kit.bin
failed=0
set -f  # the masks of the modes are not for the shell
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
  for mode in "-l fs" "-t fs" "-o fs out" "-x fs * x" "-n job.dfs" "job.dfs" "-fix fs"; do
    cp hostile.fat fs/dorv.fat  # the runs that change the system rewrite it
    status=0
    # shellcheck disable=SC2086
    /usr/bin/time -f %M -o peak.txt "$program" $mode > out.txt 2>&1 || status=$?
    peak=$(tail -n 1 peak.txt)
    if [ "$status" -gt 1 ]; then
      echo "FAILED: record size $size, $mode: exit code $status: $(tail -n 2 out.txt)"
      failed=1
    elif [ "$peak" -gt "$bound_kib" ]; then
      echo "FAILED: record size $size, $mode: peak $((peak / 1024)) MiB, bound $((bound_kib / 1024)) MiB"
      failed=1
    else
      echo "record size $size, $mode: peak $((peak / 1024)) MiB of $((bound_kib / 1024)) MiB"
    fi
  done
done
[ "$failed" = 0 ] && echo "hostile-index memory test passed"
exit "$failed"
