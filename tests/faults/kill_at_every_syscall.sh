#!/bin/sh
# A host killed at any system call of a load leaves the build file readable, holding the
# number it held before or the raised one, never an empty or partial file.
#
#   kill_at_every_syscall.sh BUILD_FOLDER posix|windows
#
# For each start content of the table, one traced load names the positions; then one load
# per position, each killed (SIGKILL through strace's injection) on entering that call.
# Natively every call of the host process is a position; under Wine, where a host makes
# thousands, the positions run from the read of the old number to the read of the new one,
# which covers the whole write. Under an emulator (TAVREL_EMULATOR, a build for another
# architecture under qemu-user), whose own start and translation make most of a host's calls
# (692 of a load on aarch64, 1,527 on s390x, against 134 natively), the positions are those of
# the same window. Exits 77 when strace is missing.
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

  printf '%s' "$content" >"$project/$kit_file"
  status=0
  kit_run_traced "$project" "$work/reference" "" load >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 0 ] || [ "$(kit_six_lines "$work/out" "$directory")" != "$before" ]; then
    echo "$name: the traced load without a kill did not print its six lines (status $status):"
    cat "$work/out" "$work/err"
    failed=true
    continue
  fi

  # Each position as "call occurrence": strace counts each call per thread.
  whole=1
  [ "$platform" = windows ] && whole=0
  [ -n "${TAVREL_EMULATOR:-}" ] && whole=0
  # A read that another thread's call interrupted in the trace (the emulator's and Wine's
  # own threads) shows what it read on its "resumed" line, which counts no call of its own.
  awk -v old="$before" -v new="$after" -v whole=$whole '
    /^[0-9]+ +<\.\.\. (read|pread64) resumed>/ {
      if (whole) next
      if (!started) {
        if (index($0, "resumed>\"" old "$\"")) { started = 1; thread = $1 }
        next
      }
      if ($1 == thread && index($0, "resumed>\"" new "$\"")) exit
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
      if ($0 ~ ("^[0-9]+ +(read|pread64)\\([0-9]+, \"" new "\\$\"")) exit
      print call, n
    }' "$work/reference" >"$work/positions"
  positions=$(wc -l <"$work/positions")
  if [ "$positions" -eq 0 ]; then
    echo "$name: no positions found in the traced load"
    failed=true
    continue
  fi

  killed=0 unreadable=0 wrong=0 position=0
  while read -r call occurrence; do
    position=$((position + 1))
    printf '%s' "$content" >"$project/$kit_file"
    status=0
    kit_run_traced "$project" "$work/trace" "$call:signal=SIGKILL:when=$occurrence" load \
      >"$work/out" 2>"$work/err" </dev/null || status=$?
    if [ "$status" = 137 ]; then
      killed=$((killed + 1))
    elif [ "$platform" = windows ]; then
      # Wine's own threads and processes make a different number of calls from run to run, so
      # an occurrence may land in another process or not at all; only the file is judged then.
      :
    elif [ "$(kit_six_lines "$work/out" "$directory")" != "$before" ]; then
      # Not reached (the load took another path): it must then have loaded as usual.
      echo "$name, position $position ($call #$occurrence): not killed, and the load did not print its six lines (status $status)"
      failed=true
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
    echo "$name: only $killed of $positions kills landed"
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
