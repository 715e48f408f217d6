#!/bin/sh
# What each load and unload of tavrel_helper.dll keeps of its host's heap under Wine, beside a
# DLL that does nothing and the minimal DLL that does the same work straight on the Windows API.
set -eu

usage() {
  cat <<EOF
usage: sh scripts/heap-walk.sh [--library DLL] [--cycles N] [BUILD_DIR]

Runs tools/measure's heap-walk host under Wine: it loads and unloads each DLL N times (410)
in a temporary project tree, walks the process's heaps (GetProcessHeaps, HeapWalk) after
cycles 0, 1, 2, 10, 110, 210, 310 and 410, and prints the bytes in use and the bytes kept per
cycle from cycle 10 to the last (the target for tavrel_helper.dll: 0).

  BUILD_DIR      a windows build, already built (default build/windows); its Wine prefix is
                 made when missing
  --library DLL  measure this DLL (a Windows path such as Z:\\dir\\x.dll, or a path on this
                 machine) instead of the three in the build folder
  --cycles N     how many loads and unloads (default 410)
EOF
}

build=build/windows library="" cycles=410
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --library) library=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    -*) usage >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
host=$build/tavrel_heap_walk.exe
[ -e "$host" ] || { echo "heap-walk.sh: no $host: build the windows preset first" >&2; exit 1; }
[ -d "$build/wineprefix" ] || "$build/wine-prefix" setup >/dev/null 2>&1
trap '"$build/wine-prefix" cleanup' EXIT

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
  set -- "$build/tavrel_helper.dll" "$build/tavrel_plain_c.dll" "$build/tavrel_minimal.dll"
fi
for dll in "$@"; do
  "$build/wine-run" "$host" --library "$(windows_path "$dll")" --cycles "$cycles" --at "$points" | tr -d '\r'
  echo
done
