#!/bin/sh
# What a Wine host's library keeps of the project's folder between calls (its mutex, and what
# named it) never outlives a change: a host whose calls have warmed it (in settled folders,
# whose change times the library trusts) calls again after
#   - its working directory moved to another project: the number comes from that project, the
#     old project's held mutex does not hold the call up, and the new project's does;
#   - the project's datafiles folder was renamed and another put in its place: the number comes
#     from the new folder, and the new folder's held mutex holds the call up;
#   - the same, while four other hosts load in that project once the warm host sits inside its
#     get (its read held for 1.5 s by strace, within a load's 2 s bound): every load waits for that get, the get reads the
#     new folder's number, and the loads hand out each number once, the file ending exactly 4
#     higher.
# The mutexes are held by tavrel_folder_cache_host.exe --hold, which names them as every 1.x
# release does.
#
#   folder_cache.sh WINDOWS_BUILD_FOLDER
#
# Exits 77 without strace.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 1 "$@"
build=$1 platform=windows
cache_host=$build/tavrel_folder_cache_host.exe
[ -e "$cache_host" ] || { echo "no $cache_host"; exit 1; }
kit_need_strace "hold a Wine host inside its get"
kit_start
library=$(printf 'Z:%s' "$(cd "$build" && pwd -P)/tavrel_helper.dll" | tr / '\\')
kit_clean_up_more() {
  exec 7>&- 6>&- 2>/dev/null || true
  for pid in ${served_pid:-} ${traced_pid:-}; do wait "$pid" 2>/dev/null || true; done
  kit_release_wineserver
}
kit_keep_wineserver
failed=false

kit_project "$work/one" '100$'
kit_project "$work/two" '200$'
kit_project "$work/three" '300$'
# The library trusts a folder's change time once it is 5 s old.
sleep 6

# await_line FILE COUNT PATTERN: waits (at most 60 s) until FILE has COUNT lines matching
# PATTERN.
await_line() {
  tries=0
  until [ "$(grep -c "$3" "$1" 2>/dev/null || true)" -ge "$2" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || { echo "waited in vain for line $2 of \"$3\" in $1:"; sed 's/^/  /' "$1"; exit 1; }
    sleep 0.05
  done
}

# Each command to the served host, then its answer: the last "host: get" line.
commands=0
command() {
  printf '%s\n' "$1" >&"$2"
  eval "commands_$2=\$((\${commands_$2:-0} + 1))"
  eval "count=\$commands_$2"
  await_line "$3" $((count + 1)) '^host: ready'
}
last_get() { grep '^host: get' "$1" | tail -n 1; }

# hold FOLDER MS: the folder's mutex held in the background, once it is.
hold() {
  rm -f "$work/hold.err"
  "$build/wine-run" "$cache_host" --hold "$1" "$2" 2>"$work/hold.err" 8>&- 9>&- &
  holder_pid=$!
  await_line "$work/hold.err" 1 '^host: holding'
}

# expect_get WHAT NUMBER FASTEST SLOWEST: the last get gave NUMBER within the bounds (ms).
expect_get() {
  line=$(last_get "$work/err.served")
  number=$(printf '%s' "$line" | sed -n 's/^host: get \([^ ]*\) in .*/\1/p')
  ms=$(printf '%s' "$line" | sed -n 's/.* in \([0-9]*\) ms.*/\1/p')
  if [ "$number" != "$2" ] || [ "${ms:-0}" -lt "$3" ] || [ "${ms:-0}" -gt "$4" ]; then
    echo "$1: \"$line\", not $2 within $3 to $4 ms"
    failed=true
  else
    echo "ok: $1: $2 in $ms ms"
  fi
}

mkfifo "$work/served.in"
(cd "$work/one/$kit_run" && exec "$build/wine-run" "$cache_host" "$library") <"$work/served.in" \
  >"$work/out.served" 2>"$work/err.served" 8>&- 9>&- &
served_pid=$!
exec 7>"$work/served.in"
await_line "$work/err.served" 1 '^host: ready'
in_two=$(cd "$work/two/$kit_run" && pwd -P | sed 's|^|Z:|' | tr / '\\')
in_one=$(cd "$work/one/$kit_run" && pwd -P | sed 's|^|Z:|' | tr / '\\')

command get 7 "$work/err.served"
command get 7 "$work/err.served"
expect_get "a warm get in one" 101 0 1500

# The working directory moves: the old project's mutex is no one's concern any more, the new
# project's is.
hold "$work/one/$kit_folder" 3000
command "cd $in_two" 7 "$work/err.served"
command get 7 "$work/err.served"
expect_get "the first get in two while one's folder is held" 200 0 1500
wait "$holder_pid" || true
hold "$work/two/$kit_folder" 3000
command get 7 "$work/err.served"
expect_get "a get in two while two's folder is held" 200 2000 9000
wait "$holder_pid" || true

# The datafiles folder renamed and another put in its place.
command "cd $in_one" 7 "$work/err.served"
command get 7 "$work/err.served"
command get 7 "$work/err.served"
expect_get "a warm get back in one" 101 0 1500
mv "$work/one/$kit_folder" "$work/one/$kit_folder.old"
mkdir "$work/one/$kit_folder"
printf '500$' >"$work/one/$kit_file"
hold "$work/one/$kit_folder" 3000
command get 7 "$work/err.served"
expect_get "a get in one's new folder while it is held" 500 2000 9000
wait "$holder_pid" || true
if [ "$(cat "$work/one/$kit_folder.old/$(basename "$kit_file")")" != '101$' ]; then
  echo "the old folder's file changed: $(kit_shown "$work/one/$kit_folder.old/$(basename "$kit_file")")"
  failed=true
fi
printf 'quit\n' >&7
exec 7>&-
wait "$served_pid" || { echo "the served host ended with status $?"; failed=true; }
served_pid=

# A warm host inside its get in a replaced folder, and four loads meanwhile. Its reads of the
# build file: the load's two, two warm gets, then the get after the replacement, held.
path=$(cd "$work/three/$kit_folder" && pwd -P)/$(basename "$kit_file")
mkfifo "$work/traced.in"
(cd "$work/three/$kit_run" && exec strace -f -qq -o "$work/trace" -P "$path" \
  -e inject=pread64,read:delay_enter=1500ms:when=5 "$build/wine-run" "$cache_host" "$library") <"$work/traced.in" \
  >"$work/out.traced" 2>"$work/err.traced" 8>&- 9>&- &
traced_pid=$!
exec 6>"$work/traced.in"
await_line "$work/err.traced" 1 '^host: ready'
command get 6 "$work/err.traced"
command get 6 "$work/err.traced"
mv "$work/three/$kit_folder" "$work/three/$kit_folder.old"
mkdir "$work/three/$kit_folder"
printf '700$' >"$work/three/$kit_file"
printf 'get\n' >&6
await_line "$work/trace" 5 'pread64('
i=1
while [ "$i" -le 4 ]; do
  kit_run_host "$work/three" load clock >"$work/out.$i" 2>"$work/err.$i" &
  eval "load_pid_$i=\$!"
  i=$((i + 1))
done
i=1
while [ "$i" -le 4 ]; do
  eval "wait \$load_pid_$i" || { echo "load $i ended with status $?"; failed=true; }
  i=$((i + 1))
done
await_line "$work/err.traced" 4 '^host: ready'
printf 'quit\n' >&6
exec 6>&-
wait "$traced_pid" || { echo "the traced host ended with status $?"; failed=true; }
traced_pid=
line=$(last_get "$work/err.traced")
get_start=$(printf '%s' "$line" | sed -n 's/.* from \([0-9]*\) to .*/\1/p')
case $line in
  "host: get 700 in "*) echo "ok: the warm host's get in the new folder read 700 ($line)" ;;
  *) echo "the warm host's get in the new folder: \"$line\", not 700"; failed=true ;;
esac
directory=$(kit_directory_text "$work/three")
: >"$work/numbers"
i=1
while [ "$i" -le 4 ]; do
  from=$(kit_six_lines "$work/out.$i" "$directory")
  ended=$(sed -n 's/^host: clock \([0-9]*\).*/\1/p' "$work/err.$i")
  if [ -z "$from" ]; then
    echo "load $i printed no six lines:"
    sed 's/^/  /' "$work/out.$i" "$work/err.$i"
    failed=true
  else
    echo "$from" >>"$work/numbers"
  fi
  if [ -z "$ended" ] || [ -z "$get_start" ] || [ $((ended - get_start)) -lt 1400000 ]; then
    echo "load $i ended at ${ended:-?}, not 1.4 s after the held get began at ${get_start:-?}: it did not wait for it"
    failed=true
  fi
  i=$((i + 1))
done
project=$work/three
kit_judge_count 700 "four loads beside a warm get in a replaced folder"
if $failed; then exit 1; fi
echo "ok: the library followed every change of the working directory and the folder"
