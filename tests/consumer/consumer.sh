#!/bin/sh
# The library as its users meet it. "install" installs this build into a prefix and checks
# what lands there; "load_example" runs the README's run-time loading example from the build;
# "host" runs the installed sample host; the others build a C program of a few lines against
# the prefix (find_package, pkg_config) or against the sources (add_subdirectory). Each runs
# its program in a project tree, Windows programs under Wine, and checks the six lines and
# the raised number. "hardening" runs hardening-check on the built .so and host, "deb"
# builds the Debian packages, runs lintian on them and runs them unpacked, "dll_image" compares a subproject's
# DLL with this build's (image base, imports). "no_googletest" builds and installs this
# tree where GoogleTest is not to be found; "fetchcontent" builds the README's FetchContent recipe as printed against a local
# clone of this repository at its HEAD. A stage whose tool is missing exits 77 (skipped),
# unless TAVREL_REQUIRE_ALL=1, where it fails. A build for another architecture gives its
# toolchain file, which every nested build then takes; its programs run through the
# emulator that the kernel starts for them (binfmt_misc).
#
# usage: consumer.sh STAGE SOURCE_DIR BUILD_DIR PLATFORM C_COMPILER OBJDUMP NM [TOOLCHAIN_FILE]
set -eu
case "${1:-}" in
  -h|--help|"")
    sed -n '2,17s/^# \{0,1\}//p' "$0"
    exit 0 ;;
esac
[ $# -eq 7 ] || [ $# -eq 8 ] || { echo "consumer.sh: seven or eight arguments (try --help)" >&2; exit 2; }
stage=$1 source=$2 build=$3 platform=$4 cc=$5 objdump=$6 nm=$7 toolchain=${8:-}
# The nested builds build for this build's machine: with its toolchain file where it has
# one (Windows, another architecture), else with its C compiler.
if [ -n "$toolchain" ]; then
  target_option="-DCMAKE_TOOLCHAIN_FILE=$toolchain"
else
  target_option="-DCMAKE_C_COMPILER=$cc"
fi
prefix=$build/consumer/prefix
work=$build/consumer/$stage

. "$(dirname "$0")/consumer_kit.sh"

check_files() {
  for file in "$@"; do
    [ -e "$prefix/$file" ] || fail "the prefix lacks $file"
  done
}

install_prefix() {
  version=$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")
  rm -rf "$prefix"
  quietly cmake --install "$build" --prefix "$prefix" --strip
  check_files include/tavrel_helper.h share/doc/tavrel_helper/README.md \
    share/doc/tavrel_helper/LICENSE share/doc/tavrel_helper/CHANGELOG.md \
    lib/cmake/tavrel_helper/tavrel_helperConfig.cmake \
    lib/cmake/tavrel_helper/tavrel_helperConfigVersion.cmake \
    lib/cmake/tavrel_helper/tavrel_helperTargets.cmake lib/pkgconfig/tavrel_helper.pc
  if [ "$platform" = windows ]; then
    check_files bin/tavrel_helper.dll bin/tavrel_host.exe bin/tavrel_build_number.exe lib/tavrel_helper.lib lib/tavrel_helper.def
    # The name ends each row; binutils 2.44 puts the ordinal and the hint before it.
    exports=$("$objdump" -p "$prefix/bin/tavrel_helper.dll" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '$1 == "[" { print $NF }' | tr '\n' ' ')
    [ "$exports" = "get_build_number increase_build_number next_build_number " ] ||
      fail "the DLL exports [$exports], not the three functions"
    "$objdump" -p "$prefix/bin/tavrel_helper.dll" | grep -q '^MajorImageVersion[[:space:]]*1$' ||
      fail "the DLL's image version is not 1.0"
    strings -e l "$prefix/bin/tavrel_helper.dll" | grep -qx ProductVersion ||
      fail "the DLL has no version resource"
  else
    check_files lib/libtavrel_helper.so.$version lib/libtavrel_helper.so.1 lib/libtavrel_helper.so bin/tavrel_host \
      bin/tavrel_build_number
    grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/tavrel_helper.pc" ||
      fail "the .pc file does not name the install prefix $prefix: $(head -n 1 "$prefix/lib/pkgconfig/tavrel_helper.pc")"
    for binary in lib/libtavrel_helper.so.$version bin/tavrel_host; do
      ! "$objdump" -h "$prefix/$binary" | grep -q '[[:space:]]\.symtab[[:space:]]' || fail "the installed $binary is not stripped"
    done
    [ "$(readlink "$prefix/lib/libtavrel_helper.so.1")" = "libtavrel_helper.so.$version" ] &&
      [ "$(readlink "$prefix/lib/libtavrel_helper.so")" = libtavrel_helper.so.1 ] ||
      fail "the library's links do not lead libtavrel_helper.so to libtavrel_helper.so.$version"
    "$objdump" -p "$prefix/lib/libtavrel_helper.so.$version" | grep -q 'SONAME[[:space:]]*libtavrel_helper\.so\.1$' ||
      fail "the library's SONAME is not libtavrel_helper.so.1"
    # From the dynamic symbol table, whose rows nm prints alike on every architecture.
    exports=$("$nm" -D --defined-only "$prefix/lib/libtavrel_helper.so.$version" | awk '{ print $NF }' | LC_ALL=C sort | tr '\n' ' ')
    [ "$exports" = "TAVREL_HELPER_1.0 TAVREL_HELPER_1.2 get_build_number@@TAVREL_HELPER_1.0 increase_build_number@@TAVREL_HELPER_1.0 next_build_number@@TAVREL_HELPER_1.2 " ] ||
      fail "the library exports [$exports], not the two functions in the node TAVREL_HELPER_1.0 and next_build_number in TAVREL_HELPER_1.2"
  fi
}

# Runs a program in a fresh project tree whose build file holds 41$: the load prints the
# number, raises it to 42 and prints it again.
run_in_project() {
  run_at_41 "$@"
  printf '%s nil\n41$\n41\n%s nil\n42$\n42\n' "$directory" "$directory" >"$work/expected"
  tr -d '\r' <"$work/out" | head -n 6 >"$work/six"
  if ! cmp -s "$work/expected" "$work/six"; then
    diff "$work/expected" "$work/six" >&2 || true
    fail "the load did not print the six lines"
  fi
  [ "$(cat "$build_file")" = "$file_after\$" ] || fail "the build file holds $(cat "$build_file"), not $file_after\$"
  file_after=42
}
# What the build file holds after the program: 42, or 43 for the programs that call
# next_build_number after the load.
file_after=42

# The consumer program then reads the raised number itself, and reports nothing.
run_consumer() {
  file_after=43
  run_in_project "$1"
  tr -d '\r' <"$work/out" | grep -qx 'consumer: build 42, tavrel_helper [0-9.]*' ||
    fail "the program did not read the raised number: $(cat "$work/out")"
  tr -d '\r' <"$work/out" | tail -n 1 | grep -qx 'consumer: next 43' ||
    fail "the program did not get the next number: $(cat "$work/out")"
  [ ! -s "$work/err" ] || fail "the program wrote to standard error: $(cat "$work/err")"
}

cmake_consumer() {
  quietly cmake -G "Unix Makefiles" -S "$source/tests/consumer/app" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "$@"
  quietly cmake --build "$work/build"
}

version=$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")
[ "$stage" = install ] || [ -d "$prefix" ] || fail "no prefix at $prefix: the install test makes it"
rm -rf "$work"
mkdir -p "$work"
case $stage in
  install)
    install_prefix
    ;;
  load_example)
    # The library is found beside the program on Windows, through the search path elsewhere.
    file_after=43
    if [ "$platform" = windows ]; then
      run_in_project "$build/tavrel_load_example.exe"
    else
      run_in_project env LD_LIBRARY_PATH="$build" "$build/tavrel_load_example"
    fi
    # The program's own lines may come after the library's, which leave unbuffered.
    tr -d '\r' <"$work/out" | grep -qx 'build 42' && tr -d '\r' <"$work/out" | tail -n 1 | grep -qx 'next 43' ||
      fail "the program did not read the raised number and the next: $(cat "$work/out")"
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
      cmake_consumer "$target_option" -DCMAKE_PREFIX_PATH="$prefix"
      [ -e "$work/build/tavrel_helper.dll" ] || fail "the build did not copy the DLL beside the program"
      run_consumer "$work/build/tavrel_consumer.exe"
    else
      cmake_consumer "$target_option" -DCMAKE_PREFIX_PATH="$prefix"
      run_consumer "$work/build/tavrel_consumer"
    fi
    ;;
  pkg_config)
    need_tool pkg-config
    # A copy of the prefix elsewhere, found with --define-prefix: the prefix is then taken
    # from the place of the .pc file, which lies in <prefix>/lib/pkgconfig.
    cp -R "$prefix" "$work/moved"
    export PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$work/moved/lib/pkgconfig"
    [ "$(pkg-config --define-prefix --modversion tavrel_helper)" = "$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")" ] ||
      fail "pkg-config gives another version than the header"
    libdir=$(pkg-config --define-prefix --variable=libdir tavrel_helper)
    [ "$(cd "$libdir" && pwd -P)" = "$(cd "$work/moved/lib" && pwd -P)" ] || fail "pkg-config's libdir is $libdir"
    # shellcheck disable=SC2046
    quietly "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/tavrel_consumer" \
      "$source/tests/consumer/app/consumer.c" $(pkg-config --define-prefix --cflags --libs tavrel_helper) -Wl,-rpath,"$libdir"
    run_consumer "$work/tavrel_consumer"
    ;;
  add_subdirectory)
    # The library built inside the consumer keeps its number where this build's does.
    . "$build/tests/build_facts.sh"
    cmake_consumer "$target_option" -DTAVREL_CONSUME=add_subdirectory -DTAVREL_SOURCE_DIR="$source" \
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
  no_googletest)
    # Neither GoogleTest's sources nor its package: the tests are off with one line saying
    # why, and the library, header and package files build and install for a program to use.
    # The tree keeps its number where this build's does, as the project trees here expect.
    . "$build/tests/build_facts.sh"
    quietly env -u TAVREL_REQUIRE_ALL cmake -G "Unix Makefiles" -S "$source" -B "$work/tree" -DCMAKE_BUILD_TYPE=Release \
      "$target_option" -DTAVREL_BUILD_PATH="$build_path" \
      -DTAVREL_GOOGLETEST_SOURCE_DIR="$work/no-googletest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    [ "$(grep -c '^-- Tests off: ' "$work/log")" -eq 1 ] ||
      fail "the configuration did not say in one line that the tests are off: $(cat "$work/log")"
    if [ -n "$toolchain" ]; then
      why="no GoogleTest sources in $work/no-googletest (a cross build needs the sources)"
    else
      why="no GoogleTest package (find_package(GTest)) and no sources in $work/no-googletest"
    fi
    grep -qx "\-- Tests off: $why; set TAVREL_GOOGLETEST_SOURCE_DIR to GoogleTest's sources, or -DBUILD_TESTING=OFF to silence this" "$work/log" ||
      fail "the line on the tests is $(grep '^-- Tests off: ' "$work/log")"
    quietly cmake --build "$work/tree" --parallel 4
    [ ! -e "$work/tree/tavrel_library_tests" ] && [ ! -e "$work/tree/tests" ] || fail "tests were built"
    prefix=$work/prefix
    quietly cmake --install "$work/tree" --prefix "$prefix"
    check_files include/tavrel_helper.h lib/cmake/tavrel_helper/tavrel_helperConfig.cmake \
      lib/pkgconfig/tavrel_helper.pc lib/libtavrel_helper.so.1 bin/tavrel_host
    cmake_consumer "$target_option" -DCMAKE_PREFIX_PATH="$prefix"
    run_consumer "$work/build/tavrel_consumer"
    ;;
  fetchcontent)
    need_tool git
    git -C "$source" rev-parse --verify -q HEAD >/dev/null || {
      [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] || fail "the sources are not a git checkout"
      echo "consumer.sh $stage: skipped: the sources are not a git checkout"
      exit 77
    }
    # The recipe and its program as the README prints them, with the repository's place and
    # the commit to pin filled in: a clone of this repository, at its HEAD.
    commit=$(git -C "$source" rev-parse HEAD)
    quietly git clone -q --bare --no-local "$source" "$work/tavrel_helper.git"
    mkdir -p "$work/app"
    readme_block cmake 'FetchContent_Declare' >"$work/recipe"
    grep -q '^FetchContent_MakeAvailable(tavrel_helper)$' "$work/recipe" ||
      fail "the README has no cmake block with FetchContent_Declare and FetchContent_MakeAvailable(tavrel_helper)"
    grep -Eq '^ *GIT_REPOSITORY +[^ ]+' "$work/recipe" && grep -Eq '^ *GIT_TAG +[^ )]+' "$work/recipe" ||
      fail "the README's FetchContent block names no GIT_REPOSITORY and GIT_TAG"
    sed -E -e "s|^( *GIT_REPOSITORY +)[^ ]+|\1file://$work/tavrel_helper.git|" \
      -e "s|^( *GIT_TAG +)[^ )]+|\1$commit|" "$work/recipe" >"$work/app/CMakeLists.txt"
    readme_block c 'with `app.c`' >"$work/app/app.c"
    [ -s "$work/app/app.c" ] || fail "the README shows no app.c after its FetchContent block"
    # The library built inside the program keeps its number where this build's does.
    . "$build/tests/build_facts.sh"
    if [ "$platform" = windows ]; then
      quietly cmake -S "$work/app" -B "$work/build" "$target_option" \
        -DTAVREL_BUILD_PATH="$build_path"
      quietly cmake --build "$work/build"
      run_in_project "$work/build/app.exe"
    else
      quietly cmake -S "$work/app" -B "$work/build" "$target_option" -DTAVREL_BUILD_PATH="$build_path"
      quietly cmake --build "$work/build"
      run_in_project "$work/build/app"
    fi
    grep -q "$commit" "$work/build/_deps/tavrel_helper-subbuild/CMakeLists.txt" 2>/dev/null ||
      fail "the build did not fetch the commit $commit"
    tr -d '\r' <"$work/out" | tail -n 1 | grep -qx 'build 42' ||
      fail "the program did not read the raised number: $(cat "$work/out")"
    ;;
  hardening)
    # The library and the host as built: canary, FORTIFY, full RELRO and immediate binding,
    # read line by line, since newer hardening-checks also fail on checks that these four
    # do not cover (Debian 13's on arm64's branch protection, even on x86-64). A compiler
    # that proves the size of every call leaves no checked call to find (GCC 14): FORTIFY is
    # then known from the flags that the build compiled with.
    need_tool hardening-check
    for binary in "$build/libtavrel_helper.so" "$build/tavrel_host"; do
      hardening-check --nopie --nocfprotection "$binary" >"$work/log" 2>&1 || true
      for property in "Stack protected" "Read-only relocations" "Immediate binding"; do
        grep -q "^ $property: yes" "$work/log" || { cat "$work/log" >&2; fail "hardening-check: $property is not yes in $binary"; }
      done
      grep -q '^ Fortify Source functions: yes' "$work/log" && continue
      if grep -q '^ Fortify Source functions: no, only unprotected functions found' "$work/log" &&
        grep -rqs -e '-D_FORTIFY_SOURCE=[23]' "$build/src/CMakeFiles" "$build/tools/host/CMakeFiles" "$build/build.ninja"; then
        echo "consumer.sh $stage: no call left in $binary that FORTIFY checks at run time; compiled with _FORTIFY_SOURCE"
        continue
      fi
      cat "$work/log" >&2
      fail "hardening-check: $binary is not built with FORTIFY_SOURCE"
    done
    ;;
  deb)
    # The Debian packages as the README builds them, with a test maintainer, and lintian.
    # CPack asks dpkg for the architecture and dpkg-shlibdeps for the library's dependencies.
    for tool in dpkg dpkg-deb dpkg-shlibdeps lintian; do need_tool "$tool"; done
    deb=$work/deb
    . "$build/tests/build_facts.sh"
    arch=${deb_architecture:-$(dpkg --print-architecture)}
    # dpkg-shlibdeps takes the library's dependencies from the C library's package of the
    # target's architecture: a cross build whose C library is the cross compiler's own
    # (libc6-arm64-cross, say) has none to give.
    if ! dpkg-query -W -f '${Status}' "libc6:$arch" 2>/dev/null | grep -q ' installed$'; then
      [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] || [ -n "$deb_architecture" ] ||
        fail "no libc6:$arch, and TAVREL_REQUIRE_ALL=1 asks for every test"
      echo "consumer.sh $stage: skipped: no libc6:$arch installed, whose package dpkg-shlibdeps needs for the $arch packages"
      exit 77
    fi
    quietly cmake -S "$source" -B "$deb" -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF -DTAVREL_BUILD_PATH="$build_path" \
      "$target_option" \
      -DCMAKE_INSTALL_PREFIX=/usr "-DTAVREL_PACKAGE_CONTACT=Consumer Test <consumer-test@example.org>"
    quietly cmake --build "$deb" -j 4
    (cd "$deb" && quietly cpack -G DEB)
    for package in libtavrel-helper1 libtavrel-helper-dev tavrel-host; do
      [ -e "$deb/${package}_${version}_$arch.deb" ] || fail "no package $package"
    done
    lintian --fail-on error,warning "$deb"/*.deb >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "lintian refuses the packages"; }
    # What each package holds: no file in two of them (dpkg would refuse to install the second),
    # and the -dev package and the host bound to the runtime.
    for package in libtavrel-helper1 libtavrel-helper-dev tavrel-host; do
      dpkg-deb -c "$deb/${package}_${version}_$arch.deb" | awk '$1 !~ /^d/ { print $6 }' >>"$work/files"
    done
    [ -z "$(sort "$work/files" | uniq -d)" ] || fail "files in two packages: $(sort "$work/files" | uniq -d | tr '\n' ' ')"
    dpkg-deb -f "$deb/libtavrel-helper-dev_${version}_$arch.deb" Depends | grep -q "libtavrel-helper1 (= $version)" ||
      fail "libtavrel-helper-dev does not depend on libtavrel-helper1 (= $version)"
    dpkg-deb -f "$deb/tavrel-host_${version}_$arch.deb" Depends | grep -q "libtavrel-helper1" ||
      fail "tavrel-host does not depend on libtavrel-helper1"
    # Unpacked together, as dpkg would install them: the packaged host loads the packaged
    # library, and a program builds against the -dev package's CMake files and runs.
    root=$work/root
    for package in libtavrel-helper1 libtavrel-helper-dev tavrel-host; do
      dpkg-deb -x "$deb/${package}_${version}_$arch.deb" "$root"
    done
    grep -qx 'prefix=/usr' "$root"/usr/lib/*/pkgconfig/tavrel_helper.pc || fail "the packaged .pc file does not name /usr"
    lay_out() { "$deb/tavrel_host" --make-project-tree; }
    run_in_project "$root/usr/bin/tavrel_host" load unload
    cmake_consumer "$target_option" -DCMAKE_PREFIX_PATH="$root/usr"
    run_consumer "$work/build/tavrel_consumer"
    ;;
  dll_image)
    # A subproject's DLL is the top-level build's: the same image base, and KERNEL32 and
    # msvcrt its only imports.
    cmake_consumer "$target_option" -DTAVREL_CONSUME=add_subdirectory \
      -DTAVREL_SOURCE_DIR="$source"
    for dll in "$build/tavrel_helper.dll" "$work/build/tavrel_helper.dll"; do
      "$objdump" -p "$dll" >"$work/headers"
      base=$(awk '$1 == "ImageBase" { print $2 }' "$work/headers")
      imports=$(awk '$1 == "DLL" && $2 == "Name:" { print $3 }' "$work/headers" | tr '\n' ' ')
      [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || fail "$dll imports [$imports]"
      grep -q '^DllCharacteristics[[:space:]]*00000160$' "$work/headers" ||
        fail "$dll lacks DYNAMIC_BASE, NX_COMPAT or HIGH_ENTROPY_VA"
      echo "$base" >>"$work/bases"
    done
    [ "$(sort -u "$work/bases" | wc -l)" -eq 1 ] || fail "the image bases differ: $(tr '\n' ' ' <"$work/bases")"
    ;;
  *)
    fail "no such stage"
    ;;
esac
echo "consumer.sh $stage: passed"
