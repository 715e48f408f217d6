# Shared by the test scripts (sourced, not run): project trees, hosts of either platform,
# what a host printed and what the build file reads as, and how a script judges it.
#
# A script sets `build` (the build folder) and `platform` (posix or windows), or `host` (the
# host program) and `platform` where it has no build folder, and calls kit_start, which makes
# the work folder and removes it, with whatever the script adds to kit_clean_up_more, when the
# script ends.

SKIPPED=77

# Run on its own (with --help or anything else), it says what it is.
if [ "$(basename "$0")" = fault_kit.sh ]; then
  sed -n '1,7s/^# \{0,1\}//p' "$0"
  case "${1:-}" in -h|--help) exit 0 ;; *) exit 2 ;; esac
fi

# The comment block under a script's first line is its help text.
kit_usage() {
  sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p;}' "$0"
}

# kit_arguments COUNT "$@": the help text for -h or --help; at least COUNT arguments, or the
# help text and status 2.
kit_arguments() {
  least=$1
  shift
  for argument in "$@"; do
    case $argument in
      -h|--help) kit_usage; exit 0 ;;
    esac
  done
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

# kit_need_fuse: root, /dev/fuse, fusermount and a python3 with fusepy (kept in fs_python) for
# this folder's test file systems; skips without them.
kit_need_fuse() {
  [ "$(id -u)" = 0 ] && [ -c /dev/fuse ] || kit_skip "not root or no /dev/fuse: cannot mount the FUSE file system"
  command -v fusermount >/dev/null 2>&1 || kit_skip "no fusermount to unmount the FUSE file system"
  fs_python=
  for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import fusepy' 2>/dev/null || "$candidate" -c 'import fuse; fuse.FUSE' 2>/dev/null; then
      fs_python=$candidate
      return 0
    fi
  done
  kit_skip "no python3 with fusepy (Debian's python3-fusepy) for the FUSE file system"
}

# kit_mount_fuse MOUNT SCRIPT ARGUMENT...: the file system SCRIPT started with its ARGUMENTs
# (which name MOUNT), its output in "$work/fs.log" and its process in fs_pid, once MOUNT is
# mounted; skips when it never is. kit_unmount_fuse MOUNT, for kit_clean_up_more, undoes it.
kit_mount_fuse() {
  fs_mount=$1 fs_script=$2
  shift 2
  "$fs_python" "$fs_script" "$@" >"$work/fs.log" 2>&1 8>&- &
  fs_pid=$!
  tries=0
  until mountpoint -q "$fs_mount"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$fs_pid" 2>/dev/null; then
      kit_skip "the FUSE file system did not mount: $(tail -n 1 "$work/fs.log")"
    fi
    sleep 0.1
  done
}

kit_unmount_fuse() {
  if mountpoint -q "$1" 2>/dev/null; then fusermount -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true; fi
  if [ -n "${fs_pid:-}" ]; then wait "$fs_pid" 2>/dev/null || true; fi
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
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-$(basename "$0" .sh).XXXXXX")
  trap kit_clean_up EXIT
  trap 'exit 130' INT TERM HUP
  chmod 755 "$work"
  if [ -z "${host:-}" ]; then
    case $platform in
      windows) host="$build/tavrel_host.exe" ;;
      *) host="$build/tavrel_host" ;;
    esac
  fi
  [ -e "$host" ] || { echo "no host program at $host"; exit 1; }
  # The facts the build's library is built with (cmake/facts.cmake): what it names in its
  # reports (build_path, build_folder, reporting_source), its lock bytes, bounds and lease. The
  # Python fixtures import them as tavrel_facts.
  if [ -n "${build:-}" ]; then
    [ -f "$build/facts/tavrel_facts.sh" ] || { echo "no facts/tavrel_facts.sh in $build: not a build folder"; exit 1; }
    . "$build/facts/tavrel_facts.sh"
    PYTHONPATH=$(cd "$build/facts" && pwd)${PYTHONPATH:+:$PYTHONPATH}
    export PYTHONPATH
    kit_at=$(printf '%s' "$reporting_source" | sed 's/[][\\.*^$/]/\\&/g')
  fi
}

# The host program as the kit starts it: under Wine in the build's own prefix (the wine_prefix
# fixture made it). It keeps none of the kit's pipe ends, which would hold its gates open.
# TAVREL_EMULATOR (a build for another architecture: "qemu-aarch64 -L /usr/aarch64-linux-gnu")
# runs it under the emulator, so that it starts where no binfmt_misc registration does (the
# loop-mount tests, whose mounts need the machine's own namespaces).
kit_host() {
  if [ "$platform" = windows ]; then
    exec "$build/wine-run" "$host" "$@" 8>&- 9>&-
  elif [ -n "${TAVREL_EMULATOR:-}" ]; then
    # shellcheck disable=SC2086
    exec $TAVREL_EMULATOR "$host" "$@" 8>&- 9>&-
  else
    exec "$host" "$@" 8>&- 9>&-
  fi
}

# kit_project DIR CONTENT: a project tree under DIR as the host lays it out, with CONTENT in
# its build file. The layout is the same for every tree of a build: hosts run in
# DIR/$kit_run, and the build file is DIR/$kit_file in the folder DIR/$kit_folder.
# Under a busy machine one Wine start in some thousands fails before the program runs, saying
# nothing, so a Windows host that made no tree and said nothing is started once more: making
# the tree again makes the same tree.
kit_project() {
  mkdir -p "$1"
  tries=0 status=1
  while [ "$status" != 0 ] && [ "$tries" -lt 2 ]; do
    tries=$((tries + 1)) status=0
    (cd "$1" && kit_host --make-project-tree) >"$work/layout" 2>"$work/layout.err" </dev/null || status=$?
    if [ "$platform" != windows ] || [ -s "$work/layout" ] || [ -s "$work/layout.err" ]; then break; fi
  done
  if [ "$status" != 0 ]; then
    echo "the host could not make a project tree in $1 (exit status $status): $(head -c 2000 "$work/layout.err")"
    exit 1
  fi
  kit_run=$(sed -n '1{s/\r$//;p;}' "$work/layout")
  kit_file=$(sed -n '2{s/\r$//;p;}' "$work/layout")
  kit_folder=$(dirname "$kit_file")
  printf '%s' "$2" >"$1/$kit_file"
}

# The working directory's text as the library prints it on this platform.
kit_directory_text() {
  directory=$(cd "$1/$kit_run" && pwd -P)
  if [ "$platform" = windows ]; then
    printf 'Z:%s' "$directory" | tr / '\\'
  else
    printf '%s' "$directory"
  fi
}

# kit_run_host PROJECT COMMAND...: the host (kit_host) in PROJECT's working directory.
# kit_run_traced PROJECT TRACE INJECT COMMAND... runs it under strace -f (every process and
# thread it starts), its trace in TRACE, with the injection INJECT ("" for none).
kit_run_host() {
  project=$1
  shift
  (cd "$project/$kit_run" && kit_host "$@")
}

kit_run_traced() {
  project=$1 trace=$2 inject=$3
  shift 3
  set -- "$host" "$@"
  if [ "$platform" = windows ]; then set -- "$build/wine-run" "$@"; fi
  if [ -n "$inject" ]; then set -- -e "inject=$inject" "$@"; fi
  (cd "$project/$kit_run" && exec strace -f -qq -o "$trace" "$@" 8>&- 9>&-)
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
  grep -c "^$kit_at([1-9][0-9]*:[1-9][0-9]*) " "$1" || true
}

# kit_normalize_err RAW: RAW as the scripts spell it: each report's location, which moves with
# every edit of the library's source, becomes "{at}"; lines end with "\n" alone.
kit_normalize_err() {
  sed -e "s/^$kit_at([1-9][0-9]*:[1-9][0-9]*)/{at}/" -e 's/\r$//' "$1"
}

# kit_expect_same WHAT EXPECTED ACTUAL: shows how ACTUAL differs from EXPECTED and sets failed.
kit_expect_same() {
  if ! cmp -s "$2" "$3"; then
    echo "$1 differs:"
    diff "$2" "$3" || true
    failed=true
  fi
}

# kit_expect_content FILE CONTENT WHAT: says WHAT and what FILE holds, and sets failed, when
# FILE does not hold CONTENT.
kit_expect_content() {
  content=$(cat "$1")
  if [ "$content" != "$2" ]; then
    echo "$3: $content"
    failed=true
  fi
}

# kit_expect_status STATUS WHAT: says WHAT ended with STATUS, and sets failed, unless it is 0.
kit_expect_status() {
  if [ "$1" != 0 ]; then
    echo "$2 ended with $1"
    failed=true
  fi
}

# kit_judge_turns START HOSTS WHAT: HOSTS hosts each loaded once from START, and the numbers
# they printed their six lines from are in "$work/numbers": no number may stand there twice,
# and the file must end exactly HOSTS higher. Ends the script.
kit_judge_turns() {
  twice=$(sort -n "$work/numbers" | uniq -d | tr '\n' ' ')
  if [ -n "$twice" ]; then
    echo "numbers handed out twice: $twice"
    failed=true
  fi
  now=$(kit_number_in "$project/$kit_file")
  echo "$3 from $1: the file ends at ${now:-<unreadable>}, $(wc -l <"$work/numbers") printed their six lines"
  [ "$now" = $(($1 + $2)) ] || failed=true
  if $failed; then exit 1; fi
  echo "ok: the file ends exactly $2 higher, with no number twice"
}

# Wine hosts under strace must find their wineserver running: one started by a traced host
# would be traced and would outlive it. A host that waits on standard input keeps it up.
kit_keep_wineserver() {
  mkfifo "$work/keeper"
  "$build/wine-run" "$host" wait-stdin <"$work/keeper" >/dev/null 2>"$work/keeper.err" 8>&- &
  keeper_pid=$!
  exec 9>"$work/keeper"
  kit_await "$work/keeper.err" waiting "the Wine host that keeps wineserver up never started" 60
}

kit_release_wineserver() {
  if [ -n "${keeper_pid:-}" ]; then
    exec 9>&-
    wait "$keeper_pid" 2>/dev/null || true
    keeper_pid=
  fi
}

# kit_started ERR COMMAND...: COMMAND, a host that the caller starts with its standard error
# in the file ERR, and once more where a Wine host ended with status 1 before it said a word:
# under a busy machine one Wine start in some thousands fails so, before the program runs.
# A host always says at least that it waits or why not, so nothing that ran is run twice.
kit_started() {
  started_err=$1
  shift
  started_status=0
  "$@" || started_status=$?
  case " $* " in
    *wine*)
      if [ "$started_status" = 1 ] && [ ! -s "$started_err" ]; then
        started_status=0
        "$@" || started_status=$?
      fi ;;
  esac
  return "$started_status"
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
    if [ "$tries" -ge 1200 ]; then
      echo "only $waiting of $1 hosts came to the start"
      i=1
      while [ "$i" -le "$1" ]; do
        grep -q '^host: waiting' "$work/err.$i" 2>/dev/null || sed -n "1,5s/^/  host $i: /p" "$work/err.$i" 2>/dev/null
        i=$((i + 1))
      done
      exit 1
    fi
    sleep 0.1
  done
  exec 8>&-
}

# kit_loads_in OUT DIR: the number that each load in OUT started from, one a line, when OUT
# holds loads' six lines one after another (a host that loads again and again). A load whose
# second read showed another number than its raise wrote has that number after its own
# ("41 57"); one whose six lines are not as they should be has "broken" after its number, or
# stands as "broken" alone when it showed no number.
kit_loads_in() {
  KIT_DIRECTORY=$2 awk '
    { sub(/\r$/, ""); line[++count] = $0 }
    END {
      dir = ENVIRON["KIT_DIRECTORY"]
      for (i = 1; i <= count; i += 6) {
        n = line[i + 2]
        m = line[i + 5]
        if (i + 5 > count || line[i] != dir " nil" || line[i + 3] != dir " nil" || n !~ /^-?[0-9]+$/ ||
            m !~ /^-?[0-9]+$/ || line[i + 1] != n "$" || line[i + 4] != m "$")
          print (n ~ /^-?[0-9]+$/ ? n " broken" : "broken")
        else
          print (m == n + 1 ? n : n " " m)
      }
    }' "$1"
}

# kit_judge_loads NAME LOADS ERR: judges "$work/loads" (kit_loads_in of one host that loaded
# LOADS times, its standard error in ERR) and adds its numbers to "$work/numbers": every load
# printed its six lines or reported, its raise showed in its second read, and no number was
# lower than one before it. Says what went wrong and sets failed; leaves the reports in
# `reports`.
kit_judge_loads() {
  printed=$(grep -c -v broken "$work/loads" || true)
  broken=$(grep -c broken "$work/loads" || true)
  reports=$(kit_reports "$3")
  if [ "$broken" != 0 ] || [ $((printed + reports)) != "$2" ]; then
    echo "$1: $printed of $2 loads printed their six lines, $broken printed others, $reports reported:"
    sed 's/^/  err: /' "$3" | grep -v 'host: loaded' | tail -n 6
    failed=true
  fi
  other=$(awk 'NF == 2 && $2 != "broken" { shown++ } END { print shown + 0 }' "$work/loads")
  if [ "$other" != 0 ]; then
    echo "$1: $other loads read back a number that another host wrote after their raise (first: $(awk 'NF == 2 && $2 != "broken" { print $1 " then " $2; exit }' "$work/loads"))"
    failed=true
  fi
  back=$(awk '/^[0-9-]/ { if (seen && $1 < last) { print last " then " $1; exit } last = $1; seen = 1 }' "$work/loads")
  if [ -n "$back" ]; then
    echo "$1 saw the number go back: $back"
    failed=true
  fi
  awk '/^[0-9-]/ { print $1 }' "$work/loads" >>"$work/numbers"
}

# kit_judge_count START NAME: the numbers in "$work/numbers" were all handed out in a project
# that started at START: none may stand there twice, and the file must end exactly as many
# higher. Says how it ended and sets failed.
kit_judge_count() {
  twice=$(sort -n "$work/numbers" | uniq -d | wc -l)
  handed=$(wc -l <"$work/numbers")
  now=$(kit_number_in "$project/$kit_file")
  lost=$(($1 + handed - ${now:-0}))
  echo "$2: $handed handed out from $1, the file ends at ${now:-<unreadable>}: $lost lost, $twice twice"
  if [ "$lost" != 0 ] || [ "$twice" != 0 ]; then failed=true; fi
}

# kit_await_read TRACE WHAT: waits (at most 30 s) until the host traced into TRACE, whose first
# read strace delays, has come to that read, and so holds the project's locks; WHAT names it
# in the failure.
kit_await_read() {
  kit_await "$1" 'pread64(' "$2 never came to its read"
}

# kit_await FILE PATTERN WHAT [SECONDS]: waits (at most SECONDS, 30 unless given) until a line
# of FILE matches PATTERN (grep's), while another process writes it; else says WHAT and what
# FILE shows, and ends the script.
kit_await() {
  tries=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge $((${4:-30} * 20)) ]; then
      echo "$3"
      sed 's/^/  shows: /' "$1" 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
}

# kit_say_problems NAME [LABEL FILE]...: when `problems` holds any ("; one; two"), says them
# after NAME, then what the build file holds and each FILE's lines after its LABEL, sets failed
# and returns 1; returns 0 when there are none.
kit_say_problems() {
  [ -n "$problems" ] || return 0
  echo "$1: ${problems#; }"
  echo "  file: $(kit_shown "$project/$kit_file")"
  shift
  while [ "$#" -ge 2 ]; do
    sed "s/\r\$//;s/^/  $1: /" "$2"
    shift 2
  done
  failed=true
  return 1
}
