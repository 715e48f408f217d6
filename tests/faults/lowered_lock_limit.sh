#!/bin/sh
# One Wine load on a file system that refuses a lock at the byte of 1.1's hosts with EINVAL,
# after which wineserver keeps every lock past what 32-bit offsets reach to itself; then 4 native and 16 Wine hosts load
# again and again in an ordinary project, under that same wineserver. Every load prints its
# six lines, no number is handed out twice, none is lower than one before it in its host, and
# the file ends exactly as many higher as there were loads.
#
#   lowered_lock_limit.sh NATIVE_BUILD_FOLDER WINDOWS_BUILD_FOLDER [NATIVE_LOADS WINE_LOADS]
#
# The file system is small_offsets_fs.py, a FUSE file system whose locks stop where 32-bit
# offsets do, as those of NFS version 2 do. The Wine hosts run in a copy of the build's Wine prefix with a
# wineserver of its own, which ends with the test, so that the lowered limit reaches no other
# test. Exits 77 when there is no native build, no FUSE (root, /dev/fuse, fusermount and
# Debian's python3-fusepy) or no wineserver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fault_kit.sh"
kit_arguments 2 "$@"
native=$1 build=$2 platform=windows
native_loads=${3:-1500} wine_loads=${4:-10}
if [ ! -x "$native/tavrel_host" ] || [ ! -e "$native/libtavrel_helper.so.1" ]; then
  kit_skip "no native build at $native (build it first, or set TAVREL_NATIVE_BUILD)"
fi
kit_need_fuse
command -v wineserver >/dev/null 2>&1 || kit_skip "no wineserver"
[ -d "$build/wineprefix" ] || { echo "no Wine prefix in $build (the wine_prefix fixture makes it)"; exit 1; }

kit_start
prefix=$work/wineprefix
fs_pid=
kit_clean_up_more() {
  if [ -d "$prefix" ]; then in_prefix wineserver -k >/dev/null 2>&1 || true; fi
  kit_unmount_fuse "$work/small"
}
in_prefix() { env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$@"; }
cp -a "$build/wineprefix" "$prefix"
# Its server and services start here, with none of the test's streams; the server stays up
# until the test ends, so that every Wine host below meets the one whose limit was lowered.
in_prefix wineserver -p </dev/null >/dev/null 2>&1
in_prefix wine wineboot </dev/null >/dev/null 2>&1

mkdir "$work/small.folder" "$work/small"
kit_mount_fuse "$work/small" "$here/small_offsets_fs.py" "$work/small.folder" "$work/small"
refused=$("$fs_python" -c '
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
try:
    fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, int(sys.argv[2]), 1, 0))
    print("granted")
except OSError as error:
    print(os.strerror(error.errno))' "$work/small/probe" "$old_locked_byte_offset")
[ "$refused" = "Invalid argument" ] || { echo "the FUSE file system gave a lock at $old_locked_byte_offset: $refused"; exit 1; }
rm -f "$work/small/probe"

failed=false
project=$work/small/project
kit_project "$project" '7$'
status=0
(cd "$project/$kit_run" && in_prefix wine "$host" load) >"$work/out.small" 2>"$work/err.small" 8>&- 9>&- || status=$?
kit_expect_status "$status" "the Wine load on the FUSE file system"
if [ -z "$(kit_six_lines "$work/out.small" "$(kit_directory_text "$project")")" ]; then
  echo "the Wine load on the FUSE file system printed no six lines:"
  sed 's/^/  out: /' "$work/out.small"
  sed 's/^/  err: /' "$work/err.small"
  failed=true
fi

# The limit is lowered when a Wine host held inside its section has no lock at 1.1's byte on its
# build file in the system's table (the library locks that byte on every platform).
if command -v strace >/dev/null 2>&1 && strace -qq -o /dev/null true 2>/dev/null; then
  project=$work/check
  kit_project "$project" '1$'
  path=$(cd "$project/$kit_folder" && pwd -P)/$(basename "$kit_file")
  inode=$(stat -c %i "$path")
  rm -f "$work/trace"
  (cd "$project/$kit_run" && exec strace -f -qq -o "$work/trace" -P "$path" \
    -e inject=pread64,read:delay_enter=2s:when=1 env WINEPREFIX="$prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=' wine "$host" load) >/dev/null 2>&1 8>&- &
  check_pid=$!
  kit_await_read "$work/trace" "the Wine host held for the check"
  high=$(awk -v inode="$inode" -v old="$old_locked_byte_offset" '{ split($6, id, ":") } id[3] == inode && $7 "" == old' /proc/locks | wc -l)
  wait "$check_pid" || true
  if [ "$high" != 0 ]; then
    echo "wineserver still locks the byte at $old_locked_byte_offset after the load on the FUSE file system: the fault was not made"
    exit 1
  fi
  echo "after the load on the FUSE file system, wineserver keeps its locks at $old_locked_byte_offset to itself"
else
  echo "no strace to hold a Wine host in its section: the lowered limit is not confirmed"
fi

project=$work/project
start=1000
kit_project "$project" "$start\$"
native_directory=$(cd "$project/$kit_run" && pwd -P)
wine_directory=$(kit_directory_text "$project")
mkdir "$work/native"
(cd "$work/native" && "$native/tavrel_host" --make-project-tree) >"$work/native.layout" 2>&1 || true
if [ "$(cat "$work/native.layout")" != "$(printf '%s\n%s' "$kit_run" "$kit_file")" ]; then
  kit_skip "the native build at $native lays out its trees otherwise: $(head -n 1 "$work/native.layout")"
fi

kit_open_gate
host_pids=
natives=4 wines=16
total=$((natives + wines))
i=1
while [ "$i" -le "$total" ]; do
  if [ "$i" -le "$natives" ]; then
    # shellcheck disable=SC2046
    (cd "$project/$kit_run" && exec "$native/tavrel_host" wait-stdin $(printf 'load %.0s' $(seq "$native_loads"))) \
      <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  else
    # shellcheck disable=SC2046
    (cd "$project/$kit_run" && kit_started "$work/err.$i" in_prefix wine "$host" wait-stdin $(printf 'load %.0s' $(seq "$wine_loads"))) \
      <"$work/gate" >"$work/out.$i" 2>"$work/err.$i" 8>&- 9>&- &
  fi
  host_pids="$host_pids $!"
  i=$((i + 1))
done
kit_start_together "$total"
for host_pid in $host_pids; do wait "$host_pid" || true; done

: >"$work/numbers"
i=1
while [ "$i" -le "$total" ]; do
  if [ "$i" -le "$natives" ]; then
    name="native host $i" directory=$native_directory loads=$native_loads
  else
    name="Wine host $((i - natives))" directory=$wine_directory loads=$wine_loads
  fi
  kit_loads_in "$work/out.$i" "$directory" >"$work/loads"
  kit_judge_loads "$name" "$loads" "$work/err.$i"
  i=$((i + 1))
done
kit_judge_count "$start" "$natives native x $native_loads + $wines Wine x $wine_loads loads after a Wine load on a file system refusing $old_locked_byte_offset"
if $failed; then exit 1; fi
echo "ok: native and Wine hosts still exclude each other after wineserver lowered its lock limit"
