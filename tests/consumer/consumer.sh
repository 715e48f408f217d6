#!/bin/sh
# The library as its users meet it. "install" installs this build into a prefix and checks
# what lands there; "load_example" runs the README's run-time loading example from the build;
# "host" runs the installed sample host; the others build a C program of a few lines against
# the prefix (find_package, pkg_config) or against the sources (add_subdirectory). Each runs
# its program in a project tree, Windows programs under Wine, and checks the six lines and
# the raised number.
#
# usage: consumer.sh STAGE SOURCE_DIR BUILD_DIR PLATFORM C_COMPILER OBJDUMP
set -eu
case "${1:-}" in
  -h|--help|"")
    sed -n '2,9s/^# \{0,1\}//p' "$0"
    exit 0 ;;
esac
[ $# -eq 6 ] || { echo "consumer.sh: six arguments (try --help)" >&2; exit 2; }
stage=$1 source=$2 build=$3 platform=$4 cc=$5 objdump=$6
prefix=$build/consumer/prefix
work=$build/consumer/$stage

fail() {
  echo "consumer.sh $stage: $*" >&2
  exit 1
}

# Runs a command quietly; on failure shows what it printed.
quietly() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "failed: $*"
  fi
}

check_files() {
  for file in "$@"; do
    [ -e "$prefix/$file" ] || fail "the prefix lacks $file"
  done
}

install_prefix() {
  version=$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")
  rm -rf "$prefix"
  quietly cmake --install "$build" --prefix "$prefix"
  check_files include/tavrel_helper.h share/doc/tavrel_helper/README.md \
    share/doc/tavrel_helper/LICENSE share/doc/tavrel_helper/CHANGELOG.md \
    lib/cmake/tavrel_helper/tavrel_helperConfig.cmake \
    lib/cmake/tavrel_helper/tavrel_helperConfigVersion.cmake \
    lib/cmake/tavrel_helper/tavrel_helperTargets.cmake lib/pkgconfig/tavrel_helper.pc
  if [ "$platform" = windows ]; then
    check_files bin/tavrel_helper.dll bin/tavrel_host.exe lib/tavrel_helper.lib lib/tavrel_helper.def
    exports=$("$objdump" -p "$prefix/bin/tavrel_helper.dll" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '$1 == "[" { print $3 }' | tr '\n' ' ')
    [ "$exports" = "get_build_number increase_build_number " ] ||
      fail "the DLL exports [$exports], not the two functions"
    "$objdump" -p "$prefix/bin/tavrel_helper.dll" | grep -q '^MajorImageVersion[[:space:]]*1$' ||
      fail "the DLL's image version is not 1.0"
    strings -e l "$prefix/bin/tavrel_helper.dll" | grep -qx ProductVersion ||
      fail "the DLL has no version resource"
  else
    check_files lib/libtavrel_helper.so.$version lib/libtavrel_helper.so.1 lib/libtavrel_helper.so bin/tavrel_host
    [ "$(readlink "$prefix/lib/libtavrel_helper.so.1")" = "libtavrel_helper.so.$version" ] &&
      [ "$(readlink "$prefix/lib/libtavrel_helper.so")" = libtavrel_helper.so.1 ] ||
      fail "the library's links do not lead libtavrel_helper.so to libtavrel_helper.so.$version"
    "$objdump" -p "$prefix/lib/libtavrel_helper.so.$version" | grep -q 'SONAME[[:space:]]*libtavrel_helper\.so\.1$' ||
      fail "the library's SONAME is not libtavrel_helper.so.1"
    exports=$("$objdump" -T "$prefix/lib/libtavrel_helper.so.$version" |
      awk '$2 == "g" && $4 != "*UND*" { print $NF "@" $(NF - 1) }' | sort | tr '\n' ' ')
    [ "$exports" = "TAVREL_HELPER_1.0@TAVREL_HELPER_1.0 get_build_number@TAVREL_HELPER_1.0 increase_build_number@TAVREL_HELPER_1.0 " ] ||
      fail "the library exports [$exports], not the two functions in the node TAVREL_HELPER_1.0"
  fi
}

# The build's own host, which lays out project trees for this build's path.
if [ "$platform" = windows ]; then
  lay_out() { "$build/wine-run" "$build/tavrel_host.exe" --make-project-tree | tr -d '\r'; }
else
  lay_out() { "$build/tavrel_host" --make-project-tree; }
fi

# Runs a program in a fresh project tree whose build file holds 41$: the load prints the
# number, raises it to 42 and prints it again.
run_in_project() {
  project=$work/project
  rm -rf "$project"
  mkdir -p "$project"
  (cd "$project" && lay_out) >"$work/layout" || fail "the host could not make a project tree"
  build_file=$project/$(sed -n 2p "$work/layout")
  printf '41$' >"$build_file"
  cd "$project/$(sed -n 1p "$work/layout")"
  if [ "$platform" = windows ]; then
    directory="Z:$(pwd -P | tr / '\\')"
    "$build/wine-run" "$@" >"$work/out" 2>"$work/err" || fail "the program failed: $(cat "$work/err")"
  else
    directory=$(pwd -P)
    "$@" >"$work/out" 2>"$work/err" || fail "the program failed: $(cat "$work/err")"
  fi
  cd "$work"
  printf '%s nil\n41$\n41\n%s nil\n42$\n42\n' "$directory" "$directory" >"$work/expected"
  tr -d '\r' <"$work/out" | head -n 6 >"$work/six"
  if ! cmp -s "$work/expected" "$work/six"; then
    diff "$work/expected" "$work/six" >&2 || true
    fail "the load did not print the six lines"
  fi
  [ "$(cat "$build_file")" = '42$' ] || fail "the build file holds $(cat "$build_file"), not 42\$"
}

# The consumer program then reads the raised number itself, and reports nothing.
run_consumer() {
  run_in_project "$1"
  tr -d '\r' <"$work/out" | grep -qx 'consumer: build 42, tavrel_helper [0-9.]*' ||
    fail "the program did not read the raised number: $(cat "$work/out")"
  [ ! -s "$work/err" ] || fail "the program wrote to standard error: $(cat "$work/err")"
}

cmake_consumer() {
  quietly cmake -G "Unix Makefiles" -S "$source/tests/consumer/app" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "$@"
  quietly cmake --build "$work/build"
}

[ "$stage" = install ] || [ -d "$prefix" ] || fail "no prefix at $prefix: the install test makes it"
rm -rf "$work"
mkdir -p "$work"
case $stage in
  install)
    install_prefix
    ;;
  load_example)
    # The library is found beside the program on Windows, through the search path elsewhere.
    if [ "$platform" = windows ]; then
      run_in_project "$build/tavrel_load_example.exe"
    else
      run_in_project env LD_LIBRARY_PATH="$build" "$build/tavrel_load_example"
    fi
    tr -d '\r' <"$work/out" | tail -n 1 | grep -qx 'build 42' ||
      fail "the program did not read the raised number: $(cat "$work/out")"
    ;;
  host)
    # The installed sample host finds the installed library: beside itself on Windows, in
    # ../lib under its SONAME elsewhere.
    if [ "$platform" = windows ]; then
      run_in_project "$prefix/bin/tavrel_host.exe" load unload
    else
      run_in_project "$prefix/bin/tavrel_host" load unload
    fi
    ;;
  find_package)
    if [ "$platform" = windows ]; then
      cmake_consumer -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$prefix"
      [ -e "$work/build/tavrel_helper.dll" ] || fail "the build did not copy the DLL beside the program"
      run_consumer "$work/build/tavrel_consumer.exe"
    else
      cmake_consumer -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
      run_consumer "$work/build/tavrel_consumer"
    fi
    ;;
  pkg_config)
    # A copy of the prefix elsewhere: the .pc file finds its prefix from its own place.
    cp -R "$prefix" "$work/moved"
    export PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$work/moved/lib/pkgconfig"
    [ "$(pkg-config --modversion tavrel_helper)" = "$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")" ] ||
      fail "pkg-config gives another version than the header"
    libdir=$(pkg-config --variable=libdir tavrel_helper)
    [ "$(cd "$libdir" && pwd -P)" = "$(cd "$work/moved/lib" && pwd -P)" ] || fail "pkg-config's libdir is $libdir"
    # shellcheck disable=SC2046
    quietly "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/tavrel_consumer" \
      "$source/tests/consumer/app/consumer.c" $(pkg-config --cflags --libs tavrel_helper) -Wl,-rpath,"$libdir"
    run_consumer "$work/tavrel_consumer"
    ;;
  add_subdirectory)
    # The library built inside the consumer keeps its number where this build's does.
    . "$build/tests/build_facts.sh"
    cmake_consumer -DCMAKE_C_COMPILER="$cc" -DTAVREL_CONSUME=add_subdirectory -DTAVREL_SOURCE_DIR="$source" \
      -DTAVREL_BUILD_PATH="$build_path"
    run_consumer "$work/build/tavrel_consumer"
    # Nothing of the project's own comes along: no tests, packaging, Wine scripts, install
    # rules or warnings-as-errors.
    sub=$work/build/tavrel_helper
    [ ! -e "$work/build/CPackConfig.cmake" ] && [ ! -e "$sub/CPackConfig.cmake" ] || fail "CPack came along"
    [ ! -e "$sub/wine-run" ] || fail "the Wine scripts came along"
    ! grep -rqs -e -Werror "$sub" --include=flags.make || fail "-Werror came along"
    [ -z "$(find "$sub" -name CTestTestfile.cmake)" ] || fail "tests came along"
    quietly cmake --install "$work/build" --prefix "$work/installed"
    [ ! -e "$work/installed" ] || fail "install rules came along: $(find "$work/installed" -type f)"
    # Reports name the place in the library's own tree, not where a consumer keeps it.
    mkdir -p "$work/bare/tools/host"
    (cd "$work/bare/tools/host" && "$work/build/tavrel_consumer" >/dev/null 2>"$work/err") || true
    case $(head -n 1 "$work/err") in
      "$reporting_source("*) ;;
      *) fail "a report names $(head -n 1 "$work/err"), not $reporting_source" ;;
    esac
    ;;
  *)
    fail "no such stage"
    ;;
esac
echo "consumer.sh $stage: passed"
