#!/bin/sh
# Runs every test: natively, under AddressSanitizer and UndefinedBehaviorSanitizer, under
# valgrind memcheck, the Windows build under Wine, two machines sharing a project over
# GlusterFS, the .so of every other Debian architecture under qemu-user, the measured limits,
# and each fuzz target for a bounded time.
set -eu

all_stages="native native-sanitize native-valgrind windows dfs cross measure fuzz"
seconds=${TAVREL_FUZZ_SECONDS:-15}

usage() {
  cat <<USAGE
usage: sh scripts/test.sh [STAGE...]

Builds and runs every test of tavrel_helper, stage after stage, each in build/PRESET:
  native           g++: the unit and library tests, the header in every C and C++
                   standard, and programs built against an install prefix (find_package,
                   pkg-config) and against the sources (add_subdirectory)
  native-sanitize  the tests under AddressSanitizer and UndefinedBehaviorSanitizer
  native-valgrind  the tests, every process they start included, under valgrind memcheck
  windows          mingw-w64: the DLL's tests and a find_package program under Wine
  dfs              two machines sharing a project over GlusterFS (root only): glusterd in
                   a network namespace of its own, two client mounts of one volume, native
                   hosts (build/native) and hosts under Wine (build/windows) on both; and
                   one machine cut off from a replica 3 volume while a native host of its
                   own sits inside its turn, until the server gives its lock away
  cross            the .so and all its tests for arm64, armhf, i386, riscv64, s390x and
                   ppc64el (presets linux-ARCH, Debian's cross compilers), under qemu-user
                   registered in a namespace of the stage's own (i386 runs directly), and
                   hosts of the i386 build with x86-64 and Wine hosts in one project
  measure          the measuring kit (presets native-measure and windows-measure): the
                   stripped .so and DLL, the system calls of a load and the DLL's calls
                   into other DLLs against the floors, and the heap a DLL load
                   keeps, each failing past its limit
  fuzz             each libFuzzer target for TAVREL_FUZZ_SECONDS seconds (now $seconds)
With no STAGE it runs them all, in this order. First it checks for the tools that the
chosen stages need, each stage only its own (scripts/install-deps.sh --help lists them):
on Debian or Ubuntu as root it installs what is missing with apt-get, and then nothing
is skipped; elsewhere a missing tool stops the run with a line per stage saying what it
lacks, and a part whose tool is missing (Google Benchmark, pkg-config, lintian,
hardening-check, ...) is skipped with one line. Builds print a line for each library and
program they link; a failure prints what went wrong and ends with one line naming the
stage that failed.

Environment:
  TAVREL_FUZZ_SECONDS  how long each fuzz target runs, in seconds (default 15)
  TAVREL_NO_INSTALL=1  install nothing, even as root on Debian or Ubuntu: only check
  TAVREL_REQUIRE_ALL=1 fail rather than skip the tests whose tool is missing (set by
                       this script itself where it installs)
USAGE
}

. "$(dirname "$0")/common.sh"

stages=""
for argument in "$@"; do
  case $argument in
    native|native-sanitize|native-valgrind|windows|dfs|cross|measure|fuzz) stages="$stages $argument" ;;
    -*) other_argument "$argument" ;;
    *) refuse "no stage $argument" ;;
  esac
done
[ -n "$stages" ] || stages=$all_stages

cd "$root"
start_steps "installing the packages"

# Builds a preset and runs its tests.
build_and_test() {  # PRESET
  build_preset "$1"
  step="the $1 tests"
  ctest --preset "$1" --parallel "$jobs" --no-tests=error || fail "the $1 tests failed"
}

fuzz() {
  build_preset fuzz
  step="the fuzz tests"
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

# Hosts of both builds on two client mounts of one GlusterFS volume (tests/dfs/gluster.sh), and
# a machine cut off from the server while one of its hosts sits inside its turn
# (tests/dfs/gluster_lease.sh).
dfs() {
  build_preset native
  build_preset windows
  step="the dfs tests"
  for dfs_test in "gluster.sh build/native build/windows" "gluster_lease.sh build/native"; do
    # shellcheck disable=SC2086
    set -- $dfs_test
    dfs_script=tests/dfs/$1
    shift
    status=0
    sh "$dfs_script" "$@" || status=$?
    case $status in
      0) ;;
      77) [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] ||
        fail "the dfs test $dfs_script was skipped, and TAVREL_REQUIRE_ALL=1 asks for every test" ;;
      *) fail "the dfs test $dfs_script failed" ;;
    esac
  done
}

# Each architecture of the cross stage: dpkg's name, the emulator and the target's folder
# (as in cmake/toolchains); no emulator where the machine runs the programs itself.
cross_architectures='arm64 qemu-aarch64 aarch64-linux-gnu
armhf qemu-arm arm-linux-gnueabihf
i386 - i686-linux-gnu
riscv64 qemu-riscv64 riscv64-linux-gnu
s390x qemu-s390x s390x-linux-gnu
ppc64el qemu-ppc64le powerpc64le-linux-gnu'

# Every other Debian architecture: each builds and runs its whole test suite, the programs that
# the tests start by path through the emulator that scripts/with-emulator.sh registers for them.
# Where no registration can be made, the tests that start no program by path run alone.
cross() {
  build_preset native
  build_preset windows
  printf '%s\n' "$cross_architectures" >"$work/architectures"
  while read -r arch qemu triple; do
    started_arch=$(date +%s)
    build_preset "linux-$arch"
    step="the linux-$arch tests"
    if [ "$qemu" = - ]; then
      ctest --preset "linux-$arch" --parallel "$jobs" --no-tests=error </dev/null || fail "the linux-$arch tests failed"
    else
      # The loop-mount tests start their hosts under the emulator themselves, outside.
      ctest --preset "linux-$arch" -L loop_mount </dev/null || fail "the linux-$arch tests failed"
      status=0
      sh scripts/with-emulator.sh "$qemu" "/usr/$triple" \
        ctest --preset "linux-$arch" -LE loop_mount --parallel "$jobs" --no-tests=error </dev/null 2>"$log" || status=$?
      if [ "$status" = 125 ]; then
        [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] || { cat "$log" >&2; fail "$qemu cannot be registered, and TAVREL_REQUIRE_ALL=1 asks for every test"; }
        echo "$script: cross: $(tail -n 1 "$log"): linux-$arch runs only its unit tests, under $qemu"
        ctest --preset "linux-$arch" -R '^tavrel_unit_tests$' </dev/null || fail "the linux-$arch tests failed"
      elif [ "$status" != 0 ]; then
        cat "$log" >&2
        fail "the linux-$arch tests failed"
      fi
    fi
    "$triple-strip" -o "$work/stripped.so" "build/linux-$arch/libtavrel_helper.so.1"
    echo "linux-$arch: the stripped .so $(stat -c %s "$work/stripped.so") bytes, tests passed in $(($(date +%s) - started_arch)) s"
  done <"$work/architectures"
  step="the mixed-build tests"
  for other in build/native build/windows; do
    status=0
    sh tests/faults/mixed_builds.sh unlisted build/linux-i386 "$other" </dev/null || status=$?
    case $status in
      0) ;;
      77) [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] || fail "the mixed-build test with $other was skipped, and TAVREL_REQUIRE_ALL=1 asks for every test" ;;
      *) fail "the mixed-build test with $other failed" ;;
    esac
  done
}

# shellcheck disable=SC2086
prepare_stages $stages
for stage in $stages; do
  started=$(date +%s)
  echo "== $stage"
  case $stage in
    fuzz) fuzz ;;
    dfs) dfs ;;
    cross) cross ;;
    measure) build_and_test native-measure; build_and_test windows-measure ;;
    *) build_and_test "$stage" ;;
  esac
  echo "== $stage: passed in $(($(date +%s) - started)) s"
done
echo "all tests passed"
