# Shared by the fault scripts (sourced, not run): project trees, hosts of either platform,
# what a host printed and what the build file reads as.
#
# A script sets `build` (the build folder) and `platform` (posix or windows) and calls
# kit_start, which makes the work folder and removes it, with whatever the script adds to
# kit_clean_up_more, when the script ends.

SKIPPED=77

# The comment block under a script's first line is its help text.
kit_usage() {
  sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p;}' "$0"
}

kit_help() {
  for argument in "$@"; do
    case $argument in
      -h|--help) kit_usage; exit 0 ;;
    esac
  done
}

# kit_arguments COUNT "$@": at least COUNT arguments, or the help text and status 2.
kit_arguments() {
  least=$1
  shift
  if [ "$#" -lt "$least" ]; then
    kit_usage >&2
    exit 2
  fi
}

# strace must be there and allowed to trace (a container may forbid ptrace).
kit_need_strace() {
  command -v strace >/dev/null 2>&1 || kit_skip "no strace to $1"
  strace -qq -o /dev/null true 2>/dev/null || kit_skip "strace may not trace here, so it cannot $1"
}

kit_skip() {
  echo "skipped: $*"
  exit $SKIPPED
}

kit_clean_up_more() { :; }
kit_clean_up() {
  kit_clean_up_more
  rm -rf "$work"
}

kit_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-faults.XXXXXX")
  trap kit_clean_up EXIT
  trap 'exit 130' INT TERM HUP
  chmod 755 "$work"
  case $platform in
    windows) host="$build/tavrel_host.exe" ;;
    *) host="$build/tavrel_host" ;;
  esac
  [ -e "$host" ] || { echo "no host program at $host"; exit 1; }
}

# kit_project DIR CONTENT: a project tree under DIR, with CONTENT in datafiles/build.txt.
# Hosts run in DIR/tools/run, two folders below the root.
kit_project() {
  mkdir -p "$1/datafiles" "$1/tools/run"
  printf '%s' "$2" >"$1/datafiles/build.txt"
}

# The working directory's text as the library prints it on this platform.
kit_directory_text() {
  directory=$(cd "$1/tools/run" && pwd -P)
  if [ "$platform" = windows ]; then
    printf 'Z:%s' "$directory" | tr / '\\'
  else
    printf '%s' "$directory"
  fi
}

# kit_run_host PROJECT COMMAND...: the host in PROJECT/tools/run; under Wine in the build's
# own prefix (the wine_prefix fixture made it). The host keeps none of the kit's pipe ends,
# which would hold its gates open.
# kit_run_traced PROJECT TRACE INJECT COMMAND... runs it under strace -f (every process and
# thread it starts), its trace in TRACE, with the injection INJECT ("" for none).
kit_run_host() {
  project=$1
  shift
  if [ "$platform" = windows ]; then
    (cd "$project/tools/run" && exec "$build/wine-run" "$host" "$@" 8>&- 9>&-)
  else
    (cd "$project/tools/run" && exec "$host" "$@" 8>&- 9>&-)
  fi
}

kit_run_traced() {
  project=$1 trace=$2 inject=$3
  shift 3
  set -- "$host" "$@"
  if [ "$platform" = windows ]; then set -- "$build/wine-run" "$@"; fi
  if [ -n "$inject" ]; then set -- -e "inject=$inject" "$@"; fi
  (cd "$project/tools/run" && exec strace -f -qq -o "$trace" "$@" 8>&- 9>&-)
}

# What the file at $1 reads as: the whole number before its first "$" (without "_"), or
# nothing when it holds no such number (empty, no "$", anything else before the "$").
kit_number_in() {
  [ -f "$1" ] || return 0
  sed -n '1s/^\([+-]\{0,1\}[0-9_]*[0-9][0-9_]*\)\$.*/\1/p' "$1" | tr -d _ | sed 's/^+//;s/^\(-\{0,1\}\)0*\([0-9]\)/\1\2/'
}

# kit_shown FILE: the content of FILE as one line, bytes that do not print shown as \ooo.
kit_shown() {
  if [ -f "$1" ]; then
    od -An -c "$1" | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'
  else
    printf '<no file>'
  fi
}

# kit_six_lines OUT DIR: when OUT holds a load's six lines, prints the number the load
# started from; otherwise prints nothing. The second read shows the raised number.
kit_six_lines() {
  # Through the environment: awk -v would take the backslashes of a Wine path as escapes.
  KIT_DIRECTORY=$2 awk '
    { sub(/\r$/, ""); line[NR] = $0 }
    END {
      dir = ENVIRON["KIT_DIRECTORY"]
      if (NR != 6 || line[1] != dir " nil" || line[4] != dir " nil") exit
      n = line[3]
      if (n !~ /^-?[0-9]+$/ || line[2] != n "$" || line[6] != n + 1 || line[5] != (n + 1) "$") exit
      print n
    }' "$1"
}

# kit_reports ERR: how many fault reports ERR holds.
kit_reports() {
  grep -c '^src/store/helper\.cpp([1-9][0-9]*:[1-9][0-9]*) ' "$1" || true
}

# Wine hosts under strace must find their wineserver running: one started by a traced host
# would be traced and would outlive it. A host that waits on standard input keeps it up.
kit_keep_wineserver() {
  mkfifo "$work/keeper"
  "$build/wine-run" "$host" wait-stdin <"$work/keeper" >/dev/null 2>"$work/keeper.err" 8>&- &
  keeper_pid=$!
  exec 9>"$work/keeper"
  tries=0
  until grep -q waiting "$work/keeper.err" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "the Wine host that keeps wineserver up never started"; exit 1; }
    sleep 0.1
  done
}

kit_release_wineserver() {
  if [ -n "${keeper_pid:-}" ]; then
    exec 9>&-
    wait "$keeper_pid" 2>/dev/null || true
    keeper_pid=
  fi
}

# kit_start_together COUNT: the hosts that the caller started, each with "wait-stdin" first,
# its standard input "$work/gate" and its standard error "$work/err.N" (N from 1), go on at
# once when the gate's writer closes it, after every one of them has said that it waits.
kit_open_gate() {
  mkfifo "$work/gate"
  exec 8<>"$work/gate"
}

kit_start_together() {
  tries=0
  while :; do
    waiting=0
    i=1
    while [ "$i" -le "$1" ]; do
      if grep -q '^host: waiting' "$work/err.$i" 2>/dev/null; then waiting=$((waiting + 1)); fi
      i=$((i + 1))
    done
    [ "$waiting" -lt "$1" ] || break
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || { echo "only $waiting of $1 hosts came to the start"; exit 1; }
    sleep 0.1
  done
  exec 8>&-
}
