#!/usr/bin/env bash
# The release packages as a user gets them: scripts/package.sh makes them, each is unpacked into a
# scratch folder and its own program runs the example it carries (the Windows one under Wine,
# through run.sh and through examples\run.bat; skipped with DORVFS_NO_WINE=1). Each run must end
# with exit code 0, extract the example's six files, and leave a file system that -t finds sound.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/package.sh > /dev/null
version=$(sed -n 's/^project(dorvFS VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages="$PWD/out/packages"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check NAME PROGRAM EXAMPLES: runs the example with PROGRAM in $tmp/NAME.
check() {
  local name=$1 program=$2 examples=$3 work="$tmp/$1"
  "$program" --version | tr -d '\r' | grep -qx "dorvFS $version"
  "$examples/run.sh" "$program" "$work" > "$tmp/$name.out"
  local count
  count=$(find "$work/out" -type f | wc -l)
  if [ "$count" != 6 ]; then
    echo "$name: the example extracted $count files, not 6" >&2
    return 1
  fi
  (cd "$work" && "$program" -t fs > /dev/null)
  echo "$name: the packaged program ran the example"
}

linux=$(ls "$packages"/dorvFS-"$version"-linux-*.tar.gz)
mkdir "$tmp/linux-package"
tar -xzf "$linux" -C "$tmp/linux-package"
root=$(echo "$tmp"/linux-package/dorvFS-*)
check linux "$root/bin/dorvFS" "$root/share/doc/dorvFS/examples"

if [ "${DORVFS_NO_WINE:-0}" != 1 ]; then
  mkdir "$tmp/win32-package"
  (cd "$tmp/win32-package" && cmake -E tar xf "$packages/dorvFS-$version-win32.zip")
  root=$(echo "$tmp"/win32-package/dorvFS-*)
  printf '#!/bin/sh\nWINEDEBUG=-all exec wine "%s" "$@"\n' "$root/dorvFS.exe" > "$tmp/dorvFS-wine"
  chmod +x "$tmp/dorvFS-wine"
  check win32 "$tmp/dorvFS-wine" "$root/examples"
  # What a Windows user runs: examples\run.bat with the dorvFS.exe of the package.
  (cd "$root" && WINEDEBUG=-all wine cmd /c 'examples\run.bat' > "$tmp/win32-bat.out")
  count=$(find "$root/example-run/out" -type f | wc -l)
  if [ "$count" != 6 ]; then
    echo "win32: examples\run.bat extracted $count files, not 6" >&2
    exit 1
  fi
  echo "win32: examples\run.bat ran the example"
fi
