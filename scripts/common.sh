# What the scripts of tavrel_helper share, sourced by each after it defines usage(): their
# arguments, the one line that names a failed step, and configuring and building a preset.
# shellcheck shell=sh

script=$(basename "$0")
# Run on its own (with --help or anything else), it says what it is.
if [ "$script" = common.sh ]; then
  echo "scripts/common.sh is sourced by scripts/test.sh, demo.sh and install-deps.sh; see their --help."
  case "${1:-}" in -h|--help) exit 0 ;; *) exit 2 ;; esac
fi
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Refuses the command line with one line, exit status 2.
refuse() {
  echo "$script: $1 (try --help)" >&2
  exit 2
}

# Answers -h and --help, and refuses any other option: for the arguments a script does not
# take itself.
other_argument() {  # ARGUMENT
  case $1 in
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option $1" ;;
  esac
}

# The value that follows an option: `value=$(option_value "$@")` with "$1" the option.
option_value() {  # OPTION [VALUE...]
  [ $# -ge 2 ] || refuse "$1 needs a value"
  printf '%s' "$2"
}

# A run of steps: a scratch folder ($work, with $log for the output of one step) that goes at
# exit, and at a failure that did not say what failed, one line naming the step ($step).
start_steps() {  # FIRST_STEP
  work=$(mktemp -d)
  log=$work/log
  step=$1
  reported=false
  trap finish_steps EXIT
  trap 'exit 130' INT TERM
}

finish_steps() {
  status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ] && ! $reported; then
    echo "$script: $step failed" >&2
  fi
}

# Ends the run with one line saying what failed.
fail() {  # WHAT
  echo "$script: $1" >&2
  reported=true
  exit 1
}

# Configures and builds PRESET, printing a line for each library and program it links, by its
# file name (from CMake's own "Linking ..." description, which every generator prints); on a
# failure, the whole output.
build_preset() {  # PRESET
  step="the $1 configuration"
  if ! cmake --preset "$1" >"$log" 2>&1; then
    cat "$log" >&2
    fail "the $1 configuration failed"
  fi
  step="the $1 build"
  { status=0; cmake --build --preset "$1" --parallel "$jobs" 2>&1 || status=$?; echo $status >"$work/status"; } |
    tee "$log" | sed -u -n \
      -e 's/^\[\([^]]*\)\] Linking [^ ]* [a-z ]*library \(.*\/\)\{0,1\}\([^/]*\)$/  [\1] \3/p' \
      -e 's/^\[\([^]]*\)\] Linking [^ ]* [a-z ]*module \(.*\/\)\{0,1\}\([^/]*\)$/  [\1] \3/p' \
      -e 's/^\[\([^]]*\)\] Linking [^ ]* executable \(.*\/\)\{0,1\}\([^/]*\)$/  [\1] \3/p'
  if [ "$(cat "$work/status")" -ne 0 ]; then
    cat "$log" >&2
    fail "the $1 build failed"
  fi
}

# What each stage needs, one line each: STAGE|KIND|CHECK|DEBIAN PACKAGES|WHAT. A "need" stops
# the stage when its check fails; a "part" is one test or build that is skipped without its
# tool, with WHAT naming it. STAGE * is every stage; demo is scripts/demo.sh.
requirements() {
  cat <<'TABLE'
*|need|cmake|cmake|
*|need|generator|make|
native native-sanitize native-valgrind measure dfs cross|need|g++|g++|
native native-sanitize native-valgrind dfs cross|need|cc|gcc|
native native-sanitize native-valgrind dfs cross|need|googletest|googletest libgtest-dev|
native-valgrind|need|valgrind|valgrind|
windows dfs cross measure demo|need|x86_64-w64-mingw32-g++-posix|mingw-w64 g++-mingw-w64-x86-64-posix|
windows dfs cross measure demo|need|wine|wine wine64|
windows dfs cross|need|googletest-sources|googletest|
cross|need|aarch64-linux-gnu-g++|g++-aarch64-linux-gnu|
cross|need|arm-linux-gnueabihf-g++|g++-arm-linux-gnueabihf|
cross|need|i686-linux-gnu-g++|g++-i686-linux-gnu|
cross|need|riscv64-linux-gnu-g++|g++-riscv64-linux-gnu|
cross|need|s390x-linux-gnu-g++|g++-s390x-linux-gnu|
cross|need|powerpc64le-linux-gnu-g++|g++-powerpc64le-linux-gnu|
cross|need|qemu-aarch64|qemu-user|
cross|need|qemu-aarch64-static|qemu-user-static|
cross|need|i386-libraries|libc6:i386 libstdc++6:i386|
cross|need|unshare|util-linux|
measure|need|strace|strace|
measure|need|python3|python3|
measure|part|benchmark|libbenchmark-dev|the benchmarks against the floors
measure|part|sqlite3-dev|libsqlite3-dev|SQLite's row of the raise benchmark
fuzz|need|clang++|clang libclang-rt-dev|
native|part|benchmark|libbenchmark-dev|the benchmarks
dfs|part|benchmark|libbenchmark-dev|the benchmarks of the native build
native cross|part|pkg-config|pkgconf|the pkg-config consumer test
native|part|valgrind|valgrind|the test of threads under helgrind
native cross|part|dpkg-shlibdeps|dpkg-dev|the Debian packages
native cross|part|lintian|lintian|the lintian check of the Debian packages
native cross|part|hardening-check|devscripts|the hardening check of the built binaries
native windows cross|part|git|git|the README's FetchContent recipe
native windows cross|part|strace|strace|the fault tests made with strace
native windows cross|part|mkfs.ext4|e2fsprogs|the full-disk test
native windows cross|part|setpriv|util-linux|the tests run as an unprivileged user
native windows cross|part|losetup|mount|the power-cut test
native windows|part|fusermount|fuse|the tests on FUSE file systems (locks that stop where 32-bit offsets do, writes that half land)
native windows|part|fusepy|python3-fusepy|the tests on FUSE file systems (locks that stop where 32-bit offsets do, writes that half land)
dfs|part|glusterd|glusterfs-server|the GlusterFS tests
dfs|part|glusterfs|glusterfs-client|the GlusterFS tests
dfs|part|gluster|glusterfs-cli|the GlusterFS tests
dfs|part|ip|iproute2|the GlusterFS tests
dfs|part|nsenter|util-linux|the GlusterFS tests
dfs|part|strace|strace|the GlusterFS test of a lock lost on the network
TABLE
}

# The folders an installed CMake package may lie in: CMAKE_PREFIX_PATH's and the usual ones.
has_cmake_package() {  # CONFIG_FILE_NAME
  prefixes=$(printf '%s' "${CMAKE_PREFIX_PATH:-}" | tr ':;' '  ')
  for prefix in $prefixes /usr /usr/local /opt/homebrew; do
    for file in "$prefix"/lib/cmake/*/"$1" "$prefix"/lib/*/cmake/*/"$1" "$prefix"/lib64/cmake/*/"$1" \
        "$prefix"/share/cmake/*/"$1"; do
      [ -e "$file" ] && return 0
    done
  done
  return 1
}

# Whether the machine has what CHECK names (a command, or one of the special checks).
has() {  # CHECK
  case $1 in
    generator)
      case ${CMAKE_GENERATOR:-Unix Makefiles} in
        Ninja*) command -v ninja >/dev/null 2>&1 ;;
        *Makefiles) command -v make >/dev/null 2>&1 ;;
        *) true ;;
      esac ;;
    googletest-sources) [ -e /usr/src/googletest/CMakeLists.txt ] ;;
    googletest)
      has googletest-sources || has_cmake_package GTestConfig.cmake ||
        [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] ;;
    benchmark) has_cmake_package benchmarkConfig.cmake ;;
    sqlite3-dev) [ -e /usr/include/sqlite3.h ] ;;
    i386-libraries) [ -e /lib/ld-linux.so.2 ] && [ -e /usr/lib/i386-linux-gnu/libstdc++.so.6 ] ;;
    fusepy)  # Debian's module is fusepy; the system's python3, which a pyenv one may shadow
      for python in /usr/bin/python3 python3; do
        "$python" -c 'import fusepy' >/dev/null 2>&1 || "$python" -c 'import fuse; fuse.FUSE' >/dev/null 2>&1 && return 0
      done
      return 1 ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# What a check is called in a message.
check_name() {  # CHECK
  case $1 in
    generator) case ${CMAKE_GENERATOR:-Unix Makefiles} in Ninja*) echo ninja ;; *) echo make ;; esac ;;
    googletest) echo "GoogleTest (sources in /usr/src/googletest or a package)" ;;
    googletest-sources) echo "GoogleTest's sources (/usr/src/googletest)" ;;
    benchmark) echo "Google Benchmark" ;;
    sqlite3-dev) echo "SQLite's C headers" ;;
    fusepy) echo "Python's fusepy" ;;
    i386-libraries) echo "the i386 C and C++ libraries (Debian's multiarch)" ;;
    *) echo "$1" ;;
  esac
}

# The requirement lines of the STAGEs.
stage_requirements() {  # STAGE...
  requirements | while IFS='|' read -r stages kind check packages what; do
    for wanted in "$@"; do
      case " $stages " in
        " * "|*" $wanted "*) echo "$wanted|$kind|$check|$packages|$what" ;;
      esac
    done
  done
}

# The Debian packages for the names of the table: libclang-rt-dev is the fuzzer runtime of the
# clang that the machine has or that its clang package brings (libclang-rt-14-dev on Debian
# 12, libclang-rt-19-dev on Debian 13).
debian_packages() {  # NAME...
  for name in "$@"; do
    case $name in
      libclang-rt-dev)
        major=$(clang --version 2>/dev/null | sed -n '1s/.*clang version \([0-9]*\).*/\1/p')
        [ -n "$major" ] || major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9]*\)$/\1/p' | head -n 1)
        echo "libclang-rt-${major:-14}-dev" ;;
      *) echo "$name" ;;
    esac
  done
}

debian_like() {
  [ -r /etc/os-release ] || return 1
  # shellcheck disable=SC1091
  (. /etc/os-release && case " ${ID:-} ${ID_LIKE:-} " in *" debian "*|*" ubuntu "*) ;; *) exit 1 ;; esac)
}

# Installing applies on Debian and Ubuntu, as root, with apt-get and dpkg-query there, unless
# TAVREL_NO_INSTALL is set.
installs_here() {
  [ -z "${TAVREL_NO_INSTALL:-}" ] || [ "${TAVREL_NO_INSTALL}" = 0 ] || return 1
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1 &&
    command -v dpkg-query >/dev/null 2>&1 && debian_like
}

# Makes ready what the STAGEs need. Where installing applies it installs every missing package
# of theirs, parts included, and exports TAVREL_REQUIRE_ALL=1, so that nothing is skipped;
# elsewhere it says in one line each which part is skipped, and when a stage lacks what it
# needs, it says so per stage (with the apt-get line on Debian and Ubuntu) and exits 1.
prepare_stages() {  # STAGE...
  requirement_lines=$(stage_requirements "$@")
  if installs_here; then
    # shellcheck disable=SC2046
    wanted=$(debian_packages $(printf '%s\n' "$requirement_lines" | cut -d '|' -f 4) | sort -u)
    absent=""
    for package in $wanted; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        absent="$absent $package"
    done
    if [ -n "$absent" ]; then
      echo "$script: installing:$absent"
      export DEBIAN_FRONTEND=noninteractive
      # Packages of another architecture (libc6:i386) need it among dpkg's architectures.
      for foreign in $(printf '%s\n' $absent | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
        dpkg --print-foreign-architectures | grep -qx "$foreign" || dpkg --add-architecture "$foreign"
      done
      apt-get update -q >/dev/null
      # shellcheck disable=SC2086
      apt-get install -y -q --no-install-recommends $absent >/dev/null
    fi
    TAVREL_REQUIRE_ALL=1
    export TAVREL_REQUIRE_ALL
  fi
  lacking="" lacking_packages=""
  for stage in "$@"; do
    stage_lacks=""
    while IFS='|' read -r line_stage kind check packages what; do
      [ "$line_stage" = "$stage" ] && ! has "$check" || continue
      if [ "$kind" = need ] || [ "${TAVREL_REQUIRE_ALL:-}" = 1 ]; then
        stage_lacks="$stage_lacks $(check_name "$check")"
        lacking_packages="$lacking_packages $packages"
      else
        echo "$script: $stage: no $(check_name "$check"): skipping $what"
      fi
    done <<LINES
$requirement_lines
LINES
    [ -z "$stage_lacks" ] || lacking="$lacking
$script: the $stage stage needs:$stage_lacks"
  done
  [ -n "$lacking" ] || return 0
  echo "${lacking#?}" >&2
  if debian_like; then
    # shellcheck disable=SC2086
    packages=$(debian_packages $lacking_packages | sort -u | tr '\n' ' ')
    echo "$script: install them with: sudo apt-get update && sudo apt-get install -y --no-install-recommends ${packages% }" >&2
  fi
  reported=true
  exit 1
}
