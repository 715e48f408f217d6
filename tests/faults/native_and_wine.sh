#!/bin/sh
# Native and Wine hosts of one project at once: 16 of each, started together, take turns
# through the lock on the build file that both platforms see. Each prints its six lines, no
# number is handed out twice, and the file ends exactly 32 higher.
#
#   native_and_wine.sh NATIVE_BUILD_FOLDER WINDOWS_BUILD_FOLDER [HOSTS_EACH]
#
# The Windows hosts run under Wine in the Windows build's own prefix. Exits 77 when the
# native build (its tavrel_host and library) is not there, or lays out its project trees
# otherwise (it was built with another build path).
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
native=$1 build=$2 platform=windows
each=${3:-16}
if [ ! -x "$native/tavrel_host" ] || [ ! -e "$native/libtavrel_helper.so.1" ]; then
  kit_skip "no native build at $native (build it first, or set TAVREL_NATIVE_BUILD)"
fi
kit_start
kit_clean_up_more() { kit_release_wineserver; }
# One wineserver for all the Wine hosts from the start, so that none waits for it to come up.
kit_keep_wineserver

project=$work/project
start=1000
kit_project "$project" "$start\$"
native_directory=$(cd "$project/$kit_run" && pwd -P)
mkdir "$work/native"
(cd "$work/native" && "$native/tavrel_host" --make-project-tree) >"$work/native.layout" 2>&1 || true
if [ "$(cat "$work/native.layout")" != "$(printf '%s\n%s' "$kit_run" "$kit_file")" ]; then
  kit_skip "the native build at $native lays out its trees otherwise (built with another build path, or before the host could): $(head -n 1 "$work/native.layout")"
fi
wine_directory=$(kit_directory_text "$project")

kit_open_gate
host_pids=
i=1
while [ "$i" -le $((2 * each)) ]; do
  if [ "$i" -le "$each" ]; then
    (cd "$project/$kit_run" && exec "$native/tavrel_host" wait-stdin load) \
      <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  else
    (cd "$project/$kit_run" && exec "$build/wine-run" "$host" wait-stdin load) \
      <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  fi
  host_pids="$host_pids $!"
  i=$((i + 1))
done
kit_start_together $((2 * each))
for host_pid in $host_pids; do wait "$host_pid" || true; done

failed=false
: >"$work/numbers"
i=1
while [ "$i" -le $((2 * each)) ]; do
  if [ "$i" -le "$each" ]; then
    name="native host $i" directory=$native_directory
  else
    name="Wine host $((i - each))" directory=$wine_directory
  fi
  from=$(kit_six_lines "$work/out.$i" "$directory")
  if [ -n "$from" ]; then
    echo "$from" >>"$work/numbers"
  else
    if [ "$(kit_reports "$work/err.$i")" = 0 ]; then
      echo "$name: neither six lines nor a report"
    else
      echo "$name: reported"
    fi
    sed 's/^/  out: /' "$work/out.$i"
    sed 's/^/  err: /' "$work/err.$i"
    failed=true
  fi
  i=$((i + 1))
done
kit_judge_turns "$start" $((2 * each)) "$each native + $each Wine hosts"
