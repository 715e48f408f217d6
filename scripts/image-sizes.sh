#!/bin/sh
# The stripped sizes of tavrel_helper.dll and libtavrel_helper.so against their limits, beside
# the floors of tools/measure, and what each asks the loader for.
set -eu

usage() {
  cat <<USAGE
usage: sh scripts/image-sizes.sh [--native DIR] [--windows DIR]

Strips a copy of each library found in the build folders (already built) and prints its
size in bytes and KB, the limits (the DLL at most 64 KB, the .so of a native Release build
at most 40 KB; a KB is 1024 bytes), the shared objects the .so needs (readelf -d: the C
library alone) and the DLLs the DLL imports, beside the floors where the build
has them (TAVREL_MEASURE). It fails (exit status 1) when a library is over its limit.

  --native DIR   a native build (default build/native-measure, or build/native)
  --windows DIR  a windows build (default build/windows-measure, or build/windows)
With neither option it measures the default folders that are built and passes over the
others; a folder named with an option must hold its library.
USAGE
}

. "$(dirname "$0")/common.sh"

native="" windows=""
while [ $# -gt 0 ]; do
  case "$1" in
    --native) native=$(option_value "$@"); shift 2 ;;
    --windows) windows=$(option_value "$@"); shift 2 ;;
    *) other_argument "$1"; refuse "unknown argument $1" ;;
  esac
done
if [ -z "$native$windows" ]; then
  for native in build/native-measure build/native ""; do [ -e "$native/libtavrel_helper.so" ] && break; done
  for windows in build/windows-measure build/windows ""; do [ -e "$windows/tavrel_helper.dll" ] && break; done
  [ -n "$native$windows" ] || { echo "$script: no build folder holds a library: build one first" >&2; exit 1; }
else
  for named in "$native:libtavrel_helper.so" "$windows:tavrel_helper.dll"; do
    folder=${named%:*}
    [ -z "$folder" ] || [ -e "$folder/${named##*:}" ] ||
      { echo "$script: no $folder/${named##*:}: build it first" >&2; exit 1; }
  done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0

stripped_size() {  # STRIP FILE
  cp "$2" "$scratch/image"
  "$1" --strip-all "$scratch/image"
  wc -c <"$scratch/image" | tr -d ' '
}

show() {  # NAME BYTES [LIMIT_KB]
  line=$(awk -v name="$1" -v bytes="$2" -v limit="${3:-}" 'BEGIN {
    line = sprintf("  %-24s %7d bytes  %6.1f KB", name, bytes, bytes / 1024)
    if (limit != "") line = line sprintf("  (limit %d KB: %s)", limit, bytes <= limit * 1024 ? "within" : "OVER")
    print line }')
  echo "$line"
  case $line in *OVER*) status=1 ;; esac
}

if [ -n "$native" ]; then
  library=$(realpath "$native/libtavrel_helper.so")
  echo "native ($native):"
  show libtavrel_helper.so "$(stripped_size strip "$library")" 40
  if [ -e "$native/libtavrel_floor.so" ]; then
    show libtavrel_floor.so "$(stripped_size strip "$native/libtavrel_floor.so")"
  fi
  echo "  libtavrel_helper.so needs: $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi
if [ -n "$windows" ]; then
  echo "windows ($windows):"
  show tavrel_helper.dll "$(stripped_size x86_64-w64-mingw32-strip "$windows/tavrel_helper.dll")" 64
  for other in tavrel_floor.dll tavrel_plain_c.dll; do
    if [ -e "$windows/$other" ]; then
      show "$other" "$(stripped_size x86_64-w64-mingw32-strip "$windows/$other")"
    fi
  done
  echo "  tavrel_helper.dll imports: $(x86_64-w64-mingw32-objdump -p "$windows/tavrel_helper.dll" |
    sed -n 's/.*DLL Name: //p' | tr '\n' ' ')"
fi
exit $status
