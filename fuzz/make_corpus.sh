#!/usr/bin/env bash
# Seed corpora for the fuzz targets: make_corpus.sh BUILD_DIR OUT_DIR [PROGRAM]
# Writes OUT_DIR/<target>/ from the seed generator of BUILD_DIR (hand-made archives, indexes,
# streams, index records and scripts). Given the built program, it also compiles a small
# folder with "-c" and adds the archives, the index and the header file it writes.
set -euo pipefail
build=${1:?usage: make_corpus.sh BUILD_DIR OUT_DIR [PROGRAM]}
out=${2:?usage: make_corpus.sh BUILD_DIR OUT_DIR [PROGRAM]}
program=${3:-}

mkdir -p "$out"
"$build/fuzz_seeds" "$out"

if [ -n "$program" ] && [ -x "$program" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src" "$work/fs"
  printf 'plain text, plain text, plain text\r\n' > "$work/src/a.txt"
  head -c 3000 /dev/zero | tr '\0' 'q' > "$work/src/b.dat"
  printf 'ball' > "$work/src/ball____model58__1.o"
  (cd "$work" && "$program" -c src fs > /dev/null) || true
  for f in "$work"/fs/zdata_*.big; do
    [ -f "$f" ] && cp "$f" "$out/big_directory/program-$(basename "$f")"
  done
  [ -f "$work/fs/dorv.fat" ] && cp "$work/fs/dorv.fat" "$out/fat/program-dorv.fat"
  [ -f "$work/fs/zdata_00.bh" ] && cp "$work/fs/zdata_00.bh" "$out/big_directory/program-zdata_00.bh"
fi
exit 0
