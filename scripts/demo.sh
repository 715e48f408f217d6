#!/bin/sh
# Builds the Windows library with its host and tests, then loads it into the sample host in a
# sample project under build/demo, under Wine: six lines, and the number rises by one a run.
set -eu

case "${1:-}" in
  -h|--help)
    cat <<EOF
usage: sh scripts/demo.sh

Builds the Windows library, the sample host and the tests (the windows preset, in
build/windows), then loads tavrel_helper.dll into tavrel_host.exe under Wine in a sample
project under build/demo: the library prints six lines, and build/demo/datafiles/build.txt
rises by one with every run. First it installs what is missing (scripts/install-deps.sh).
A failure ends with one line naming the step that failed.
EOF
    exit 0 ;;
  "") ;;
  *) echo "demo.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
log=$work/log
step="installing the packages"
reported=false
finish() {
  status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ] && ! $reported; then
    echo "demo.sh: $step failed" >&2
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo.sh: $1" >&2
  reported=true
  exit 1
}

"$root/scripts/install-deps.sh"

step="the windows configuration"
if ! cmake --preset windows >"$log" 2>&1; then
  cat "$log" >&2
  fail "the windows configuration failed"
fi
# One line per target built.
step="the windows build"
{ status=0; cmake --build --preset windows --parallel "$(nproc 2>/dev/null || echo 2)" 2>&1 || status=$?; echo $status >"$work/status"; } |
  tee "$log" | sed -u -n 's/^\[ *\([0-9]*\)%\] Built target \(.*\)$/  [\1%] \2/p'
if [ "$(cat "$work/status")" -ne 0 ]; then
  cat "$log" >&2
  fail "the windows build failed"
fi

# The host runs two folders below the project, as a tool inside a project would.
demo="$root/build/demo"
mkdir -p "$demo/datafiles" "$demo/tools/host"
[ -e "$demo/datafiles/build.txt" ] || printf '0$' >"$demo/datafiles/build.txt"

build="$root/build/windows"
step="making the Wine prefix"
if [ ! -d "$build/wineprefix" ] && ! "$build/wine-prefix" setup >"$log" 2>&1; then
  cat "$log" >&2
  fail "making the Wine prefix failed"
fi
cd "$demo/tools/host"
step="the demo run"
status=0
"$build/wine-run" "$build/tavrel_host.exe" load unload || status=$?
"$build/wine-prefix" cleanup
echo "build/demo/datafiles/build.txt now holds: $(cat "$demo/datafiles/build.txt")"
[ "$status" -eq 0 ] || fail "the host failed (exit status $status)"
