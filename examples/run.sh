#!/usr/bin/env bash
# Runs the whole tool on the example: "-c" builds a new file system from source/, the script
# example.dfs changes it, "-o" extracts it again. Usage: run.sh PROGRAM WORKDIR
set -euo pipefail
program=$1
work=$2
here="$(cd "$(dirname "$0")" && pwd)"

rm -rf "$work"
mkdir -p "$work/fs" "$work/out"
cp -r "$here/source" "$here/changes" "$here/example.dfs" "$work/"
cd "$work"

echo "### dorvFS -c source fs"
"$program" -c source fs
echo "### dorvFS example.dfs"
"$program" example.dfs
echo "### dorvFS -o fs out"
"$program" -o fs out
echo "### files extracted into $work/out"
ls -l out
