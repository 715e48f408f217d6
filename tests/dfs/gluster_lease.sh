#!/bin/sh
# A machine that loses its lock on GlusterFS while one of its hosts sits inside its turn, as
# a stalled or suspended machine does: the server gives the lock to the other machine, which
# hands out numbers, and when the cut machine comes back its client reopens the host's file
# without the lock. The host that wakes must then write nothing: it reports that the lock may
# have been lost and gives NaN, no number is handed out twice, and the file ends at the other
# machine's last number.
#
#   gluster_lease.sh NATIVE_BUILD_FOLDER
#
# A replica 3 volume (three bricks of one glusterd) at the default lock options, mounted by
# two machines, A and B, each a network namespace of its own joined to the server's by a veth
# of its own. From 700: host P on A loads, then host Q on B; P's next_build_number is held
# by strace right after its read; A's link goes down until the server has dropped A's
# connections (its TCP user timeout, lowered to 10 s with a keepalive from 2 s idle, so that
# the test takes half a minute, not two); Q then calls next_build_number twice; A's link comes
# back, and once A's client has reconnected to all three bricks, P goes on. Needs what
# gluster_kit.sh needs and strace; exits 77 without them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../faults/fault_kit.sh"
. "$here/gluster_kit.sh"
kit_arguments 1 "$@"
build=$(cd "$1" && pwd) platform=posix
dfs_need strace
kit_need_strace "hold a host inside its turn"
kit_start

start=700
# How long the test waits for each step over the network, in tenths of a second.
patience=600
holder_pid="" other_pid="" strace_pid=""
dfs_clean_up_more() {
  for pid in $strace_pid $holder_pid $other_pid; do stop_process "$pid"; done
}

dfs_start_server
dfs_cli volume create "$dfs_volume" replica 3 "$dfs_address:$work/brick.1" \
  "$dfs_address:$work/brick.2" "$dfs_address:$work/brick.3" force
dfs_cli volume set "$dfs_volume" performance.quick-read off
dfs_cli volume set "$dfs_volume" performance.stat-prefetch off
# The server gives a client's locks away once it drops the client's connection, which the
# TCP user timeout ends (42 s by default) after keepalive probes from 20 s idle go unanswered.
dfs_cli volume set "$dfs_volume" server.tcp-user-timeout 10
dfs_cli volume set "$dfs_volume" server.keepalive-time 2
dfs_cli volume start "$dfs_volume"
dfs_machine a 10
dfs_machine b 20
dfs_mount "$work/a" a
dfs_mount "$work/b" b

kit_project "$work/a/project" "$start\$"
if [ "$(cat "$work/b/project/$kit_file" 2>/dev/null)" != "$start\$" ]; then
  echo "machine B does not show machine A's project"
  exit 1
fi

# connections_from ADDRESS: how many bricks hold a connection from ADDRESS.
connections_from() {
  dfs_cli volume status "$dfs_volume" clients
  grep -c "^$1:" "$work/cli.out" || true
}

# await WHAT CONDITION...: waits until CONDITION holds, at most the patience.
await() {
  what=$1
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt "$patience" ] || { echo "$what: not within $((patience / 10)) s"; exit 1; }
    sleep 0.1
  done
}
waits() { grep -q '^host: waiting' "$1" 2>/dev/null; }
dropped() { [ "$(connections_from 192.0.2.10)" = 0 ]; }
# A client that reconnects reopens the files open on the connection, and only then says, once
# for each brick, that the brick is up.
reopened() { grep -c 'notifying CHILD_UP' "$dfs_state/log/a.log" || true; }
all_reopened() { [ "$(reopened)" -ge $((reopened_before + 3)) ]; }

# start_host NAME MACHINE COMMAND...: a host on MACHINE's mount that loads, then waits for
# its gate (the fifo $work/gate.NAME, opened here on descriptor 8 or 9) before COMMAND.
start_host() {
  name=$1 machine=$2
  shift 2
  mkfifo "$work/gate.$name"
  (cd "$work/$machine/project/$kit_run" && exec "$build/tavrel_host" load wait-stdin "$@") \
    <"$work/gate.$name" >"$work/out.$name" 2>"$work/err.$name" 8>&- 9>&- &
}
start_host p a next
holder_pid=$!
exec 8<>"$work/gate.p"
await "host P never loaded" waits "$work/err.p"
start_host q b next next
other_pid=$!
exec 9<>"$work/gate.q"
await "host Q never loaded" waits "$work/err.q"

# P's first read of the build file after strace attaches is its next's read, under the lock.
path=$(cd "$work/a/project/$kit_folder" && pwd -P)/$(basename "$kit_file")
strace -f -o "$work/trace" -P "$path" -e inject=pread64:delay_exit=300s:when=1 \
  -p "$holder_pid" 2>"$work/strace.err" 8>&- 9>&- &
strace_pid=$!
attached_or_gone() { grep -q attached "$work/strace.err" || ended "$strace_pid"; }
await "strace never attached to host P" attached_or_gone
grep -q attached "$work/strace.err" ||
  kit_skip "strace may not attach to a running host here: $(head -n 1 "$work/strace.err")"
exec 8>&-
kit_await_read "$work/trace" "host P"
held=$(date +%s)

reopened_before=$(reopened)
dfs_disconnect a
await "the server never dropped machine A" dropped
dropped_after=$(($(date +%s) - held))
exec 9>&-
status_q=0
wait "$other_pid" || status_q=$?
other_pid=""
dfs_connect a
await "machine A's client never reopened its files on all three bricks" all_reopened
stop_process "$strace_pid"
strace_pid=""
resumed=$(date +%s)
status_p=0
wait "$holder_pid" || status_p=$?
holder_pid=""

failed=false
directory=$(kit_directory_text "$work/a/project")
directory_b=$(kit_directory_text "$work/b/project")
# next_numbers ERR: what the host's nexts gave, one a line.
next_numbers() { sed -n 's/^host: next //p' "$1"; }
last=$((start + 4))
echo "P held its turn for $((resumed - held)) s; the server dropped machine A after $dropped_after s; Q's nexts gave $(next_numbers "$work/err.q" | tr '\n' ' ')and P's $(next_numbers "$work/err.p")"

for side in p q; do
  head -n 6 "$work/out.$side" >"$work/load.$side"
done
from_p=$(kit_six_lines "$work/load.p" "$directory")
from_q=$(kit_six_lines "$work/load.q" "$directory_b")
if [ "$from_p $from_q" != "$start $((start + 1))" ]; then
  echo "the loads of P and Q did not hand out $start and $((start + 1)), one after the other: ${from_p:-none} and ${from_q:-none}"
  failed=true
fi
{
  echo "$from_p"
  echo "$from_q"
  next_numbers "$work/err.q"
  next_numbers "$work/err.p"
} | grep -x '[0-9][0-9]*' >"$work/numbers" || true
if [ "$status_q" != 0 ] || [ "$(kit_reports "$work/err.q")" != 0 ] ||
    [ "$(next_numbers "$work/err.q" | tr '\n' ' ')" != "$((start + 3)) $last " ]; then
  echo "host Q on machine B, which took the lock that the server gave away, ended with $status_q:"
  sed 's/^/  err: /' "$work/err.q"
  failed=true
fi
if [ "$status_p" != 1 ] || [ "$(kit_reports "$work/err.p")" != 1 ] ||
    ! grep -q 'may have been lost' "$work/err.p" || ! grep -q 'nothing was written' "$work/err.p" ||
    [ "$(next_numbers "$work/err.p")" != nan ]; then
  echo "host P, which woke after its lock was given away, ended with $status_p, and not with one report that the lock may have been lost and nothing was written, and NaN:"
  sed 's/^/  err: /' "$work/err.p"
  failed=true
fi
twice=$(sort -n "$work/numbers" | uniq -d | tr '\n' ' ')
if [ -n "$twice" ]; then
  echo "numbers handed out twice: $twice"
  failed=true
fi
for brick in 1 2 3; do
  kit_expect_content "$work/brick.$brick/project/$kit_file" "$last\$" "brick $brick holds, not Q's last number $last, but"
done
if $failed; then exit 1; fi
echo "ok: host P reported and wrote nothing, no number twice, and the file ends at $last"
