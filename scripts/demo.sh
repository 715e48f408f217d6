#!/bin/sh
# Builds the Windows library with its host and tests, then loads it into the sample host in a
# sample project under build/demo, under Wine: six lines, and the number rises by one a run.
set -eu

usage() {
  cat <<USAGE
usage: sh scripts/demo.sh

Builds the Windows library, the sample host and the tests (the windows preset, in
build/windows), then loads tavrel_helper.dll into tavrel_host.exe under Wine in a sample
project under build/demo: the library prints six lines, and build/demo/datafiles/build.txt
rises by one with every run. First it checks for cmake, mingw-w64 and wine, and installs
what is missing with apt-get on Debian or Ubuntu as root (not with TAVREL_NO_INSTALL=1);
elsewhere it says what is missing and stops (scripts/install-deps.sh --help). Without
GoogleTest's sources the tests are left out of the build. The build prints a line for
each library and program it links; a failure ends with one line naming the step that
failed.
USAGE
}

. "$(dirname "$0")/common.sh"

for argument in "$@"; do
  other_argument "$argument"
  refuse "unknown argument $argument"
done

cd "$root"
start_steps "installing the packages"
prepare_stages demo
build_preset windows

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
