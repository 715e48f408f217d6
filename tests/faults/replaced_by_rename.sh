#!/bin/sh
# A build file replaced by rename while hosts wait: hosts load again and again while a tool
# (rename_saver.py) saves the file by writing a new one and renaming it over the old, holding
# the library's locks (the folder's flock and the file's bytes) and raising the number by one
# itself at each save. In every case each load prints its six lines or reports, no number is
# handed out twice, none is lower than one before it, and the file ends exactly as many
# higher as there were loads and saves.
#
#   replaced_by_rename.sh BUILD_FOLDER posix|windows [NATIVE_BUILD_FOLDER]
#
# The cases: posix, native hosts with the folder's lock, and native hosts of an unprivileged
# user in a 0733 folder, which they may not open, so that the file's byte lock alone serves
# them; windows, Wine hosts, and native hosts (from NATIVE_BUILD_FOLDER) with Wine hosts. A
# case the machine cannot make says so in a line (the 0733 one needs root, the user nobody and
# setpriv; the mixed one the native build). Exits 77 when there is no python3 with F_OFD_SETLKW
# to run the tool.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2 native=${3:-}
saver=$here/rename_saver.py
python3 -c 'import fcntl; fcntl.F_OFD_SETLKW' 2>/dev/null || kit_skip "no python3 with F_OFD_SETLKW to run the saving tool"
kit_start
kit_clean_up_more() {
  kit_release_wineserver
  if [ -n "${saver_pid:-}" ]; then kill "$saver_pid" 2>/dev/null || true; fi
}
if [ "$platform" = windows ]; then kit_keep_wineserver; fi

# host_command KIND: the command line that starts a host of KIND (native, user or wine).
host_command() {
  case $1 in
    native) if [ "$platform" = windows ]; then echo "$native/tavrel_host"; else echo "$host"; fi ;;
    user) echo "setpriv --reuid=$uid --regid=$gid --clear-groups -- $work/bin/tavrel_host" ;;
    wine) echo "$build/wine-run $host" ;;
  esac
}

# host_directory KIND PROJECT: the working directory's text as a host of KIND prints it.
host_directory() {
  if [ "$1" = wine ]; then
    kit_directory_text "$2"
  else
    (cd "$2/$kit_run" && pwd -P)
  fi
}

failed=false
case_number=0
# run_case NAME LOADS KIND COUNT [KIND COUNT]...: COUNT hosts of each KIND, each loading LOADS
# times, against the saving tool, in a project of its own.
run_case() {
  name=$1 loads=$2
  shift 2
  case_number=$((case_number + 1))
  project=$work/project.$case_number
  start=1000
  kit_project "$project" "$start\$"
  if [ "$1" = user ]; then
    chown "$uid:$gid" "$project/$kit_file"
    chmod 0733 "$project/$kit_folder"
  fi
  commands=$(printf 'load %.0s' $(seq "$loads"))
  rm -f "$work/stop" "$work/gate" "$work/saver.out" "$work"/out.* "$work"/err.* "$work"/kind.*
  python3 "$saver" "$project/$kit_folder" "$project/$kit_file" "$work/stop" >"$work/saver.out" 2>"$work/saver.err" &
  saver_pid=$!
  # The hosts start once the tool has saved once, so that it saves while they run.
  tries=0
  until [ -s "$work/saver.out" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "$name: the saving tool never saved"; sed 's/^/  /' "$work/saver.err"; exit 1; }
    sleep 0.1
  done
  kit_open_gate
  host_pids= total=0
  while [ "$#" -ge 2 ]; do
    kind=$1 count=$2
    shift 2
    command=$(host_command "$kind")
    i=0
    while [ "$i" -lt "$count" ]; do
      total=$((total + 1)) i=$((i + 1))
      echo "$kind" >"$work/kind.$total"
      # shellcheck disable=SC2086
      (cd "$project/$kit_run" && kit_started "$work/err.$total" $command wait-stdin $commands) \
        <"$work/gate" >"$work/out.$total" 2>"$work/err.$total" 8>&- 9>&- &
      host_pids="$host_pids $!"
    done
  done
  kit_start_together "$total"
  for host_pid in $host_pids; do wait "$host_pid" || true; done
  touch "$work/stop"
  wait "$saver_pid" || { echo "$name: the saving tool failed:"; sed 's/^/  /' "$work/saver.err"; failed=true; }
  saver_pid=
  chmod 0755 "$project/$kit_folder"

  refused=0
  : >"$work/numbers"
  i=1
  while [ "$i" -le "$total" ]; do
    kind=$(cat "$work/kind.$i")
    kit_loads_in "$work/out.$i" "$(host_directory "$kind" "$project")" >"$work/loads"
    kit_judge_loads "$name: $kind host $i" "$loads" "$work/err.$i"
    refused=$((refused + reports))
    i=$((i + 1))
  done
  printed_loads=$(wc -l <"$work/numbers")
  saves=$(wc -l <"$work/saver.out")
  cat "$work/saver.out" >>"$work/numbers"
  if grep -q . "$work/saver.err"; then
    echo "$name: the saving tool says:"
    sed 's/^/  /' "$work/saver.err"
    failed=true
  fi
  kit_judge_count "$start" "$name: $printed_loads of $((total * loads)) loads ($refused refused) and $saves saves"
}

if [ "$platform" = windows ]; then
  run_case "Wine hosts" 10 wine 16
  native_layout=
  if [ -n "$native" ] && [ -x "$native/tavrel_host" ] && [ -e "$native/libtavrel_helper.so.1" ]; then
    mkdir "$work/native"
    native_layout=$(cd "$work/native" && "$native/tavrel_host" --make-project-tree 2>&1) || true
  fi
  if [ -z "$native_layout" ]; then
    echo "native and Wine hosts: not run, no native build at ${native:-<none given>}"
  elif [ "$native_layout" != "$(printf '%s\n%s' "$kit_run" "$kit_file")" ]; then
    echo "native and Wine hosts: not run, the native build lays out its trees otherwise (built with another build path)"
  else
    run_case "native and Wine hosts" 10 native 8 wine 8
  fi
else
  run_case "native hosts with the folder's lock" 100 native 16
  if [ "$(id -u)" = 0 ] && id -u nobody >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1; then
    uid=$(id -u nobody) gid=$(id -g nobody)
    # Binaries the user may read, whatever the build folder's modes.
    mkdir "$work/bin"
    cp "$host" "$work/bin/"
    cp -L "$build/libtavrel_helper.so.1" "$work/bin/"
    chmod 755 "$work/bin" "$work/bin/tavrel_host"
    chmod 644 "$work/bin/libtavrel_helper.so.1"
    run_case "hosts of another user in a 0733 folder (the byte lock alone)" 100 user 16
  else
    echo "hosts in a 0733 folder: not run, as that needs root, the user nobody and setpriv"
  fi
fi
if $failed; then exit 1; fi
echo "ok: no load lost and no number twice while the file was replaced by rename"
