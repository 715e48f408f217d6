#!/bin/sh
# Builds the Windows library with its host and tests, then loads it into the sample host in a
# sample project under build/demo, under Wine: six lines, and the number rises by one a run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset windows && cmake --build --preset windows --parallel "$(nproc 2>/dev/null || echo 2)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

# The host runs two folders below the project, as a tool inside a project would.
demo="$root/build/demo"
mkdir -p "$demo/datafiles" "$demo/tools/host"
[ -e "$demo/datafiles/build.txt" ] || printf '0$' >"$demo/datafiles/build.txt"

build="$root/build/windows"
[ -d "$build/wineprefix" ] || "$build/wine-prefix" setup >"$log" 2>&1
cd "$demo/tools/host"
status=0
"$build/wine-run" "$build/tavrel_host.exe" load unload || status=$?
"$build/wine-prefix" cleanup
echo "build/demo/datafiles/build.txt now holds: $(cat "$demo/datafiles/build.txt")"
exit $status
