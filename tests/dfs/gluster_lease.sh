#!/bin/sh
# A machine that loses its lock on GlusterFS while one of its hosts sits inside its turn, as
# a stalled or suspended machine does: the server gives the lock to the other machine, and
# when the cut machine comes back its client reopens the host's file without the lock. The
# host that wakes must then write nothing: it reports that the lock may have been lost and
# that nothing was written, and gives NaN; no number is handed out twice, and the file ends
# as the other machine left it.
#
#   gluster_lease.sh NATIVE_BUILD_FOLDER
#
# A replica 3 volume (three bricks of one glusterd) at the default lock options, mounted by
# two machines, A and B, each a network namespace of its own joined to the server's by a veth
# of its own. In each row's project, from 700: host P on A loads, then host Q on B; P's
# next_build_number is held by strace right after its read; A's link goes down until the
# server has dropped A's connections; Q then makes its calls; A's link comes back, and once
# A's client has reconnected to all three bricks, P goes on, some 14 s after its read.
#   changed     Q's two nexts hand out 703 and 704: P finds the file changed under it
#   unchanged   Q only reads: the file is as P read it, but P's lock is far past its lease
# The server's TCP user timeout, which ends a silent client's connection and so gives its
# locks away, is lowered from 42 s to 10 s, with keepalive probes from 2 s idle instead of
# 20 s, so that a row takes 15 s. Needs what gluster_kit.sh needs and strace; exits 77
# without them.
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
dfs_cli volume set "$dfs_volume" server.tcp-user-timeout 10
dfs_cli volume set "$dfs_volume" server.keepalive-time 2
dfs_cli volume start "$dfs_volume"
dfs_machine a 10
dfs_machine b 20
dfs_mount "$work/a" a
dfs_mount "$work/b" b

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
dropped() {
  dfs_cli volume status "$dfs_volume" clients
  ! grep -q '^192\.0\.2\.10:' "$work/cli.out"
}
# A client that reconnects reopens the files open on the connection, and only then says, once
# for each brick, that the brick is up.
reopened() { grep -c 'notifying CHILD_UP' "$dfs_state/log/a.log" || true; }
all_reopened() { [ "$(reopened)" -ge $((reopened_before + 3)) ]; }
attached_or_gone() { grep -q attached "$work/strace.err" || ended "$strace_pid"; }
# What the host's nexts and gets gave, as "next 703 next 704 ".
calls_of() { sed -n 's/^host: \(next\|get\) /\1 /p' "$1" | tr '\n' ' '; }

# start_host NAME PROJECT COMMAND...: a host in PROJECT that loads, then waits for its gate
# (the fifo $work/gate.NAME, opened here on descriptor 8 or 9) before COMMAND.
start_host() {
  name=$1 project=$2
  shift 2
  rm -f "$work/gate.$name"
  mkfifo "$work/gate.$name"
  (cd "$project/$kit_run" && exec "$build/tavrel_host" load wait-stdin "$@") \
    <"$work/gate.$name" >"$work/out.$name" 2>"$work/err.$name" 8>&- 9>&- &
}

# run_row NAME "Q'S CALLS" "WHAT THEY GIVE" END: the row, judged.
run_row() {
  row=$1 calls=$2 given=$3 end=$4
  on_a=$work/a/$row on_b=$work/b/$row
  kit_project "$on_a" "$start\$"
  if [ "$(cat "$on_b/$kit_file" 2>/dev/null)" != "$start\$" ]; then
    echo "$row: machine B does not show machine A's project"
    exit 1
  fi
  start_host p "$on_a" next
  holder_pid=$!
  exec 8<>"$work/gate.p"
  await "$row: host P never loaded" waits "$work/err.p"
  # shellcheck disable=SC2086
  start_host q "$on_b" $calls
  other_pid=$!
  exec 9<>"$work/gate.q"
  await "$row: host Q never loaded" waits "$work/err.q"

  # P's first read of the build file once strace is attached is its next's, under the lock.
  path=$(cd "$on_a/$kit_folder" && pwd -P)/$(basename "$kit_file")
  rm -f "$work/trace"
  strace -f -o "$work/trace" -P "$path" -e inject=pread64:delay_exit=300s:when=1 \
    -p "$holder_pid" 2>"$work/strace.err" 8>&- 9>&- &
  strace_pid=$!
  await "$row: strace never attached to host P" attached_or_gone
  grep -q attached "$work/strace.err" ||
    kit_skip "strace may not attach to a running host here: $(head -n 1 "$work/strace.err")"
  exec 8>&-
  kit_await_read "$work/trace" "$row: host P"
  held=$(date +%s)

  reopened_before=$(reopened)
  dfs_disconnect a
  await "$row: the server never dropped machine A" dropped
  dropped_after=$(($(date +%s) - held))
  exec 9>&-
  status_q=0
  wait "$other_pid" || status_q=$?
  other_pid=""
  dfs_connect a
  await "$row: machine A's client never reopened its files on all three bricks" all_reopened
  stop_process "$strace_pid"
  strace_pid=""
  resumed=$(date +%s)
  status_p=0
  wait "$holder_pid" || status_p=$?
  holder_pid=""

  failed=false
  head -n 6 "$work/out.p" >"$work/load.p"
  head -n 6 "$work/out.q" >"$work/load.q"
  from_p=$(kit_six_lines "$work/load.p" "$(kit_directory_text "$on_a")")
  from_q=$(kit_six_lines "$work/load.q" "$(kit_directory_text "$on_b")")
  echo "$row: P held its turn for $((resumed - held)) s, the server dropped machine A after $dropped_after s; Q gave $(calls_of "$work/err.q")and P $(calls_of "$work/err.p")"
  if [ "$from_p $from_q" != "$start $((start + 1))" ]; then
    echo "$row: the loads of P and Q did not hand out $start and $((start + 1)), one after the other: ${from_p:-none} and ${from_q:-none}"
    failed=true
  fi
  if [ "$status_q" != 0 ] || [ "$(kit_reports "$work/err.q")" != 0 ] || [ "$(calls_of "$work/err.q")" != "$given " ]; then
    echo "$row: host Q on machine B, which took the lock that the server gave away, ended with $status_q, not with $given:"
    sed 's/^/  err: /' "$work/err.q"
    failed=true
  fi
  if [ "$status_p" != 1 ] || [ "$(kit_reports "$work/err.p")" != 1 ] ||
      ! grep -q 'may have been lost' "$work/err.p" || ! grep -q 'nothing was written' "$work/err.p" ||
      [ "$(calls_of "$work/err.p")" != "next nan " ]; then
    echo "$row: host P, which woke after its lock was given away, ended with $status_p, and not with one report that the lock may have been lost and nothing was written, and NaN:"
    sed 's/^/  err: /' "$work/err.p"
    failed=true
  fi
  {
    echo "$from_p"
    echo "$from_q"
    sed -n 's/^host: next \([0-9][0-9]*\)$/\1/p' "$work/err.q" "$work/err.p"
  } | grep -x '[0-9][0-9]*' >"$work/numbers" || true
  twice=$(sort -n "$work/numbers" | uniq -d | tr '\n' ' ')
  if [ -n "$twice" ]; then
    echo "$row: numbers handed out twice: $twice"
    failed=true
  fi
  for brick in 1 2 3; do
    kit_expect_content "$work/brick.$brick/$row/$kit_file" "$end\$" "$row: brick $brick holds, not $end\$ as Q left it, but"
  done
  if $failed; then
    any_failed=true
  else
    echo "ok: $row: host P reported and wrote nothing, no number twice, and the file ends at $end"
  fi
}

any_failed=false
# row        Q's calls    what they give          the file ends
run_row changed   "next next" "next 703 next 704" 704
run_row unchanged "get"       "get 702"           702
if $any_failed; then exit 1; fi
