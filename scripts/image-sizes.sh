#!/bin/sh
# The stripped sizes of tavrel_helper.dll and libtavrel_helper.so against their limits, beside
# the minimal libraries of tools/measure, and what each asks the loader for.
set -eu

usage() {
  cat <<EOF
usage: sh scripts/image-sizes.sh [--native DIR] [--windows DIR]

Strips a copy of each library found in the two build folders (already built; defaults
build/native and build/windows) and prints its size in bytes and KB, the limits (the DLL at
most 64 KB, the .so of the native preset at most 48 KB), the shared objects the .so needs
(readelf -d: the C library alone) and the DLLs the DLL imports. A folder that is missing is
passed over.
EOF
}

native=build/native windows=build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --native) native=$2; shift 2 ;;
    --windows) windows=$2; shift 2 ;;
    *) usage >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

stripped_size() {  # STRIP FILE
  cp "$2" "$scratch/image"
  "$1" --strip-all "$scratch/image"
  wc -c <"$scratch/image" | tr -d ' '
}

show() {  # NAME BYTES LIMIT_KB
  awk -v name="$1" -v bytes="$2" -v limit="$3" 'BEGIN {
    line = sprintf("  %-24s %7d bytes  %6.1f KB", name, bytes, bytes / 1024)
    if (limit != "") line = line sprintf("  (limit %d KB: %s)", limit, bytes <= limit * 1024 ? "within" : "OVER")
    print line }'
}

if [ -e "$native/libtavrel_helper.so" ]; then
  library=$(realpath "$native/libtavrel_helper.so")
  echo "native ($native):"
  show libtavrel_helper.so "$(stripped_size strip "$library")" 48
  [ -e "$native/libtavrel_minimal.so" ] &&
    show libtavrel_minimal.so "$(stripped_size strip "$native/libtavrel_minimal.so")" ""
  echo "  libtavrel_helper.so needs: $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi
if [ -e "$windows/tavrel_helper.dll" ]; then
  echo "windows ($windows):"
  show tavrel_helper.dll "$(stripped_size x86_64-w64-mingw32-strip "$windows/tavrel_helper.dll")" 64
  for other in tavrel_minimal.dll tavrel_plain_c.dll; do
    [ -e "$windows/$other" ] && show "$other" "$(stripped_size x86_64-w64-mingw32-strip "$windows/$other")" ""
  done
  echo "  tavrel_helper.dll imports: $(x86_64-w64-mingw32-objdump -p "$windows/tavrel_helper.dll" |
    sed -n 's/.*DLL Name: //p' | tr '\n' ' ')"
fi
