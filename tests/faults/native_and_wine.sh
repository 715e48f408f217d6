#!/bin/sh
# Native and Wine hosts of one project at once: 16 of each, started together, take turns
# through the lock on the build file that both platforms see. Each prints its six lines, no
# number is handed out twice, and the file ends exactly 32 higher.
#
#   native_and_wine.sh NATIVE_BUILD_FOLDER WINDOWS_BUILD_FOLDER [HOSTS_EACH]
#
# The Windows hosts run under Wine in the Windows build's own prefix. Exits 77 when the
# native build (its tavrel_host and library) is not there.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_help "$@"
kit_arguments 2 "$@"

native=$1
build=$2
platform=windows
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
native_directory=$(cd "$project/tools/run" && pwd -P)
wine_directory=$(kit_directory_text "$project")

kit_open_gate
host_pids=
i=1
while [ "$i" -le $((2 * each)) ]; do
  if [ "$i" -le "$each" ]; then
    (cd "$project/tools/run" && exec "$native/tavrel_host" wait-stdin load) \
      <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  else
    (cd "$project/tools/run" && exec "$build/wine-run" "$host" wait-stdin load) \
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
twice=$(sort -n "$work/numbers" | uniq -d | tr '\n' ' ')
if [ -n "$twice" ]; then
  echo "numbers handed out twice: $twice"
  failed=true
fi
now=$(kit_number_in "$project/datafiles/build.txt")
echo "$each native + $each Wine hosts from $start: the file ends at ${now:-<unreadable>}, $(wc -l <"$work/numbers") printed their six lines"
[ "$now" = $((start + 2 * each)) ] || failed=true
if $failed; then exit 1; fi
echo "ok: the file ends exactly $((2 * each)) higher, with no number twice"
