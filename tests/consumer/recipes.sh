#!/bin/sh
# The README's recipes as a new user types them, each from the README itself. "pc_prefix"
# installs with the README's line and its relative prefix, checks that the .pc file names the
# prefix whole, builds and runs a program with the README's pkg-config lines (natively), and
# checks that a DESTDIR install keeps the prefix; "find_package" builds the README's whole
# CMakeLists.txt with its configure line, with no warning, and runs the program; "first_use"
# makes the first build file with the README's lines (the POSIX shell's natively, cmd's under
# Wine); "wine_missing" runs the Wine scripts where no Wine is found; "reproducible" builds the
# packages twice in two build folders (natively the README's Debian recipe, which must build no
# benchmark, and the zip; for Windows the zip) and compares their bytes. A stage whose tool is
# missing exits 77 (skipped), unless TAVREL_REQUIRE_ALL=1, where it fails.
#
# usage: recipes.sh STAGE SOURCE_DIR BUILD_DIR PLATFORM C_COMPILER OBJDUMP [NM [TOOLCHAIN_FILE]]
set -eu
case "${1:-}" in
  -h|--help|"")
    sed -n '2,13s/^# \{0,1\}//p' "$0"
    exit 0 ;;
esac
[ $# -ge 6 ] && [ $# -le 8 ] || { echo "recipes.sh: six to eight arguments (try --help)" >&2; exit 2; }
stage=$1 source=$2 build=$3 platform=$4 cc=$5
work=$build/recipes/$stage
if [ "$platform" = windows ]; then dist=dist/windows preset_build=build/windows; else dist=dist/linux preset_build=build/native; fi

. "$(dirname "$0")/consumer_kit.sh"

# The README's install line for this platform, run in DIR with this build in place of the
# preset's folder: the prefix is then DIR/dist/<platform>.
install_as_printed() {  # DIR
  line=$(grep -m 1 "^cmake --install $preset_build --prefix $dist" "$source/README.md" | sed 's/ *#.*$//') ||
    fail "the README has no line cmake --install $preset_build --prefix $dist"
  rm -rf "$1/$dist"
  (cd "$1" && quietly sh -c "$(echo "$line" | sed "s|$preset_build|\"\$1\"|")" install "$build")
}

# The .pc file's prefix line under PREFIX.
pc_prefix_line() {  # PREFIX
  pc=$(find "$1" -name tavrel_helper.pc | head -n 1)
  [ -n "$pc" ] || fail "no tavrel_helper.pc under $1"
  head -n 1 "$pc"
}

# Runs a program in a fresh project tree whose build file holds 41$ and checks the load's six
# lines, the raised number, the two lines of the program's get and its own last line.
run_in_project() {  # LAST_LINE PROGRAM...
  last=$1
  shift
  run_at_41 "$@"
  printf '%s nil\n41$\n41\n%s nil\n42$\n42\n%s nil\n42$\n%s\n' "$directory" "$directory" "$directory" "$last" \
    >"$work/expected"
  tr -d '\r' <"$work/out" >"$work/got"
  if ! cmp -s "$work/expected" "$work/got"; then
    diff "$work/expected" "$work/got" >&2 || true
    fail "the program did not print the six lines and then $last"
  fi
  [ ! -s "$work/err" ] || fail "the program wrote to standard error: $(cat "$work/err")"
  [ "$(cat "$build_file")" = '42$' ] || fail "the build file holds $(cat "$build_file"), not 42\$"
}

version=$(sed -n 's/^#define TAVREL_HELPER_VERSION "\(.*\)"$/\1/p' "$source/include/tavrel_helper.h")
rm -rf "$work"
mkdir -p "$work"
case $stage in
  pc_prefix)
    install_as_printed "$work"
    want="prefix=$(cd "$work" && pwd -P)/$dist"
    [ "$(pc_prefix_line "$work/$dist")" = "$want" ] ||
      fail "the .pc file of an install with a relative prefix says $(pc_prefix_line "$work/$dist"), not $want"
    # A DESTDIR install names the prefix as it will be, without DESTDIR: the configured one, or
    # the one given.
    configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    for given in "" /opt/tavrel; do
      rm -rf "$work/staged"
      if [ -n "$given" ]; then
        quietly env DESTDIR="$work/staged" cmake --install "$build" --prefix "$given"
      else
        quietly env DESTDIR="$work/staged" cmake --install "$build"
      fi
      [ "$(pc_prefix_line "$work/staged")" = "prefix=${given:-$configured}" ] ||
        fail "a DESTDIR install wrote $(pc_prefix_line "$work/staged"), not prefix=${given:-$configured}"
    done
    if [ "$platform" = posix ]; then
      # The README's pkg-config lines as printed, their /path/to/ the folder the install ran in,
      # with the README's program.
      need_tool pkg-config
      readme_block sh '^### pkg-config' | sed "s|/path/to/|$work/|g" >"$work/pkg-config.sh"
      grep -q '^cc app.c \$(pkg-config --cflags --libs tavrel_helper)' "$work/pkg-config.sh" ||
        fail "the README's pkg-config block has no cc line: $(cat "$work/pkg-config.sh")"
      readme_block c 'Linked at build time' >"$work/app.c"
      [ -s "$work/app.c" ] || fail "the README shows no program after \"Linked at build time\""
      (cd "$work" && unset PKG_CONFIG_LIBDIR && quietly sh -e pkg-config.sh)
      run_in_project "build 42 (tavrel_helper $version)" "$work/a.out"
    fi
    ;;
  find_package)
    # The README's whole CMakeLists.txt and its configure line, against a prefix installed with
    # the README's line; for Windows with the toolchain file that the README names.
    install_as_printed "$work"
    mkdir -p "$work/app"
    readme_block cmake '^### CMake, from an install prefix' >"$work/app/CMakeLists.txt"
    grep -q '^cmake_minimum_required' "$work/app/CMakeLists.txt" && grep -q '^project(' "$work/app/CMakeLists.txt" ||
      fail "the README's find_package block is not a whole CMakeLists.txt: $(cat "$work/app/CMakeLists.txt")"
    readme_block c 'Linked at build time' >"$work/app/app.c"
    line=$(readme_block sh '^### CMake, from an install prefix' | grep -m 1 '^cmake -S \. -B build') ||
      fail "the README gives no configure line for its find_package block"
    if [ "$platform" = windows ]; then
      more="-DCMAKE_TOOLCHAIN_FILE=$source/cmake/mingw-w64-x86_64.cmake"
    else
      more="-DCMAKE_C_COMPILER=$cc"
    fi
    line=$(echo "$line" | sed "s|-DCMAKE_PREFIX_PATH=/path/to/dist/linux|-DCMAKE_PREFIX_PATH=$work/$dist $more|")
    (cd "$work/app" && quietly sh -ec "$line")
    ! grep -q 'CMake Warning\|CMake Deprecation Warning' "$work/log" ||
      { cat "$work/log" >&2; fail "CMake warned about the README's CMakeLists.txt"; }
    if [ "$platform" = windows ]; then
      run_in_project "build 42 (tavrel_helper $version)" "$work/app/build/app.exe"
    else
      run_in_project "build 42 (tavrel_helper $version)" "$work/app/build/app"
    fi
    ;;
  first_use)
    # The folder made and the file written, holding exactly 0$; made a second time, the same.
    mkdir -p "$work/project"
    if [ "$platform" = windows ]; then
      { printf '@echo off\r\n'; readme_block bat 'In the Windows Command Prompt' | sed 's/$/\r/'; } >"$work/project/first.bat"
      grep -q 'build.txt' "$work/project/first.bat" || fail "the README has no cmd lines for the first use"
      for round in 1 2; do
        (cd "$work/project" && quietly "$build/wine-run" cmd /c first.bat)
        [ "$(od -An -c "$work/project/datafiles/build.txt" | tr -d ' ')" = '0$' ] ||
          fail "cmd's first use (round $round) wrote [$(od -An -c "$work/project/datafiles/build.txt")], not 0\$"
      done
    else
      readme_block sh 'Make them once' >"$work/first.sh"
      grep -q 'build.txt' "$work/first.sh" || fail "the README has no shell line for the first use"
      for round in 1 2; do
        (cd "$work/project" && quietly sh -e "$work/first.sh")
        [ "$(od -An -c "$work/project/datafiles/build.txt" | tr -d ' ')" = '0$' ] ||
          fail "the shell's first use (round $round) wrote [$(od -An -c "$work/project/datafiles/build.txt")], not 0\$"
      done
    fi
    ;;
  wine_missing)
    # Wine's programs out of reach: one line that says so and how to get Wine, status 127.
    mkdir -p "$work/no-wine"
    for script in "wine-run tavrel_host.exe" "wine-prefix setup" "wine-prefix cleanup"; do
      set -- $script
      status=0
      env PATH="$work/no-wine" /bin/sh "$build/$1" "$2" >"$work/out" 2>"$work/err" || status=$?
      [ "$status" -eq 127 ] || fail "$script without Wine ended with status $status, not 127"
      [ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] &&
        grep -q "^$1: Wine is not installed (.*); on Debian or Ubuntu: apt-get install wine wine64$" "$work/err" ||
        fail "$script without Wine said: $(cat "$work/out" "$work/err")"
    done
    ;;
  reproducible)
    # Two builds of this tree, one after the other in two folders, with no SOURCE_DATE_EPOCH
    # given: the packages must be the same bytes, their times the last commit's where git
    # knows one.
    unset SOURCE_DATE_EPOCH
    if [ "$platform" = windows ]; then
      for round in 1 2; do
        quietly cmake -G "Unix Makefiles" -S "$source" -B "$work/build$round" -DTAVREL_TESTS=OFF \
          -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake"
        quietly cmake --build "$work/build$round" --parallel 4
        (cd "$work/build$round" && quietly cpack -G ZIP)
      done
    else
      for tool in dpkg dpkg-deb dpkg-shlibdeps; do need_tool "$tool"; done
      readme_block sh 'Debian packages, built for' >"$work/recipe"
      grep -q '^cmake -S \. -B build/deb .*-DTAVREL_TESTS=OFF' "$work/recipe" ||
        fail "the README's Debian recipe is not a plain configure with -DTAVREL_TESTS=OFF: $(cat "$work/recipe")"
      for round in 1 2; do
        sed -e "s|build/deb|$work/build$round|g" -e 's|Name <address>|Recipe Test <recipe-test@example.org>|' \
          "$work/recipe" >"$work/recipe$round"
        (cd "$source" && quietly sh -e "$work/recipe$round")
        [ -z "$(find "$work/build$round" -name 'tavrel_*bench*' -type f)" ] || fail "the Debian recipe built a benchmark"
        [ ! -e "$work/build$round/tavrel_unit_tests" ] || fail "the Debian recipe built the tests"
        grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/build$round/CMakeCache.txt" ||
          fail "the Debian recipe's build is not a Release build"
        (cd "$work/build$round" && quietly cpack -G ZIP)
      done
    fi
    packages=$(cd "$work/build1" && ls ./*.deb ./*.zip 2>/dev/null || true)
    [ -n "$packages" ] || fail "no package was made"
    for package in $packages; do
      cmp -s "$work/build1/$package" "$work/build2/$package" ||
        fail "$package differs between two builds of one tree"
    done
    if command -v git >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 && commit=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
      python3 - "$commit" "$work/build1"/*.zip <<'PYTHON' || fail "the zip's times are not the last commit's"
import sys, time, zipfile
want = time.gmtime(int(sys.argv[1]))[:5]
for path in sys.argv[2:]:
    for entry in zipfile.ZipFile(path).infolist():
        if entry.date_time[:5] != want:
            sys.exit(f"{entry.filename}: {entry.date_time}")
PYTHON
    fi
    ;;
  *)
    fail "no such stage"
    ;;
esac
echo "recipes.sh $stage: passed"
