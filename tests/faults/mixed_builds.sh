#!/bin/sh
# Hosts of two builds of the library in one project, all started together: the lock on the
# build file's bytes is the only exclusion that they share. Every load prints its six lines,
# no number is handed out twice, none goes back, and the file ends exactly as many higher as
# there were loads. A Wine host's folder lock is a named mutex that no native host sees. The
# configurations:
#
#   together  16 hosts of each build, one load each, the POSIX hosts as the script runs.
#   unlisted  4 hosts of each build, 40 loads each; the POSIX hosts run as the user nobody in
#             a folder that they may enter but not list (mode 0711), so that the folder's lock
#             is refused between two POSIX builds. Meant for builds of two architectures that
#             the machine runs itself: a 32-bit build whose file offsets are 32 bits locks byte
#             0 where the others lock the byte of 1.1's hosts: it then raises the number beside
#             a holder of that byte alone (a 1.x host of another machine), which is checked
#             first.
#
#   mixed_builds.sh together|unlisted BUILD_FOLDER OTHER_BUILD_FOLDER [HOSTS_EACH [LOADS]]
#
# BUILD_FOLDER is a POSIX build (native, or i386 say); OTHER_BUILD_FOLDER another POSIX build
# (x86-64) or a Windows build, whose hosts run under Wine in its prefix. HOSTS_EACH and LOADS
# stand in for the configuration's. Exits 77 when the other build is not there or lays out its
# trees otherwise (built with another build path), or when the hosts are to run as nobody and
# the script is not root, or there is no user nobody or no setpriv to become it.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 3 "$@"

# configuration | whom the POSIX hosts run as | the folder's mode | hosts of each build | loads
# each | first a load beside a holder of 1.1's byte alone
configurations='together|-|0755|16|1|no
unlisted|nobody|0711|4|40|yes'
row=$(printf '%s\n' "$configurations" | grep "^$1|") || { kit_usage >&2; exit 2; }
rest=${row#*|}
user=${rest%%|*} rest=${rest#*|}
mode=${rest%%|*} rest=${rest#*|}
each=${rest%%|*} rest=${rest#*|}
loads=${rest%%|*}
check_holder=${rest#*|}
each=${4:-$each} loads=${5:-$loads}

build=$(cd "$2" && pwd) other=$(cd "$3" && pwd) platform=posix
if [ -x "$other/tavrel_host.exe" ] && [ -x "$other/wine-run" ]; then
  other_platform=windows
elif [ -x "$other/tavrel_host" ] && [ -e "$other/libtavrel_helper.so.1" ]; then
  other_platform=posix
else
  kit_skip "no build at $other (build it first, or set TAVREL_NATIVE_BUILD)"
fi
as_user=
if [ "$user" != - ]; then
  [ "$(id -u)" = 0 ] || kit_skip "not root: the hosts run as $user, whom root alone can become"
  id -u "$user" >/dev/null 2>&1 || kit_skip "no user $user to run the hosts as"
  command -v setpriv >/dev/null 2>&1 || kit_skip "no setpriv to become $user"
  uid=$(id -u "$user") gid=$(id -g "$user")
  as_user="setpriv --reuid=$uid --regid=$gid --clear-groups --"
fi
kit_start
if [ "$other_platform" = windows ]; then
  kit_clean_up_more() { kit_release_wineserver; }
  # One wineserver for every Wine host from the start, so that none waits for it to come up.
  saved_build=$build saved_host=$host
  build=$other host=$other/tavrel_host.exe
  kit_keep_wineserver
  build=$saved_build host=$saved_host
fi

# Binaries that the hosts' user may read, whatever the build folders' modes.
copy_build() {  # FROM TO
  mkdir "$2"
  cp "$1/tavrel_host" "$2/"
  cp -L "$1/libtavrel_helper.so.1" "$2/"
  chmod 755 "$2" "$2/tavrel_host"
  chmod 644 "$2/libtavrel_helper.so.1"
}
copy_build "$build" "$work/first"
[ "$other_platform" = windows ] || copy_build "$other" "$work/second"

project=$work/project
start=1000
kit_project "$project" "$start\$"
directory=$(kit_directory_text "$project")
if [ "$other_platform" = windows ]; then
  other_layout=$(cd "$work" && "$other/wine-run" "$other/tavrel_host.exe" --make-project-tree </dev/null 2>&1 | tr -d '\r') || true
  other_directory="Z:$(printf '%s' "$directory" | tr / '\\')"
else
  other_layout=$(cd "$work" && "$work/second/tavrel_host" --make-project-tree </dev/null 2>&1) || true
  other_directory=$directory
fi
[ "$other_layout" = "$(printf '%s\n%s' "$kit_run" "$kit_file")" ] ||
  kit_skip "the build at $other lays out its trees otherwise (built with another build path): $(printf '%s' "$other_layout" | head -n 1)"

if [ "$check_holder" = yes ]; then
  # A 1.x host of another machine may hold 1.1's byte alone: while one does, a load of the
  # first build waits for it, within its bound, and then reports, the file untouched. A build
  # whose offsets are 32 bits would lock byte 0 instead and raise the number.
  python3 - "$project/$kit_file" "$work/held" "$old_locked_byte_offset" <<'HOLDER' &
import fcntl, os, sys, time
descriptor = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, int(sys.argv[3]), os.SEEK_SET)
open(sys.argv[2], "w").close()
time.sleep(3)
HOLDER
  holder=$!
  tries=0
  until [ -e "$work/held" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "the holder of the byte at $old_locked_byte_offset never held it"; exit 1; }
    sleep 0.05
  done
  status=0
  (cd "$project/$kit_run" && exec "$work/first/tavrel_host" load) >"$work/held.out" 2>"$work/held.err" </dev/null 8>&- || status=$?
  wait "$holder"
  if [ "$(kit_number_in "$project/$kit_file")" != "$start" ] || [ "$(kit_reports "$work/held.err")" = 0 ]; then
    echo "a load of $build beside a holder of the byte at $old_locked_byte_offset alone did not wait and report (status $status): the file reads $(kit_shown "$project/$kit_file")"
    sed 's/^/  err: /' "$work/held.err"
    exit 1
  fi
  echo "a load of $build beside a holder of the byte at $old_locked_byte_offset alone waited for it and reported; the file reads $start"
fi

[ -z "$as_user" ] || chown "$uid:$gid" "$project/$kit_file"
chmod "$mode" "$project/$kit_folder"

commands=$(printf 'load %.0s' $(seq "$loads"))
kit_open_gate
host_pids=
i=1
while [ "$i" -le $((2 * each)) ]; do
  if [ "$i" -le "$each" ]; then
    set -- "$work/first/tavrel_host"
  elif [ "$other_platform" = windows ]; then
    set -- "$other/wine-run" "$other/tavrel_host.exe"
  else
    set -- "$work/second/tavrel_host"
  fi
  # Wine hosts run as the script does: Wine refuses a prefix that another user owns.
  # shellcheck disable=SC2086
  [ "$1" = "$other/wine-run" ] || set -- $as_user "$@"
  # shellcheck disable=SC2086
  (cd "$project/$kit_run" && kit_started "$work/err.$i" "$@" wait-stdin $commands) <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  host_pids="$host_pids $!"
  i=$((i + 1))
done
kit_start_together $((2 * each))
# The hosts alone: the host that keeps wineserver up waits until the end.
for host_pid in $host_pids; do wait "$host_pid" || true; done

failed=false
: >"$work/numbers"
i=1
while [ "$i" -le $((2 * each)) ]; do
  if [ "$i" -le "$each" ]; then
    name="host $i of $build" host_directory=$directory
  else
    name="host $((i - each)) of $other" host_directory=$other_directory
  fi
  kit_loads_in "$work/out.$i" "$host_directory" >"$work/loads"
  kit_judge_loads "$name" "$loads" "$work/err.$i"
  [ "$reports" = 0 ] || { echo "$name reported"; failed=true; }
  i=$((i + 1))
done
chmod 0755 "$project/$kit_folder"
if [ "$mode" = 0755 ]; then
  refused="the folder listed"
elif [ "$other_platform" = windows ]; then
  refused="the first build's folder lock refused, the Wine hosts' a mutex of their own"
else
  refused="the folder's lock refused"
fi
kit_judge_count "$start" "$((2 * each)) hosts of two builds, $loads loads each, $refused"
if $failed; then exit 1; fi
echo "ok: every load printed its six lines, no number twice, the file ends exactly $((2 * each * loads)) higher"
