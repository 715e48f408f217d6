#!/bin/sh
# What each load and unload of tavrel_helper.dll keeps of its host's heap under Wine, beside a
# DLL that does nothing and the floor DLL (tools/measure: the least work of a shared counter).
set -eu

usage() {
  cat <<USAGE
usage: sh scripts/heap-walk.sh [--library DLL] [--cycles N] [BUILD_DIR]

Runs tools/measure's heap-walk host under Wine: it loads and unloads each DLL N times (410)
in a temporary project tree, walks the process's heaps (GetProcessHeaps, HeapWalk) after
cycles 0, 1, 2, 10, 110, 210, 310 and 410, and prints the bytes in use and the bytes kept per
cycle from cycle 10 to the last. The limit is 0 bytes: it fails (exit status 1) when the heap
in use after the last cycle is larger than after cycle 10, for any DLL measured.

  BUILD_DIR      a windows build with the measuring kit (TAVREL_MEASURE, as in the
                 windows-measure preset), already built (default build/windows-measure);
                 its Wine prefix is made when missing
  --library DLL  measure this DLL (a Windows path such as Z:\\dir\\x.dll, or a path on this
                 machine) instead of the three in the build folder
  --cycles N     how many loads and unloads, more than 10 (default 410)
USAGE
}

. "$(dirname "$0")/common.sh"

build=build/windows-measure library="" cycles=410
while [ $# -gt 0 ]; do
  case "$1" in
    --library) library=$(option_value "$@"); shift 2 ;;
    --cycles) cycles=$(option_value "$@"); shift 2 ;;
    -*) other_argument "$1" ;;
    *) build=$1; shift ;;
  esac
done
case $cycles in
  ''|*[!0-9]*) refuse "--cycles takes a whole number" ;;
esac
[ "$cycles" -gt 10 ] || refuse "--cycles must be more than 10"
build=$(cd "$build" && pwd)
host=$build/tavrel_heap_walk.exe
[ -e "$host" ] || { echo "$script: no $host: build the windows-measure preset first" >&2; exit 1; }
[ -d "$build/wineprefix" ] || "$build/wine-prefix" setup >/dev/null 2>&1
figures=$(mktemp)
trap '"$build/wine-prefix" cleanup; rm -f "$figures"' EXIT

windows_path() {
  case "$1" in
    /*) printf 'Z:%s' "$1" | tr / '\\' ;;
    *) printf '%s' "$1" ;;
  esac
}

points=0,1,2,10,110,210,310,410
[ "$cycles" -ge 410 ] || points=0,1,2,10,$cycles
if [ -n "$library" ]; then
  [ -e "$library" ] && library=$(realpath "$library")
  set -- "$library"
else
  set -- "$build/tavrel_helper.dll" "$build/tavrel_plain_c.dll" "$build/tavrel_floor.dll"
fi
status=0
for dll in "$@"; do
  "$build/wine-run" "$host" --library "$(windows_path "$dll")" --cycles "$cycles" --at "$points" \
    --check 10 "$cycles" >"$figures" || status=1
  tr -d '\r' <"$figures"
  echo
done
exit $status
