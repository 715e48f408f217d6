#!/bin/sh
# Runs every test: natively, under AddressSanitizer and UndefinedBehaviorSanitizer, under
# valgrind memcheck, the Windows build under Wine, and each fuzz target for a bounded time.
set -eu

all_stages="native native-sanitize native-valgrind windows fuzz"
seconds=${TAVREL_FUZZ_SECONDS:-15}

usage() {
  cat <<EOF
usage: sh scripts/test.sh [STAGE...]

Builds and runs every test of tavrel_helper, stage after stage, each in build/STAGE:
  native           g++: the unit and library tests, the header in every C and C++
                   standard, and programs built against an install prefix (find_package,
                   pkg-config) and against the sources (add_subdirectory)
  native-sanitize  the tests under AddressSanitizer and UndefinedBehaviorSanitizer
  native-valgrind  the tests, every process they start included, under valgrind memcheck
  windows          mingw-w64: the DLL's tests and a find_package program under Wine
  fuzz             each libFuzzer target for TAVREL_FUZZ_SECONDS seconds (now $seconds)
With no STAGE it runs them all, in this order. First it installs what is missing
(scripts/install-deps.sh). Builds print a line per target built; a failure prints what
went wrong and ends with one line naming the stage that failed.

Environment:
  TAVREL_FUZZ_SECONDS  how long each fuzz target runs, in seconds (default 15)
EOF
}

stages=""
for argument in "$@"; do
  case $argument in
    -h|--help) usage; exit 0 ;;
    native|native-sanitize|native-valgrind|windows|fuzz) stages="$stages $argument" ;;
    *) echo "test.sh: no stage $argument (try --help)" >&2; exit 2 ;;
  esac
done
[ -n "$stages" ] || stages=$all_stages

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
log=$work/log
stage="installing the packages"
reported=false
finish() {
  status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ] && ! $reported; then
    echo "test.sh: $stage failed" >&2
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# Ends the run with the one line that names the failed stage.
fail() {
  echo "test.sh: $1" >&2
  reported=true
  exit 1
}

# Configures and builds a preset, printing one line per target built; on failure, the
# whole output.
build() {
  stage="the $1 build"
  if ! cmake --preset "$1" >"$log" 2>&1; then
    cat "$log" >&2
    fail "the $1 configuration failed"
  fi
  { status=0; cmake --build --preset "$1" --parallel "$jobs" 2>&1 || status=$?; echo $status >"$work/status"; } |
    tee "$log" | sed -u -n 's/^\[ *\([0-9]*\)%\] Built target \(.*\)$/  [\1%] \2/p'
  if [ "$(cat "$work/status")" -ne 0 ]; then
    cat "$log" >&2
    fail "the $1 build failed"
  fi
}

fuzz() {
  build fuzz
  stage="the fuzz tests"
  for target in fuzz_parse_decimal_integer fuzz_find_byte fuzz_format_double fuzz_read_path; do
    corpus="build/fuzz/corpus/${target#fuzz_}"
    mkdir -p "$corpus" build/fuzz/faults
    if ! "build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=0 \
        -artifact_prefix=build/fuzz/faults/ "$corpus" "fuzz/corpus/${target#fuzz_}" >"$log" 2>&1; then
      cat "$log" >&2
      fail "the fuzz tests failed: $target found a fault (its input is in build/fuzz/faults)"
    fi
    echo "$target: clean for ${seconds}s"
  done
}

"$root/scripts/install-deps.sh"
for preset in $stages; do
  started=$(date +%s)
  echo "== $preset"
  if [ "$preset" = fuzz ]; then
    fuzz
  else
    build "$preset"
    stage="the $preset tests"
    ctest --preset "$preset" --parallel "$jobs" || fail "the $preset tests failed"
  fi
  echo "== $preset: passed in $(($(date +%s) - started)) s"
done
echo "all tests passed"
