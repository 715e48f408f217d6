#!/bin/sh
# A host killed at any system call of a load leaves the build file readable, holding the
# number it held before or the raised one, never an empty or partial file.
#
#   kill_at_every_syscall.sh BUILD_FOLDER posix|windows
#
# For each start content of the table, a traced load names the positions; then one load per
# position, each killed (SIGKILL through strace's injection) on entering that call.
# Natively every call of the host process is a position; under Wine, where a host makes
# thousands, the positions run from the read of the old number to the read of the new one,
# which covers the whole write. Under an emulator (TAVREL_EMULATOR, a build for another
# architecture under qemu-user), whose own start and translation make most of a host's calls
# (692 of a load on aarch64, 1,527 on s390x, against 134 natively), the positions are those of
# the same window. Where the positions are a window, only those that two traced loads share
# count, less any futex: the runtime's own, which come and go with its threads' timing.
# Exits 77 when strace is missing.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
kit_need_strace "kill the host at its system calls"
kit_start

# start content | number before | number after
if [ "$platform" = windows ]; then
  rows='99$|99|100'
else
  rows='41$|41|42
99$|99|100
-100$|-100|-99'
fi

if [ "$platform" = windows ]; then
  kit_clean_up_more() { kit_release_wineserver; }
  kit_keep_wineserver
fi

# Each position as "call occurrence": strace counts each call per thread.
whole=1
[ "$platform" = windows ] && whole=0
[ -n "${TAVREL_EMULATOR:-}" ] && whole=0

# window_positions BEFORE AFTER < TRACE: the positions of a traced load that raised BEFORE to
# AFTER; "unended" when the window has no end.
window_positions() {
  # A read that another thread's call interrupted in the trace (the emulator's and Wine's
  # own threads) shows what it read on its "resumed" line, which counts no call of its own.
  awk -v old="$1" -v new="$2" -v whole=$whole '
    /^[0-9]+ +<\.\.\. (read|pread64) resumed>/ {
      if (whole) next
      if (!started) {
        if (index($0, "resumed>\"" old "$\"")) { started = 1; thread = $1 }
        next
      }
      if ($1 == thread && index($0, "resumed>\"" new "$\"")) { ended = 1; exit }
      next
    }
    /^[0-9]+ +[a-z_0-9]+\(/ {
      pid = $1
      call = $2
      sub(/\(.*/, "", call)
      n = ++count[pid, call]
      if (whole) { print call, n; next }
      if (!started) {
        if ($0 ~ ("^[0-9]+ +(read|pread64)\\([0-9]+, \"" old "\\$\"")) { started = 1; thread = pid }
        next
      }
      if (pid != thread) next
      if ($0 ~ ("^[0-9]+ +(read|pread64)\\([0-9]+, \"" new "\\$\"")) { ended = 1; exit }
      # The host has one thread and the library waits on no futex here: a futex in the window
      # is the emulator or Wine handing work to its own threads, and how many it makes
      # depends on when those threads run, so a kill at one may never come.
      if (call != "futex") print call, n
    }
    END { if (!whole && !ended) print "unended" }'
}

project=$work/project
kit_project "$project" ''
directory=$(kit_directory_text "$project")
failed=false
summary=""

old_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$old_ifs
  content=${row%%|*}
  rest=${row#*|}
  before=${rest%%|*}
  after=${rest#*|}
  name="start $content"

  # Natively one traced load names the positions. Where the positions are a window (Wine,
  # an emulator), two do, and only the positions both share are kept: a call the runtime
  # makes in one run and not the next is no position a kill can be sure to reach.
  references=1
  [ "$whole" = 1 ] || references=2
  reference=0
  while [ "$reference" -lt "$references" ]; do
    reference=$((reference + 1))
    printf '%s' "$content" >"$project/$kit_file"
    status=0
    kit_run_traced "$project" "$work/reference" "" load >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != 0 ] || [ "$(kit_six_lines "$work/out" "$directory")" != "$before" ]; then
      echo "$name: the traced load without a kill did not print its six lines (status $status):"
      cat "$work/out" "$work/err"
      failed=true
      continue 2
    fi
    window_positions "$before" "$after" <"$work/reference" >"$work/positions.$reference"
    if grep -qx unended "$work/positions.$reference"; then
      echo "$name: the traced load read the new number back in no thread that read the old one"
      failed=true
      continue 2
    fi
  done
  # In the first load's order; with one load, its own positions.
  awk 'NR == FNR { shared[$0] = 1; next } shared[$0]' "$work/positions.$references" "$work/positions.1" >"$work/positions"
  positions=$(wc -l <"$work/positions")
  if [ "$positions" -eq 0 ]; then
    echo "$name: no positions found in the traced load"
    failed=true
    continue
  fi

  killed=0 unreadable=0 wrong=0 position=0 missed=""
  while read -r call occurrence; do
    position=$((position + 1))
    printf '%s' "$content" >"$project/$kit_file"
    status=0
    kit_run_traced "$project" "$work/trace" "$call:signal=SIGKILL:when=$occurrence" load \
      >"$work/out" 2>"$work/err" </dev/null || status=$?
    if [ "$status" = 137 ]; then
      killed=$((killed + 1))
    else
      missed="$missed $call#$occurrence"
      # Wine's own threads and processes make a different number of calls from run to run, so
      # an occurrence may land in another process or not at all; only the file is judged then.
      # Elsewhere a load not reached took another path, and must then have loaded as usual.
      if [ "$platform" != windows ] && [ "$(kit_six_lines "$work/out" "$directory")" != "$before" ]; then
        echo "$name, position $position ($call #$occurrence): not killed, and the load did not print its six lines (status $status)"
        failed=true
      fi
    fi
    number=$(kit_number_in "$project/$kit_file")
    if [ -z "$number" ]; then
      unreadable=$((unreadable + 1))
      echo "$name, position $position ($call #$occurrence): the file is left unreadable: $(kit_shown "$project/$kit_file")"
    elif [ "$number" != "$before" ] && [ "$number" != "$after" ]; then
      wrong=$((wrong + 1))
      echo "$name, position $position ($call #$occurrence): the file reads $number, neither $before nor $after"
    fi
  done <"$work/positions"

  summary="$summary
$name: $killed of $positions positions killed; $unreadable left the file unreadable, $wrong another number"
  if [ "$unreadable" -ne 0 ] || [ "$wrong" -ne 0 ]; then failed=true; fi
  # A kill that never lands proves nothing: most positions must be reached.
  if [ $((killed * 2)) -lt "$positions" ]; then
    echo "$name: only $killed of $positions kills landed; not reached:$missed"
    failed=true
  fi
  IFS='
'
done
IFS=$old_ifs

echo "${summary#?}"
if [ "$platform" = posix ] && [ -n "${TAVREL_EMULATOR:-}" ]; then
  echo "under the emulator: the positions from the read of the old number to the read of the new one, not the emulator's own calls"
fi
if $failed; then exit 1; fi
echo "ok: after every kill the file held the old or the new number"
