#!/bin/sh
# A file system that stalls while a host waits for the build file's lock: another process
# holds the lock, and one of the waiting host's lock calls does not come back for 3 s, past
# the load's bound (2 s). The load is refused with one report that names the wait it really
# had, not the bound, and says that the file system itself stalled; nothing is read or
# written, and the file holds what it held byte for byte.
#
#   stalled_wait.sh BUILD_FOLDER
#
# The holder is python3 with fcntl.lockf on the lock's low byte; strace holds the host's
# second lock call on the file (fcntl, fcntl64 on 32-bit systems) 3 s before it returns.
# Exits 77 when strace is missing or may not trace, or there is no python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fault_kit.sh"
kit_arguments 1 "$@"
build=$1 platform=posix
kit_need_strace "hold a lock call of the host"
command -v python3 >/dev/null 2>&1 || kit_skip "no python3 to hold the build file's lock"
kit_start
kit_clean_up_more() {
  if [ -n "${holder_pid:-}" ]; then kill "$holder_pid" 2>/dev/null || true; fi
}

start=41
stall_us=3000000
project=$work/project
kit_project "$project" "$start\$"
cp "$project/$kit_file" "$work/before"
path=$(cd "$project/$kit_folder" && pwd -P)/$(basename "$kit_file")

mkfifo "$work/holding"
python3 -c '
import fcntl, os, sys
descriptor = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(descriptor, fcntl.LOCK_EX, 1, int(sys.argv[2]))
print("held", flush=True)
sys.stdin.read()' "$path" "$locked_byte_offset" <"$work/holding" >"$work/holder.out" 8>&- &
holder_pid=$!
exec 8>"$work/holding"
kit_await "$work/holder.out" held "the holder never took the lock" 15

status=0
(cd "$project/$kit_run" && exec strace -f -qq -o "$work/trace" -P "$path" \
  -e "inject=fcntl,fcntl64:delay_exit=$stall_us:when=2" "$host" load 8>&- 9>&-) \
  >"$work/out" 2>"$work/err.raw" </dev/null || status=$?
exec 8>&-
wait "$holder_pid" || true
holder_pid=

kit_normalize_err "$work/err.raw" >"$work/err"
failed=false
reports=$(kit_reports "$work/err.raw")
waited=$(sed -n "s/^  waited \\([0-9]*\\) ms (the bound is $load_lock_bound_ms ms: the file system itself stalled) for the lock of .*; nothing was read or written\$/\\1/p" "$work/err")
if [ "$reports" != 1 ] || [ -z "$waited" ] || [ "$waited" -lt $((stall_us / 1000)) ]; then
  echo "the load beside a stalled lock call made $reports reports, and none names a wait of at least $((stall_us / 1000)) ms and the stall:"
  sed 's/^/  err: /' "$work/err"
  failed=true
fi
[ ! -s "$work/out" ] || { echo "the refused load printed:"; sed 's/^/  out: /' "$work/out"; failed=true; }
cmp -s "$work/before" "$project/$kit_file" || { echo "the file changed: $(kit_shown "$project/$kit_file")"; failed=true; }
[ "$status" = 1 ] || { echo "the host ended with $status, not 1 after the report"; failed=true; }
if $failed; then exit 1; fi
echo "ok: a load whose lock call stalled ${stall_us%000000} s past its bound reported a wait of $waited ms and the stall, and left the file as it was"
