#!/usr/bin/env bash
# Runs one fuzz target for a fixed time: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
# TARGET is codec, fat, big_directory, fat_entry or script. The build folder is $FUZZ_BUILD
# (default build-fuzz, configured with CXX=clang++ -DDORVFS_FUZZ=ON). The growing corpus lives
# in $FUZZ_BUILD/corpus/TARGET, seeded on first use; fuzz/regressions/TARGET/ holds inputs
# that once failed, run every time; a finding is written to
# $FUZZ_BUILD/artifacts/TARGET/ and makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
shift 2
build=${FUZZ_BUILD:-build-fuzz}
[ -x "$build/fuzz_$target" ] || { echo "no $build/fuzz_$target: build dorvfs_fuzz first" >&2; exit 2; }
build=$(cd "$build" && pwd)  # absolute: a target may change its current folder
binary="$build/fuzz_$target"

seeds="$build/seeds"
[ -d "$seeds/$target" ] || fuzz/make_corpus.sh "$build" "$seeds" "${FUZZ_PROGRAM:-}"
corpus="$build/corpus/$target"
# Inputs that once failed run first, every time.
regressions=()
[ -d "fuzz/regressions/$target" ] && regressions=("$(pwd)/fuzz/regressions/$target")
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"

# Scratch folders of the targets go below one folder removed at the end.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dorvfuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# stdout closed: the code under test prints console lines (warnings of the decoder). Memory: an
# input of at most 16 KiB may take three times its size plus 64 MiB, so one allocation past
# 64 MiB is a finding; the process as a whole may take 512 MiB (the sanitizers' own memory,
# their quarantine above all, comes on top of the program's).
TMPDIR="$scratch" "$binary" -max_total_time="$seconds" -timeout=30 -max_len=16384 -malloc_limit_mb=64 -rss_limit_mb=512 \
  -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" \
  "$corpus" "$seeds/$target" "${regressions[@]}"
