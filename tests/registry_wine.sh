#!/usr/bin/env bash
# Registry values read the same through the Windows API and through the Wine prefix's file.
#
# Usage: tests/registry_wine.sh <native dorvFS> <dorvFS.exe>
#
# Makes one scratch Wine prefix (never the user's), puts test values into it with
# "wine reg add", then runs scripts whose "set" lines read those values with both programs:
# the Windows program under Wine (the registry API) and the native one (the prefix's
# system.reg). The console output, the exit code and the bytes of dorvFS.log must be the same,
# and must hold the expected values. Needs wine; takes about a minute (creating the prefix).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <native dorvFS> <dorvFS.exe>" >&2
  exit 2
fi
native=$(realpath "$1")
windows=$(realpath "$2")

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
# Arguments reach "wine reg add" as UTF-8; the programs see Windows-1252 (an English locale).
export LC_ALL=C.UTF-8
cleanup() {
  wineserver -k 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

key='HKLM\Software\dorvFS Test\Game'
add() { wine reg add "$key" "$@" /f > /dev/null; }
echo "creating a scratch Wine prefix"
add /v "Install Dir" /t REG_SZ /d 'C:\Games\Dorv'
add /ve /t REG_SZ /d "the default value"
add /v "Quotes" /t REG_SZ /d 'say "hi" [x] \\ ;comma-free'
add /v "Expand" /t REG_EXPAND_SZ /d '%SystemRoot%\dorv'
add /v "Empty" /t REG_SZ /d ''
add /v "Long" /t REG_SZ /d "$(printf 'long%.0s' $(seq 1 1500))"
add /v "Count" /t REG_DWORD /d 7
add /v "Blob" /t REG_BINARY /d 0102
add /v "Multi" /t REG_MULTI_SZ /d 'a\0b'
add /v "Latin" /t REG_SZ /d 'café € Дом'
wine reg add 'HKLM\Software\dorvFS Test\Game\Sub' /v "Only Here" /t REG_SZ /d 'sub' /f > /dev/null
wineserver -w  # the registry file is written when the server ends

failures=0
# Runs one script with both programs and compares what they print and log.
compare() {
  local name=$1 script=$2 want=$3
  local out
  for program in native windows; do
    mkdir -p "$scratch/$name.$program"
    printf '%s' "$script" > "$scratch/$name.$program/s.txt"
    (
      cd "$scratch/$name.$program"
      set +e
      if [ "$program" = native ]; then "$native" s.txt > out.txt; else wine "$windows" s.txt > out.txt; fi
      echo "exit $?" >> out.txt
    )
    sed -i 's/\r$//' "$scratch/$name.$program/out.txt"
  done
  local a="$scratch/$name.native" b="$scratch/$name.windows"
  if ! cmp -s "$a/out.txt" "$b/out.txt" || ! cmp -s "$a/dorvFS.log" "$b/dorvFS.log"; then
    echo "FAIL $name: the two programs differ"
    diff "$a/out.txt" "$b/out.txt" || true
    failures=$((failures + 1))
  elif ! grep -qF -- "$want" "$a/out.txt"; then
    echo "FAIL $name: expected the line: $want"
    cat "$a/out.txt"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

reg='registry{HKEY_LOCAL_MACHINE:Software\dorvFS Test\Game:'
compare strings "set %A%, ${reg}Install Dir}
set %B%, REGISTRY{ hkey_local_machine : \\software\\DORVFS TEST\\game : install dir }
set %C%, ${reg} }
set %D%, ${reg}Quotes}
set %E%, ${reg}Expand}
set %F%, ${reg}Empty}
set %G%, ${reg}No Such Value}
set %H%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\None:Install Dir}
set %I%, ${reg}Long}
set %J%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\Game\\Sub:Only Here}
set %K%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\Game\\:Install Dir}
set %L%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\Game\\Sub:Install Dir}
set %M%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\Game\\\\:Install Dir}
set %N%, registry{HKEY_LOCAL_MACHINE:Software\\dorvFS Test\\\\Game:Install Dir}
set %O%, registry{HKEY_LOCAL_MACHINE:\\\\Software\\dorvFS Test\\Game:Install Dir}
set %P%, registry{HKEY_LOCAL_MACHINE:Software/dorvFS Test/Game:Install Dir}
set %Q%, ${reg}Latin}
-e a, %A%
" "NOTE   Parsing script: Line 0: Registry value is 'C:\\Games\\Dorv'"
# Lines of the native output (the same as the Windows one by now) that must be there.
expect() {
  grep -qF -- "$1" "$scratch/strings.native/out.txt" || { echo "FAIL strings: no line: $1"; failures=$((failures + 1)); }
}
expect "Line 2: Registry value is 'the default value'"
expect "Line 3: Registry value is 'say \"hi\" [x] \\\\ ;comma-free'"
expect "Line 4: Registry value is '%SystemRoot%\\dorv'"
expect "Line 10: Registry value is 'C:\\Games\\Dorv'"  # a trailing backslash is ignored
expect "Line 14: Registry value is empty"                # a leading one is refused
expect "Line 16: Registry value is 'caf"$'\xe9'" "$'\x80'" ???'"  # Windows-1252
for type in Count Blob Multi; do
  compare "$type" "set %X%, ${reg}${type}}
" "Error in script 's.txt', line 0: Registry value '$type' of key 'HKEY_LOCAL_MACHINE\\Software\\dorvFS Test\\Game' is not a string"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures registry comparison(s) failed"
  exit 1
fi
echo "registry values agree"
