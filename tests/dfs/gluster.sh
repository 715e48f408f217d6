#!/bin/sh
# Two machines that share a project over GlusterFS: one volume, served by a glusterd of the
# test's own inside a network namespace of its own (loopback only), mounted twice with FUSE,
# each mount standing for a machine. Hosts on both mounts load at once, each many times in
# a row, and every load must hand out a number of its own: no number twice, no host ever
# given a number below one it had, and the file ends exactly as many higher as loads handed
# out numbers. A load may instead be refused its turn once it has waited its bound, with the
# library's report and nothing read or written; no more than one in twenty may be. A Wine
# start that fails before the host runs, saying nothing, is tried again (at most twice a load).
#
#   gluster.sh NATIVE_BUILD_FOLDER WINDOWS_BUILD_FOLDER
#
# Two configurations, each in a project of its own on the volume:
#   cached    the volume with performance.quick-read and performance.stat-prefetch off,
#             default client mounts (the clients keep pages and sizes of their own):
#             8 + 8 native hosts x 100 loads from 950, across 999 -> 1000
#   direct    client mounts with --direct-io-mode=enable --attribute-timeout=0: 4 + 4
#             native hosts x 50 loads and 4 + 4 Wine hosts x 5 loads from 9950, across
#             9999 -> 10000; each machine's Wine hosts have a Wine prefix of their own
# The server, its mounts and their clean-up are gluster_kit.sh's. Needs root, glusterd,
# glusterfs, gluster, ip, nsenter, wine and /dev/fuse; exits 77 without them. TAVREL_DFS_LOADS sets the native loads per host of
# both configurations (default 100 and 50), TAVREL_DFS_WINE_LOADS the Wine loads (5).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../faults/fault_kit.sh"
. "$here/gluster_kit.sh"
kit_arguments 2 "$@"
native=$(cd "$1" && pwd) windows=$(cd "$2" && pwd)
# The kit makes the project trees with the native host.
build=$native host=$native/tavrel_host platform=posix
wine_host=$windows/tavrel_host.exe
cached_loads=${TAVREL_DFS_LOADS:-100}
direct_loads=${TAVREL_DFS_LOADS:-50}
wine_loads=${TAVREL_DFS_WINE_LOADS:-5}

dfs_need wine
[ -e "$wine_host" ] || { echo "no Windows host at $wine_host"; exit 1; }
kit_start

dfs_clean_up_more() {
  for prefix in "$work/wine.1" "$work/wine.2"; do
    if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
  done
}

dfs_start_server
# A brick on the root file system needs "force".
dfs_cli volume create "$dfs_volume" "$dfs_address:$work/brick" force
dfs_cli volume set "$dfs_volume" performance.quick-read off
dfs_cli volume set "$dfs_volume" performance.stat-prefetch off
dfs_cli volume start "$dfs_volume"
# The mounts are made from the server's namespace, over its loopback device.
dfs_mount "$work/cached.1" ""
dfs_mount "$work/cached.2" ""
dfs_mount "$work/direct.1" "" --direct-io-mode=enable --attribute-timeout=0
dfs_mount "$work/direct.2" "" --direct-io-mode=enable --attribute-timeout=0

# Each machine's Wine hosts have a wineserver of their own, as on two machines, kept running
# from here to the end, so that no host waits for one to come up.
for machine in 1 2; do
  (WINEPREFIX=$work/wine.$machine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \
    sh -c 'wine wineboot --init && wineserver -w && wineserver -p && wine wineboot' \
    </dev/null >"$work/wine.$machine.log" 2>&1) 8>&- 9>&- &
  eval "prefix_pid_$machine=\$!"
done
# shellcheck disable=SC2154
wait "$prefix_pid_1" && wait "$prefix_pid_2" || { echo "a Wine prefix could not be made"; exit 1; }

# The host, by kind, started in the current directory with COMMAND...
run_host() {  # native|wine.N COMMAND...
  kind=$1
  shift
  case $kind in
    native) exec "$native/tavrel_host" "$@" ;;
    wine.*) WINEPREFIX=$work/$kind WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' exec wine "$wine_host" "$@" ;;
  esac
}

# Whether the load that ended with STATUS was refused its turn at the bound: it printed
# nothing, and its one report says how long it waited and that it read and wrote nothing. On a
# busy machine every turn over the network stretches, and a host that polls for the lock can
# lose it to others for the whole bound; that is the library's contract, not a fault, so such a
# load counts as one that handed out no number.
refused_at_bound() {  # STATUS
  [ "$1" = 1 ] && [ ! -s "$work/out.$name" ] && [ "$(kit_reports "$work/err.$name")" = 1 ] &&
    grep -Eq ' waited [0-9]+ ms for the lock of .*; nothing was read or written' "$work/err.$name"
}

# Whether the Wine host that ended with STATUS never ran: Wine itself failed to start it and
# said nothing on either stream, where the host always says at least "host: loaded" or why
# not. Under a busy machine one Wine start in a few thousand does; such a load is tried again.
never_ran() {  # STATUS
  case $kind in wine.*) ;; *) return 1 ;; esac
  [ "$1" != 0 ] && [ ! -s "$work/out.$name" ] && [ ! -s "$work/err.$name" ]
}

# run_loads NAME KIND PROJECT LOADS: LOADS loads of one host after another, in PROJECT's
# working directory; the numbers they started from in $work/numbers.NAME, what went wrong in
# $work/faults.NAME.
run_loads() {
  name=$1 kind=$2 project=$3 loads=$4
  cd "$project/$kit_run"
  directory=$(pwd -P)
  case $kind in wine.*) directory=$(printf 'Z:%s' "$directory" | tr / '\\') ;; esac
  : >"$work/numbers.$name"
  : >"$work/faults.$name"
  : >"$work/refused.$name"
  : >"$work/unstarted.$name"
  previous=-1 load=0
  while [ "$load" -lt "$loads" ]; do
    load=$((load + 1))
    tries=0
    while :; do
      status=0
      (run_host "$kind" load) >"$work/out.$name" 2>"$work/err.$name" </dev/null || status=$?
      tries=$((tries + 1))
      never_ran "$status" && [ "$tries" -lt 3 ] || break
      echo "$load" >>"$work/unstarted.$name"
    done
    from=$(kit_six_lines "$work/out.$name" "$directory")
    if refused_at_bound "$status"; then
      echo "$load" >>"$work/refused.$name"
    elif [ "$status" != 0 ] || [ -z "$from" ]; then
      {
        echo "$name, load $load: ended with $status, $( [ -n "$from" ] && echo "six lines from $from" || echo "not its six lines")"
        sed 's/^/  out: /' "$work/out.$name"
        sed 's/^/  err: /' "$work/err.$name"
      } >>"$work/faults.$name"
    fi
    if [ -n "$from" ]; then
      echo "$from" >>"$work/numbers.$name"
      if [ "$from" -le "$previous" ]; then
        echo "$name, load $load: handed out $from after $previous" >>"$work/faults.$name"
      fi
      previous=$from
    fi
  done
}

# run_configuration WHAT START PROJECT_1 PROJECT_2 KIND:HOSTS:LOADS...: on each machine (the
# two projects are one project seen through the two mounts), HOSTS hosts of KIND, each with
# LOADS loads, all at once; then judged.
run_configuration() {
  what=$1 start=$2 first=$3 second=$4
  shift 4
  started=$(date +%s)
  kit_project "$first" "$start\$"
  if [ "$(cat "$second/$kit_file" 2>/dev/null)" != "$start\$" ]; then
    echo "$what: the second mount does not show the first one's project"
    exit 1
  fi
  pids="" names="" total=0
  for group in "$@"; do
    kind=${group%%:*} hosts=${group#*:}
    loads=${hosts#*:} hosts=${hosts%%:*}
    for machine in 1 2; do
      if [ "$machine" = 1 ]; then project=$first; else project=$second; fi
      case $kind in wine) host_kind=wine.$machine ;; *) host_kind=$kind ;; esac
      i=1
      while [ "$i" -le "$hosts" ]; do
        name=$what.$kind.$machine.$i
        (run_loads "$name" "$host_kind" "$project" "$loads") 8>&- 9>&- &
        pids="$pids $!" names="$names $name" total=$((total + loads))
        i=$((i + 1))
      done
    done
  done
  for pid in $pids; do wait "$pid" || true; done

  failed=false
  : >"$work/numbers"
  refused=0 unstarted=0
  for name in $names; do
    cat "$work/numbers.$name" >>"$work/numbers"
    refused=$((refused + $(wc -l <"$work/refused.$name")))
    unstarted=$((unstarted + $(wc -l <"$work/unstarted.$name")))
    if [ -s "$work/faults.$name" ]; then
      head -n 40 "$work/faults.$name"
      failed=true
    fi
  done
  twice=$(sort -n "$work/numbers" | uniq -d | wc -l)
  if [ "$twice" -ne 0 ]; then
    echo "$what: $twice numbers handed out twice, the first ones: $(sort -n "$work/numbers" | uniq -d | head -n 10 | tr '\n' ' ')"
    failed=true
  fi
  # As the server holds it: a client's own cache may still show an older number.
  on_server=$work/brick/$(basename "$first")/$kit_file
  now=$(kit_number_in "$on_server")
  handed=$(wc -l <"$work/numbers")
  echo "$what ($*): $total loads from $start in $(($(date +%s) - started)) s: the file ends at ${now:-<unreadable: $(kit_shown "$on_server")>}, $handed printed their six lines, $refused refused at the bound, $twice numbers twice, $unstarted Wine starts tried again"
  [ "$now" = $((start + handed)) ] || failed=true
  # A few refusals are a busy machine; many would leave too few turns to show anything.
  if [ $((refused * 20)) -gt "$total" ]; then
    echo "$what: $refused of $total loads refused at the bound, more than one in twenty"
    failed=true
  fi
  if $failed; then
    any_failed=true
  else
    echo "ok: $what: the file ends exactly $handed higher, no number twice, never back"
  fi
}

# Both builds lay out their trees alike, or their hosts would not meet in one project.
mkdir "$work/wine.tree"
(cd "$work/wine.tree" && run_host wine.1 --make-project-tree) >"$work/wine.layout" 2>&1 </dev/null || true
kit_project "$work/layout.native" ""
if [ "$(tr -d '\r' <"$work/wine.layout")" != "$(printf '%s\n%s' "$kit_run" "$kit_file")" ]; then
  echo "the Windows build at $windows lays out its trees otherwise: $(head -n 1 "$work/wine.layout")"
  exit 1
fi

any_failed=false
run_configuration cached 950 "$work/cached.1/cached" "$work/cached.2/cached" "native:8:$cached_loads"
run_configuration direct 9950 "$work/direct.1/direct" "$work/direct.2/direct" \
  "native:4:$direct_loads" "wine:4:$wine_loads"
if $any_failed; then exit 1; fi
