#!/bin/sh
# Counts the system calls of loading libtavrel_helper.so beside the floor (tools/measure: the
# least work a durable shared counter must do, straight on the system calls), both loaded by a
# bare C loop.
set -eu

# A steady load may make this many times the floor's calls, a fresh process this many.
steady_limit=1.6 fresh_limit=1.35

usage() {
  cat <<USAGE
usage: sh scripts/count-syscalls.sh [--library SO] [--floor SO] [--loads N] [BUILD_DIR]

Traces tavrel_load_loop with strace -f -c in a temporary project tree (the build file starts
at 0\$) and prints, for the library and for the floor:
  - per load in the steady state of a loop of loads (the calls of N more loads, divided by N),
    with standard output on /dev/null and on a regular file, call by call;
  - the whole process of a fresh start with one load;
  - the median time of such a fresh process over 200 runs (the process start included);
and the ratios, against the limits $steady_limit (steady state) and $fresh_limit (fresh process).
It fails (exit status 1) when a ratio is over its limit, and exits with status 77 when strace is
missing or may not trace here.

  BUILD_DIR      a native build with the measuring kit (TAVREL_MEASURE, as in the
                 native-measure preset), already built (default build/native-measure)
  --library SO   the library to measure (default BUILD_DIR/libtavrel_helper.so)
  --floor SO     what to measure it against (default BUILD_DIR/libtavrel_floor.so)
  --loads N      loads in the longer loop, 2 or more (default 20; the shorter one has half)
USAGE
}

. "$(dirname "$0")/common.sh"

build=build/native-measure library="" floor="" loads=20
while [ $# -gt 0 ]; do
  case "$1" in
    --library) library=$(option_value "$@"); shift 2 ;;
    --floor) floor=$(option_value "$@"); shift 2 ;;
    --loads) loads=$(option_value "$@"); shift 2 ;;
    -*) other_argument "$1" ;;
    *) build=$1; shift ;;
  esac
done
case $loads in
  ''|*[!0-9]*|0|1) refuse "--loads takes a whole number from 2" ;;
esac
if ! command -v strace >/dev/null; then
  echo "$script: strace is missing (apt-get install strace)" >&2
  exit 77
fi
if ! strace -f -o /dev/null true 2>/dev/null; then
  echo "$script: strace may not trace here (ptrace is not permitted)" >&2
  exit 77
fi
build=$(cd "$build" && pwd)
library=$(realpath "${library:-$build/libtavrel_helper.so}")
floor=$(realpath "${floor:-$build/libtavrel_floor.so}")
loop=$build/tavrel_load_loop
for file in "$loop" "$library" "$floor"; do
  [ -e "$file" ] || { echo "$script: no $file: build the native-measure preset first" >&2; exit 1; }
done

project=$(mktemp -d)
trap 'rm -rf "$project"' EXIT
mkdir -p "$project/datafiles" "$project/tools/run"
printf '0$' >"$project/datafiles/build.txt"
cd "$project/tools/run"

# "CALLS NAME" for each system call of one traced run, and "CALLS total".
trace() {  # OUTPUT LIBRARY COUNT
  out=$1
  shift
  strace -f -c -o "$project/summary" "$loop" "$@" >"$out"
  awk '$NF != "syscall" && $4 ~ /^[0-9]+$/ { print $4, $NF }' "$project/summary"
}

# Calls per load in the steady state: the difference between a loop of N loads and one of N/2.
steady() {  # LIBRARY OUTPUT
  trace "$2" "$1" $((loads / 2)) >"$project/short"
  trace "$2" "$1" "$loads" >"$project/long"
  awk -v n=$((loads - loads / 2)) 'NR == FNR { short[$2] = $1; next }
    { per = ($1 - short[$2]) / n; if (per != 0) printf "%g %s\n", per, $2 }' "$project/short" "$project/long"
}

# Microseconds of a fresh process with one load, the median and the fastest of 200 runs of
# each library taken in turns, so that a busy machine weighs on both alike.
fresh_times() {  # LIBRARY FLOOR
  python3 - "$loop" "$1" "$2" <<'PYTHON'
import statistics, subprocess, sys, time
loop, libraries = sys.argv[1], sys.argv[2:]
times = {library: [] for library in libraries}
for _ in range(200):
    for library in libraries:
        start = time.perf_counter()
        subprocess.run([loop, library, "1"], stdout=subprocess.DEVNULL, check=True)
        times[library].append((time.perf_counter() - start) * 1e6)
print(" against ".join(f"{statistics.median(times[l]):.0f} us (fastest {min(times[l]):.0f} us)" for l in libraries))
PYTHON
}

total_of() { awk '$2 == "total" { print $1 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
status=0
# "within" or "over" the limit, from the counts themselves; over fails the run.
verdict() {  # LIBRARY FLOOR LIMIT
  if awk -v l="$1" -v m="$2" -v t="$3" 'BEGIN { exit !(l <= m * t) }'; then echo within; else echo over; fi
}

steady "$library" /dev/null >"$project/library.null"
steady "$floor" /dev/null >"$project/floor.null"
steady "$library" "$project/out.txt" >"$project/library.file"
steady "$floor" "$project/out.txt" >"$project/floor.file"
trace /dev/null "$library" 1 >"$project/library.fresh"
trace /dev/null "$floor" 1 >"$project/floor.fresh"

echo "library: $library"
echo "floor:   $floor"
echo
echo "per load, steady state, standard output on /dev/null (library / floor):"
awk 'NR == FNR { floor[$2] = $1; names[$2] = 1; next } { library[$2] = $1; names[$2] = 1 }
  END { for (name in names) if (name != "total")
          printf "  %-16s %6g %6g\n", name, library[name] + 0, floor[name] + 0 }' \
  "$project/floor.null" "$project/library.null" | sort
for output in null file; do
  l=$(total_of <"$project/library.$output")
  m=$(total_of <"$project/floor.$output")
  r=$(ratio "$l" "$m")
  v=$(verdict "$l" "$m" "$steady_limit")
  [ "$v" = within ] || status=1
  echo "per load, steady state, standard output on $( [ $output = null ] && echo /dev/null || echo a file ):" \
    "$l against $m, ratio $r ($v the limit $steady_limit)"
done
l=$(total_of <"$project/library.fresh")
m=$(total_of <"$project/floor.fresh")
r=$(ratio "$l" "$m")
v=$(verdict "$l" "$m" "$fresh_limit")
[ "$v" = within ] || status=1
echo "fresh process with one load: $l against $m, ratio $r ($v the limit $fresh_limit)"
echo "fresh process with one load, median of 200: $(fresh_times "$library" "$floor")"
exit $status
