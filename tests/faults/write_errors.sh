#!/bin/sh
# A write, a cut or a sync of the build file that fails (ENOSPC, EIO, injected by strace at
# that one call) fails the write's check with a report that says what the file now holds, and
# the file still holds a readable number: the old one after a failed write, the new one (with
# an old tail, which a read ignores) after a failed cut, the new one after a failed sync, which
# the report says may not have reached the disk. A write that the system takes and drops, then
# a failed cut: the report says what the file shows, not that the number was written. A later
# get reads that number.
#
# A write that meets a file-size limit (prlimit --fsize of 1, 2 or 3 bytes on 99$, with
# SIGXFSZ ignored and natively once at its default, which must not end the host) never leaves
# a smaller number: the file reads 99$ and the report says that nothing was written.
#
#   write_errors.sh BUILD_FOLDER posix|windows
#
# Natively the host makes every call. Under Wine the host writes and syncs and wineserver
# cuts, so the cut's fault goes into the wineserver of the build's prefix
# (strace attached to it for one load); that test must run alone (RUN_SERIAL), since every host
# of the prefix shares that wineserver. Under Wine a SIGXFSZ at its default ends the host
# before any code of the DLL's can keep it, so those rows run natively only. Exits 77 when
# strace is missing.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
kit_need_strace "make the write fail"
kit_start

# where | how | start content | commands | content after | what the detail says. Where: the
# call that fails with the error HOW (write, cut or sync); "dropped", a write that the system
# takes and drops, then a cut that fails with HOW (only a shorter text is followed by a cut);
# "limit N", a file-size limit of N bytes,
# with SIGXFSZ ignored or at its default (HOW). A text that grows past the file's length (99$
# to 100$) is given its length first, by its "$" alone, which the limit refuses before any
# digit is written; the same write of its digits within the old length (8$ to 9$) the limit
# lets through.
rows='write|ENOSPC|41$|load get|41$|; nothing was written, and the file holds what it held before
write|EIO|99$|load get|99$|; 100$ landed in part, and the old bytes were written back over it; the file reads as 99
cut|ENOSPC|-100$|load get|-99$$|; the file reads as -99
cut|EIO|-1000$|load get|-999$$|; the file reads as -999
sync|EIO|41$|load get|42$|; 42$ was written but may not have reached the disk; the file reads as 42
dropped|EIO|-10$|load get|-10$|; the system took -9$, but the file does not show it; the file reads as -10
limit 1|ignored|99$|load get|99$|; nothing was written, and the file holds what it held before
limit 2|ignored|99$|load get|99$|; nothing was written, and the file holds what it held before
limit 3|ignored|99$|load get|99$|; nothing was written, and the file holds what it held before
limit 2|default|99$|load get|99$|; nothing was written, and the file holds what it held before
limit 2|ignored|8$|load increase get|9$|; nothing was written, and the file holds what it held before'

if [ "$platform" = windows ]; then
  kit_clean_up_more() {
    if [ -n "${attached:-}" ]; then kill "$attached" 2>/dev/null || true; fi
    kit_release_wineserver
  }
  kit_keep_wineserver
  # wineserver works in its server folder, named after the prefix's device and inode.
  prefix=$(sed -n "s/^WINEPREFIX='\(.*\)'$/\1/p" "$build/wine-run")
  server_folder=$(printf 'server-%s-%x' "$(stat -L -c %D "$prefix")" "$(stat -L -c %i "$prefix")")
  wineserver_pid=
  for process in /proc/[0-9]*; do
    case "$(cat "$process/comm" 2>/dev/null)|$(readlink "$process/cwd" 2>/dev/null)" in
      wineserver*"|"*/"$server_folder") wineserver_pid=${process#/proc/} ;;
    esac
  done
  [ -n "$wineserver_pid" ] || { echo "no wineserver works in a folder $server_folder"; exit 1; }
fi

# attach_to_wineserver CALL INJECT: strace holds the prefix's wineserver until detached.
attach_to_wineserver() {
  strace -qq -o "$work/server.trace" -e "trace=$1" -e "inject=$2" -p "$wineserver_pid" &
  attached=$!
  tries=0
  until [ "$(sed -n 's/^TracerPid:[[:space:]]*//p' "/proc/$wineserver_pid/status")" != 0 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "strace could not attach to wineserver $wineserver_pid"; exit 1; }
    sleep 0.05
  done
}
detach_from_wineserver() {
  kill "$attached" 2>/dev/null || true
  wait "$attached" 2>/dev/null || true
  attached=
}

project=$work/project
kit_project "$project" ''
directory=$(kit_directory_text "$project")
if [ "$platform" = windows ]; then
  at_directory=$(printf '%s' "$directory" | sed 's/[\\.]/\\&/g')
else
  at_directory=$(printf '%s' "$directory" | sed 's/[][\\.*^$]/\\&/g')
fi
# The build file's path and its folder as the reports name them, as patterns.
at_path=$(printf '%s' "$build_path" | sed 's/[][\\.*^$]/\\&/g')
at_folder=$(printf '%s' "$build_folder" | sed 's/[][\\.*^$]/\\&/g')
failed=false

# run_faulted: the host's COMMANDS with the fault of the row injected by strace at the one call
# that a reference load shows writing the new text, cutting or syncing the file after it;
# false, having said why, when the load makes no such call.
run_faulted() {
  kit_run_traced "$project" "$work/reference" "" load >"$work/out" 2>"$work/err" || true
  fault=$(awk -v new="$new" -v where="$where" -v platform="$platform" '
    /^[0-9]+ +[a-z_0-9]+\(/ {
      pid = $1
      call = $2
      sub(/\(.*/, "", call)
      n = ++count[pid, call]
      if (!written) {
        if ($0 ~ ("^[0-9]+ +(write|pwrite64)\\([0-9]+, \"" new "\\$\"")) {
          written = 1
          thread = pid
          if (where == "write") { print call ":when=" n; exit }
          if (where == "dropped") dropped = call ":when=" n
          # Under Wine, wineserver cuts: its first cut from now on.
          if (platform == "windows" && where == "cut") { print "ftruncate:when=1"; exit }
        }
        next
      }
      # A 32-bit build with 64-bit offsets cuts with ftruncate64.
      cuts = call ~ /^ftruncate(64)?$/
      if (where == "cut" && platform == "posix" && pid == thread && cuts) { print call ":when=" n; exit }
      if (where == "dropped" && pid == thread && cuts) { print dropped " " call ":when=" n; exit }
      # Under Wine, the host syncs with fsync.
      if (where == "sync" && pid == thread && call == (platform == "posix" ? "fdatasync" : "fsync")) { print call ":when=" n; exit }
    }' "$work/reference")
  if [ -z "$fault" ]; then
    case $where in
      write) echo "$name: the load never writes ${new}\$" ;;
      cut) echo "$name: the load never cuts the file after writing ${new}\$" ;;
      *) echo "$name: the load never syncs the file after writing ${new}\$" ;;
    esac
    failed=true
    return 1
  fi

  printf '%s' "$content" >"$project/$kit_file"
  if [ "$where" = cut ] && [ "$platform" = windows ]; then
    attach_to_wineserver "${fault%%:*}" "${fault%%:*}:error=$how:when=1"
    # shellcheck disable=SC2086 # the commands are words
    kit_run_host "$project" $commands >"$work/out" 2>"$work/raw_err" || status=$?
    detach_from_wineserver
    if ! grep -q "= -1 $how .*(INJECTED)" "$work/server.trace"; then
      echo "$name: wineserver never made the ${fault%%:*} that fails"
      failed=true
    fi
  elif [ "$where" = dropped ]; then
    # A file system that takes a write and drops it, and then fails the cut (strace returns the
    # write's length without making the call): the report says what the file shows.
    write_fault=${fault%% *} cut_fault=${fault#* }
    # shellcheck disable=SC2086
    (cd "$project/$kit_run" && exec strace -f -qq -o "$work/trace" \
      -e "inject=${write_fault%%:*}:retval=${#content}:${write_fault#*:}" \
      -e "inject=${cut_fault%%:*}:error=$how:${cut_fault#*:}" "$host" $commands 8>&- 9>&-) \
      >"$work/out" 2>"$work/raw_err" || status=$?
  else
    # shellcheck disable=SC2086
    kit_run_traced "$project" "$work/trace" "${fault%%:*}:error=$how:${fault#*:}" $commands \
      >"$work/out" 2>"$work/raw_err" || status=$?
  fi
}

# run_limited LIMIT SIGNAL: the host's COMMANDS under the file-size limit, with SIGXFSZ ignored
# or at its default. Its outputs go through FIFOs: a file that the limit also bounded would cut
# what it shows.
run_limited() {
  rm -f "$work/limit_out" "$work/limit_err"
  mkfifo "$work/limit_out" "$work/limit_err"
  cat "$work/limit_out" >"$work/out" &
  out_reader=$!
  cat "$work/limit_err" >"$work/raw_err" &
  err_reader=$!
  # shellcheck disable=SC2086
  set -- "$1" "$2" "$host" $commands
  if [ "$platform" = windows ]; then set -- "$1" "$2" "$build/wine-run" "$host" $commands; fi
  (
    cd "$project/$kit_run"
    if [ "$2" = ignored ]; then trap '' XFSZ; else trap - XFSZ; fi
    limit=$1
    shift 2
    exec prlimit --fsize="$limit" "$@" 8>&- 9>&-
  ) >"$work/limit_out" 2>"$work/limit_err" || status=$?
  wait "$out_reader" "$err_reader" || true
}

if command -v prlimit >/dev/null 2>&1; then have_prlimit=true; else have_prlimit=false; fi
report_line='{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil'
old_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$old_ifs
  where=${row%%|*} rest=${row#*|}
  how=${rest%%|*} rest=${rest#*|}
  content=${rest%%|*} rest=${rest#*|}
  commands=${rest%%|*} rest=${rest#*|}
  content_after=${rest%%|*}
  says=${rest#*|}
  before=${content%\$}
  new=$((before + 1))
  number_after=${content_after%%\$*}
  case $where in
    limit*) name="a limit of ${where#limit } bytes, SIGXFSZ $how, $commands from $content" ;;
    dropped) name="a dropped write and $how at the cut from $content" ;;
    *) name="$how at the $where from $content" ;;
  esac
  passed_over=
  case $platform/$where/$how in
    windows/dropped/*) passed_over="under Wine the cut is wineserver's, a process of its own" ;;
    windows/limit*/default) passed_over="under Wine the signal ends the host before the DLL can keep it" ;;
    */limit*/*) $have_prlimit || passed_over="no prlimit to limit the file's size" ;;
  esac
  if [ -n "$passed_over" ]; then
    echo "$name: passed over ($passed_over)"
    IFS='
'
    continue
  fi

  printf '%s' "$content" >"$project/$kit_file"
  status=0
  case $where in
    limit*) run_limited "${where#limit }" "$how" ;;
    *)
      if ! run_faulted; then
        IFS='
'
        continue
      fi ;;
  esac

  kit_normalize_err "$work/raw_err" >"$work/err"
  problems=""
  [ "$status" = 1 ] || problems="$problems; the host ended with $status, not 1 after the report"
  if [ "$commands" = "load get" ]; then
    printf '%s nil\n%s\n%s\n%s nil\n%s\n' "$directory" "$content" "$before" "$directory" "$content_after" \
      >"$work/expected_out"
  else
    printf '%s nil\n%s\n%s\n%s nil\n%s\n%s\n%s nil\n%s\n' "$directory" "$content" "$before" "$directory" \
      "$content_after" "$number_after" "$directory" "$content_after" >"$work/expected_out"
  fi
  sed 's/\r$//' "$work/out" >"$work/out_lf"
  cmp -s "$work/out_lf" "$work/expected_out" || problems="$problems; standard output differs"
  [ "$(kit_reports "$work/raw_err")" = 1 ] || problems="$problems; not exactly one report"
  # The report's line comes first, but beside the limit's signal only somewhere.
  case $where in
    limit*) grep -qxF "$report_line" "$work/err" ;;
    *) [ "$(sed -n 1p "$work/err")" = "$report_line" ] ;;
  esac || problems="$problems; the report is not the write's"
  case $where in
    limit*)
      grep -qF -- "$says" "$work/err" || problems="$problems; the detail line does not say \"$says\"" ;;
    *)
      detail=$(sed -n 2p "$work/err")
      if [ "$platform" = windows ]; then
        pattern="^  [a-z]* $at_path in $at_directory: .* (error [0-9]*); the folder $at_folder exists"
      elif [ "$how" = ENOSPC ]; then
        pattern="^  [a-z]* $at_path in $at_directory: No space left on device (error 28); the folder $at_folder exists"
      else
        pattern="^  [a-z]* $at_path in $at_directory: Input/output error (error 5); the folder $at_folder exists"
      fi
      printf '%s\n' "$detail" | grep -q "$pattern" || problems="$problems; the detail line does not name the file, the folder and the error"
      case $detail in
        *"$says"*) ;;
        *) problems="$problems; the detail line does not say \"$says\"" ;;
      esac ;;
  esac
  [ "$(sed -n '$p' "$work/err")" = "host: get $number_after" ] || problems="$problems; the last get did not read $number_after"
  [ "$(cat "$project/$kit_file")" = "$content_after" ] ||
    problems="$problems; the file holds $(kit_shown "$project/$kit_file"), not $content_after"

  if kit_say_problems "$name" out "$work/out_lf" err "$work/err"; then
    echo "$name: reported; the file holds $content_after"
  fi
  IFS='
'
done
IFS=$old_ifs

if $failed; then exit 1; fi
echo "ok: every failed write, cut or sync was reported and left a readable number, never a smaller one"
