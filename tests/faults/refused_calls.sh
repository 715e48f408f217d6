#!/bin/sh
# System calls that a sandbox refuses (a seccomp filter, made by refuse_calls), and a folder
# renamed away and back while hosts run. Each row names its outcome:
#   exact    every call prints its number, none reports, no number is handed out twice, none
#            is lower than one before it in its host, and the file ends exactly as many
#            higher as there were calls
#   refused  every call reports, each detail with the system's error and "nothing was read
#            or written"; no call prints a number, and the file is untouched byte for byte
#   counted  every call prints its number or reports; no number twice, none back, and the
#            file ends exactly as many higher as calls that printed (and saves of the tool)
#
#   refused_calls.sh BUILD_FOLDER posix|windows [NATIVE_BUILD_FOLDER]
#
# The rows: flock and the open-file-description lock refused (EPERM, ENOSYS), 16 native hosts
# each loading and then calling next 20 times at once: the classic lock serves (exact); every
# lock refused (EPERM, and ENOLCK as from a lock service that is down): refused; statx refused
# (ENOSYS, which glibc's own fallback turns into EINVAL for a forced sync, and EPERM) while
# rename_saver.py saves the file by rename, 16 hosts of the user nobody in a folder they may
# not open (0733), so that the byte lock alone serves (counted); the folder renamed away for
# 0.2 to 1 ms and back for 1 to 5 ms, again and again, while 8 native hosts load (counted). In
# the windows build: the open-file-description lock alone refused to 8 native hosts beside 8
# Wine hosts, which the filter does not reach (wineserver takes their locks) (exact), and the
# folder row with 8 native and 8 Wine hosts; the native hosts and refuse_calls come from
# NATIVE_BUILD_FOLDER. A row that the machine cannot make says so in a line (the native hosts
# beside Wine need the native build and a filter; the statx rows root, the user nobody,
# setpriv and python3 with F_OFD_SETLKW; a row under whose rules no program starts, as statx
# refused with EPERM where the C library makes stat from it, on i386). Natively, exits 77 when
# refuse_calls cannot install its filter here (no seccomp: a container that forbids it,
# qemu-user).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fault_kit.sh"
kit_arguments 2 "$@"
build=$(cd "$1" && pwd) platform=$2 native=${3:-}
if [ "$platform" != windows ]; then
  native=$build
elif [ -d "$native" ]; then
  native=$(cd "$native" && pwd)
fi
launcher=$native/refuse_calls

# where | name | rules | hosts | outcome
rows='posix|flock and OFD locks refused with EPERM|flock=EPERM ofd=EPERM|turns|exact
posix|flock and OFD locks refused with ENOSYS|flock=ENOSYS ofd=ENOSYS|turns|exact
posix|every lock refused with EPERM|flock=EPERM ofd=EPERM setlk=EPERM|turns|refused
posix|every lock refused with ENOLCK (a lock service that is down)|flock=ENOLCK ofd=ENOLCK setlk=ENOLCK|turns|refused
windows|OFD locks refused to native hosts beside Wine hosts|ofd=EPERM|mixed|exact
posix|statx refused with ENOSYS, the file replaced by rename|statx=ENOSYS|saved|counted
posix|statx refused with EPERM, the file replaced by rename|statx=EPERM|saved|counted
both|the folder renamed away and back|-|renamed|counted'
nexts=20 saved_loads=40 renamed_loads=200 wine_renamed_loads=40

# The filter kills a program of another architecture than its own (an x86-64 true under an
# i386 build's launcher), so it is tried on the build's own host.
filter=true why_no_filter=
if [ ! -x "$launcher" ] || [ ! -x "$native/tavrel_host" ]; then
  filter=false why_no_filter="no refuse_calls and tavrel_host in ${native:-<no native build given>}"
elif ! "$launcher" flock=EPERM -- "$native/tavrel_host" --version >/dev/null 2>&1; then
  filter=false why_no_filter="refuse_calls cannot install its filter here: $("$launcher" flock=EPERM -- "$native/tavrel_host" --version 2>&1 | head -n 1)"
fi
if [ "$platform" = posix ] && ! $filter; then kit_skip "$why_no_filter"; fi
kit_start
kit_clean_up_more() {
  kit_release_wineserver
  if [ -n "${helper_pid:-}" ]; then kill "$helper_pid" 2>/dev/null || true; fi
}
if [ "$platform" = windows ]; then kit_keep_wineserver; fi

# The native build beside a Windows one must lay out its trees as this one does.
native_host=
if [ "$platform" = posix ]; then
  native_host=$host
elif [ -n "$native" ] && [ -x "$native/tavrel_host" ] && [ -e "$native/libtavrel_helper.so.1" ]; then
  mkdir "$work/native"
  layout=$(cd "$work/native" && "$native/tavrel_host" --make-project-tree 2>&1) || true
  kit_project "$work/probe" ''
  if [ "$layout" = "$(printf '%s\n%s' "$kit_run" "$kit_file")" ]; then native_host=$native/tavrel_host; fi
fi

# A filter that installs but does not refuse would pass every exact row: each rule is tried
# once on a real file.
if $filter && command -v python3 >/dev/null 2>&1; then
  cat >"$work/probe.py" <<'PROBE'
import errno, fcntl, os, struct, sys
descriptor = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
byte = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, int(sys.argv[2]), 1, 0)
def tried(call):
    try:
        call()
        return "allowed"
    except OSError as error:
        return errno.errorcode[error.errno]
print(tried(lambda: fcntl.flock(descriptor, fcntl.LOCK_EX)),
      tried(lambda: fcntl.fcntl(descriptor, getattr(fcntl, "F_OFD_SETLKW", 38), byte)),
      tried(lambda: fcntl.fcntl(descriptor, fcntl.F_SETLK, byte)),
      tried(lambda: fcntl.fcntl(descriptor, fcntl.F_GETLK, byte)))
PROBE
  status=0
  # The braces keep the shell's own line about a killed program out of the output.
  { probe=$("$launcher" flock=EPERM ofd=ENOSYS setlk=ENOLCK -- python3 "$work/probe.py" "$work/probe.file" "$locked_byte_offset" 2>&1); } 2>/dev/null ||
    status=$?
  # Killed by SIGSYS: python3 is of another architecture than the build, whose hosts alone
  # run under the filter.
  if [ "$status" -gt 128 ] && [ "$(kill -l "$status")" = SYS ]; then
    echo "the filter's own check: not run, python3 is of another architecture than refuse_calls"
  elif [ "$probe" != "EPERM ENOSYS ENOLCK allowed" ]; then
    echo "refuse_calls does not refuse as its rules say: flock, OFD, classic lock and F_GETLK gave \"$probe\""
    exit 1
  fi
fi

saver_ready=false
if [ "$platform" = posix ] && [ "$(id -u)" = 0 ] && id -u nobody >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1 &&
    python3 -c 'import fcntl; fcntl.F_OFD_SETLKW' 2>/dev/null; then
  saver_ready=true
  uid=$(id -u nobody) gid=$(id -g nobody)
  # Binaries the user may read, whatever the build folder's modes.
  mkdir "$work/bin"
  cp "$host" "$launcher" "$work/bin/"
  cp -L "$build/libtavrel_helper.so.1" "$work/bin/"
  chmod 755 "$work/bin" "$work/bin/tavrel_host" "$work/bin/refuse_calls"
  chmod 644 "$work/bin/libtavrel_helper.so.1"
fi

# host_command KIND RULES: the command line that starts a host of KIND (native, user or wine),
# under the filter of RULES ("-" for none) where KIND is not wine.
host_command() {
  under=
  [ "$2" = - ] || under="$launcher $2 --"
  case $1 in
    native) echo "$under $native_host" ;;
    # setpriv is the machine's, whose calls a filter of another architecture would kill: it
    # starts the launcher, as the user.
    user) echo "setpriv --reuid=$uid --regid=$gid --clear-groups -- ${under:+$work/bin/refuse_calls $2 --} $work/bin/tavrel_host" ;;
    wine) echo "$build/wine-run $host" ;;
  esac
}

host_directory() {  # KIND PROJECT
  if [ "$1" = wine ]; then kit_directory_text "$2"; else (cd "$2/$kit_run" && pwd -P); fi
}

# start_hosts RULES KIND COUNT COMMANDS: COUNT hosts of KIND, each with COMMANDS after the
# gate; hosts are numbered on from those started before for this row.
start_hosts() {
  command=$(host_command "$2" "$1")
  i=0
  while [ "$i" -lt "$3" ]; do
    total=$((total + 1)) i=$((i + 1))
    echo "$2" >"$work/kind.$total"
    # shellcheck disable=SC2086
    (cd "$project/$kit_run" && kit_started "$work/err.$total" $command wait-stdin $4) \
      <"$work/gate" >"$work/out.$total" 2>"$work/err.$total" 8>&- 9>&- &
    host_pids="$host_pids $!"
  done
}

# calls_of OUT ERR DIRECTORY: into "$work/loads", as kit_loads_in gives them, the number that
# each call of a host that loaded once and then called next started from: the load's (its six
# lines first in OUT) and each next's ("host: next N" in ERR: it raised N - 1, and printed the
# two lines of its read). Output of any other shape stands as "broken".
calls_of() {
  head -n 6 "$1" >"$work/head"
  from=$(kit_six_lines "$work/head" "$3")
  tr -d '\r' <"$2" | sed -n 's/^host: next \(-\{0,1\}[0-9][0-9]*\)$/\1/p' >"$work/nexts"
  {
    [ -z "$from" ] || echo "$from"
    awk '{ print $1 - 1 }' "$work/nexts"
    if [ "$(wc -l <"$1")" != $((${from:+6} + 0 + 2 * $(wc -l <"$work/nexts"))) ]; then echo broken; fi
  } >"$work/loads"
}

# without_failed_reads OUT DIRECTORY: OUT without the lines of loads whose first read failed
# (the folder away): such a read prints its directory line alone, and its load reports.
without_failed_reads() {
  KIT_DIRECTORY=$2 awk '
    BEGIN { directory = ENVIRON["KIT_DIRECTORY"] " nil" }
    { sub(/\r$/, "") }
    held { if ($0 != directory) print directory; held = 0 }
    $0 == directory { held = 1; next }
    { print }' "$1"
}

# The folder away for 0.2 to 1 ms and back for 1 to 5 ms, again and again, until the stop file
# exists: a load that fails its read is over far sooner than one that succeeds, so that a
# folder away for longer leaves few loads that print. Says "flipping" on standard error once
# it has begun, and on standard output how often the folder went away.
flip_folder() {
  python3 - "$project/$kit_folder" "$work/stop" <<'FLIP'
import os, random, sys, time
folder, stop = sys.argv[1:]
flips = 0
print("flipping", file=sys.stderr, flush=True)
while not os.path.exists(stop):
    os.rename(folder, folder + ".away")
    time.sleep(random.uniform(0.0002, 0.001))
    os.rename(folder + ".away", folder)
    time.sleep(random.uniform(0.001, 0.005))
    flips += 1
print(flips)
FLIP
}

failed=false
row_number=0
old_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$old_ifs
  where=${row%%|*} rest=${row#*|}
  name=${rest%%|*} rest=${rest#*|}
  rules=${rest%%|*} rest=${rest#*|}
  hosts=${rest%%|*}
  outcome=${rest#*|}
  # What keeps the row from running here, if anything.
  not_run=
  case "$where|$platform" in
    "posix|windows") not_run="the native build's test runs it" ;;
    "windows|posix") not_run="only in the windows build, beside a native build" ;;
  esac
  if [ -z "$not_run" ] && [ "$rules" != - ] && ! $filter; then not_run=$why_no_filter; fi
  if [ -z "$not_run" ] && [ "$hosts" = mixed ] && [ -z "$native_host" ]; then
    not_run="no native build at ${native:-<none given>} that lays out its trees as this one"
  fi
  if [ -z "$not_run" ] && [ "$hosts" = saved ] && ! $saver_ready; then
    not_run="that needs root, the user nobody, setpriv and python3 with F_OFD_SETLKW"
  fi
  # A C library that makes stat itself from statx (glibc on i386 and other 32-bit systems)
  # refuses it to the host's loader too, before any code of ours runs.
  # shellcheck disable=SC2086
  if [ -z "$not_run" ] && [ "$rules" != - ] && ! "$launcher" $rules -- "$native/tavrel_host" --version >/dev/null 2>&1; then
    not_run="no program starts here under it: $("$launcher" $rules -- "$native/tavrel_host" --version 2>&1 | head -n 1)"
  fi
  if [ -z "$not_run" ] && [ "$hosts" = renamed ] && ! command -v python3 >/dev/null 2>&1; then
    not_run="no python3 to rename the folder"
  fi
  if [ -n "$not_run" ]; then
    echo "$name: not run, $not_run"
    IFS='
'
    continue
  fi

  row_number=$((row_number + 1))
  # The system's text and number of the error that the row's rules give, as a report names it.
  error_text=$(python3 -c 'import errno, os, sys; e = getattr(errno, sys.argv[1]); print(f"{os.strerror(e)} (error {e})")' \
    "${rules##*=}" 2>/dev/null) || error_text="(error "
  project=$work/project.$row_number
  start=1000
  kit_project "$project" "$start\$"
  cp "$project/$kit_file" "$work/before"
  rm -f "$work/stop" "$work/gate" "$work/helper.out" "$work/helper.err" "$work"/out.* "$work"/err.* "$work"/kind.*
  helper_pid=
  case $hosts in
    saved)
      chown "$uid:$gid" "$project/$kit_file"
      chmod 0733 "$project/$kit_folder"
      python3 "$here/rename_saver.py" "$project/$kit_folder" "$project/$kit_file" "$work/stop" \
        >"$work/helper.out" 2>"$work/helper.err" 8>&- 9>&- &
      helper_pid=$!
      # The hosts start once the tool has saved once, so that it saves while they run.
      tries=0
      until [ -s "$work/helper.out" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { echo "$name: the saving tool never saved"; sed 's/^/  /' "$work/helper.err"; exit 1; }
        sleep 0.1
      done ;;
    renamed)
      flip_folder >"$work/helper.out" 2>"$work/helper.err" 8>&- 9>&- &
      helper_pid=$!
      tries=0
      until grep -q flipping "$work/helper.err" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { echo "$name: the folder was never renamed"; sed 's/^/  /' "$work/helper.err"; exit 1; }
        sleep 0.05
      done ;;
  esac

  kit_open_gate
  host_pids= total=0
  case $hosts in
    turns) calls=$((nexts + 1)); start_hosts "$rules" native 16 "load $(printf 'next %.0s' $(seq "$nexts"))" ;;
    mixed)
      calls=$((nexts + 1))
      start_hosts "$rules" native 8 "load $(printf 'next %.0s' $(seq "$nexts"))"
      start_hosts - wine 8 "load $(printf 'next %.0s' $(seq "$nexts"))" ;;
    saved) calls=$saved_loads; start_hosts "$rules" user 16 "$(printf 'load %.0s' $(seq "$calls"))" ;;
    renamed)
      if [ "$platform" = posix ]; then
        calls=$renamed_loads
        start_hosts - native 8 "$(printf 'load %.0s' $(seq "$calls"))"
      else
        calls=$wine_renamed_loads
        [ -z "$native_host" ] || start_hosts - native 8 "$(printf 'load %.0s' $(seq "$calls"))"
        start_hosts - wine 8 "$(printf 'load %.0s' $(seq "$calls"))"
      fi ;;
  esac
  kit_start_together "$total"
  for host_pid in $host_pids; do wait "$host_pid" || true; done
  if [ -n "$helper_pid" ]; then
    touch "$work/stop"
    wait "$helper_pid" || { echo "$name: the tool beside the hosts failed:"; sed 's/^/  /' "$work/helper.err"; failed=true; }
    sed -i '/^flipping$/d' "$work/helper.err"
    helper_pid=
  fi
  chmod 0755 "$project/$kit_folder"

  : >"$work/numbers"
  refused=0
  i=1
  while [ "$i" -le "$total" ]; do
    kind=$(cat "$work/kind.$i")
    directory=$(host_directory "$kind" "$project")
    case $hosts in
      turns|mixed) calls_of "$work/out.$i" "$work/err.$i" "$directory" ;;
      *)
        without_failed_reads "$work/out.$i" "$directory" >"$work/out"
        kit_loads_in "$work/out" "$directory" >"$work/loads" ;;
    esac
    if [ "$outcome" = refused ]; then
      reports=$(kit_reports "$work/err.$i")
      # Each report's detail follows its report line, and names the error of the row's rules.
      refusals=$(tr -d '\r' <"$work/err.$i" | grep -A 1 "^$kit_at([1-9][0-9]*:[1-9][0-9]*) " |
        grep -F "$error_text" | grep -c '^  .*nothing was read or written' || true)
      if [ -s "$work/loads" ] || [ -s "$work/out.$i" ] || [ "$reports" != "$calls" ] || [ "$refusals" != "$calls" ]; then
        echo "$name: $kind host $i: $(grep -c -v broken "$work/loads" || true) of $calls calls printed a number," \
          "$reports reported, $refusals with \"$error_text\" and \"nothing was read or written\""
        sed 's/^/  out: /' "$work/out.$i" | head -n 4
        grep -v '^host: next nan' "$work/err.$i" | sed 's/^/  err: /' | head -n 4
        failed=true
      fi
    else
      kit_judge_loads "$name: $kind host $i" "$calls" "$work/err.$i"
      refused=$((refused + reports))
    fi
    i=$((i + 1))
  done
  case $outcome in
    refused)
      if cmp -s "$work/before" "$project/$kit_file"; then
        echo "$name: $total hosts × $calls calls refused, each with its report; the file is untouched"
      else
        echo "$name: the file changed: $(kit_shown "$work/before") became $(kit_shown "$project/$kit_file")"
        failed=true
      fi ;;
    *)
      printed=$(wc -l <"$work/numbers")
      what="$name: $printed of $((total * calls)) calls printed ($refused reported)"
      if [ "$hosts" = saved ]; then
        what="$what, $(wc -l <"$work/helper.out") saves"
        cat "$work/helper.out" >>"$work/numbers"
        if grep -q . "$work/helper.err"; then
          echo "$name: the saving tool says:"
          sed 's/^/  /' "$work/helper.err"
          failed=true
        fi
      fi
      [ "$hosts" != renamed ] || what="$what, the folder away $(cat "$work/helper.out") times"
      if [ "$outcome" = exact ] && [ "$refused" != 0 ]; then
        echo "$name: $refused calls reported, where the classic lock serves"
        failed=true
      fi
      kit_judge_count "$start" "$what" ;;
  esac
  IFS='
'
done
IFS=$old_ifs
if $failed; then exit 1; fi
echo "ok: every refused call reported and left the file as it was, and no number was handed out twice"
