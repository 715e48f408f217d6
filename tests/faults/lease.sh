#!/bin/sh
# A host held between its read of the build file and its write for longer than the lock's
# lease (5 s: lease_ms), as a host that a debugger, a swapped-out page or a suspended machine stops: a
# lock manager may have given its lock to another meanwhile. The held call gives up before
# writing, with one report that says "the lock may have been lost" and "nothing was written";
# a next then gives NaN. Another host that waited for the lock meanwhile raises the number as
# usual, so that the file ends one higher than the held call found it and no number is
# handed out twice; with no other host, the file holds what it held byte for byte.
#
#   lease.sh BUILD_FOLDER posix|windows
#
# strace holds the host a second past the lease at the end of the first read of its last
# command (its reads of the build file counted in a run of the commands before it). Exits 77 when strace is
# missing or may not trace.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
kit_need_strace "hold a host between its read and its write"
kit_start
kit_clean_up_more() {
  if [ -n "${other_pid:-}" ]; then kill "$other_pid" 2>/dev/null || true; fi
  if [ -n "${held_pid:-}" ]; then kill "$held_pid" 2>/dev/null || true; fi
  kit_release_wineserver
}
# A wineserver that a held host started would be traced, and held with it.
if [ "$platform" = windows ]; then kit_keep_wineserver; fi

# the held host's commands | the other host's ("-" for none), which waits between its load
# and the rest until the held host is held | the number the file ends at, from 1000$. Each
# load raises the number by one before the held call reads it.
rows='load next|load wait-stdin next|1003
load|-|1000'
start=1000
# A second past the lease.
hold_us=$(((lease_ms + 1000) * 1000))

# reads_in TRACE: how many reads of the build file TRACE shows.
reads_in() { grep -c '^[0-9]* *pread64(' "$1" || true; }

failed=false
row_number=0
old_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$old_ifs
  held_commands=${row%%|*} rest=${row#*|}
  other_commands=${rest%%|*}
  end=${rest#*|}
  row_number=$((row_number + 1))
  last=${held_commands##* }
  before=${held_commands% "$last"}
  [ "$before" != "$held_commands" ] || before=
  name="$held_commands held $((hold_us / 1000000)) s at the read of its $last"
  [ "$other_commands" = - ] || name="$name, beside $other_commands"

  set -- "$host"
  if [ "$platform" = windows ]; then set -- "$build/wine-run" "$@"; fi
  # The reads that the commands before the last make, in a project of their own.
  reads=0
  if [ -n "$before" ]; then
    kit_project "$work/reference.$row_number" "$start\$"
    path=$(cd "$work/reference.$row_number/$kit_folder" && pwd -P)/$(basename "$kit_file")
    # shellcheck disable=SC2086 # the commands are words
    (cd "$work/reference.$row_number/$kit_run" && exec strace -f -qq -o "$work/reference.trace" -P "$path" \
      "$@" $before 8>&- 9>&-) >/dev/null 2>&1 </dev/null || true
    reads=$(reads_in "$work/reference.trace")
  fi
  held_read=$((reads + 1))

  project=$work/project.$row_number
  kit_project "$project" "$start\$"
  path=$(cd "$project/$kit_folder" && pwd -P)/$(basename "$kit_file")
  other_pid= other_status=0
  rm -f "$work/gate" "$work/err.1"
  if [ "$other_commands" != - ]; then
    kit_open_gate
    # shellcheck disable=SC2086
    (cd "$project/$kit_run" && kit_host $other_commands) <"$work/gate" >"$work/out.other" 2>"$work/err.1" 8>&- &
    other_pid=$!
    kit_await "$work/err.1" '^host: waiting' "$name: the other host never came to its wait"
  fi

  rm -f "$work/trace"
  # shellcheck disable=SC2086
  (cd "$project/$kit_run" && exec strace -f -qq -o "$work/trace" -P "$path" \
    -e "inject=pread64:delay_exit=$hold_us:when=$held_read" "$@" $held_commands 8>&- 9>&-) \
    >"$work/out.held" 2>"$work/err.held" </dev/null &
  held_pid=$!
  # strace shows the held read, marked DELAYED, as its hold begins.
  tries=0
  until [ "$(grep '^[0-9]* *pread64(' "$work/trace" 2>/dev/null | sed -n "${held_read}p" | grep -c DELAYED)" = 1 ]; do
    tries=$((tries + 1))
    if [ "$tries" -ge 600 ] || ! kill -0 "$held_pid" 2>/dev/null; then
      echo "$name: the host never came to its read number $held_read"
      exit 1
    fi
    sleep 0.05
  done
  if [ -n "$other_pid" ]; then
    exec 8>&-
    wait "$other_pid" || other_status=$?
    other_pid=
  fi
  held_status=0
  wait "$held_pid" || held_status=$?
  held_pid=

  problems=""
  kit_normalize_err "$work/err.held" >"$work/err"
  [ "$held_status" = 1 ] || problems="$problems; the held host ended with $held_status, not 1 after the report"
  reports=$(kit_reports "$work/err.held")
  [ "$reports" = 1 ] || problems="$problems; the held host made $reports reports, not 1"
  grep -qF "the lock may have been lost" "$work/err" ||
    problems="$problems; its report does not say \"the lock may have been lost\""
  grep -qF "nothing was written" "$work/err" || problems="$problems; its report does not say \"nothing was written\""
  if [ "$last" = next ]; then
    got=$(sed -n 's/\r$//;s/^host: next //p' "$work/err")
    [ "$got" = nan ] || problems="$problems; its next gave ${got:-nothing}, not NaN"
  fi
  if [ "$other_commands" != - ]; then
    [ "$other_status" = 0 ] || problems="$problems; the other host ended with $other_status"
    [ "$(kit_reports "$work/err.1")" = 0 ] || problems="$problems; the other host reported"
    case $other_commands in
      *next)
        got=$(sed -n 's/\r$//;s/^host: next //p' "$work/err.1")
        [ "$got" = "$end" ] || problems="$problems; the other host's next gave ${got:-nothing}, not $end" ;;
    esac
    [ "$(kit_number_in "$project/$kit_file")" = "$end" ] ||
      problems="$problems; the file reads as $(kit_number_in "$project/$kit_file"), not $end"
  else
    [ "$(cat "$project/$kit_file")" = "$end\$" ] ||
      problems="$problems; the file holds $(kit_shown "$project/$kit_file"), not $end\$"
  fi

  set -- "held out" "$work/out.held" "held err" "$work/err"
  if [ "$other_commands" != - ]; then
    kit_normalize_err "$work/err.1" >"$work/err.other"
    set -- "$@" "other out" "$work/out.other" "other err" "$work/err.other"
  fi
  if kit_say_problems "$name" "$@"; then
    echo "$name: the held call reported and wrote nothing; the file ends at $end"
  fi
  IFS='
'
done
IFS=$old_ifs

if $failed; then exit 1; fi
echo "ok: a call held past its lease wrote nothing and said so, and no number was handed out twice"
