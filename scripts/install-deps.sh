#!/bin/sh
# Checks for what building and testing tavrel_helper needs, stage by stage, and installs what
# is missing where that applies (Debian or Ubuntu, as root, with apt-get).
set -eu

all_stages="native native-sanitize native-valgrind windows dfs cross measure fuzz demo"

usage() {
  cat <<USAGE
usage: sh scripts/install-deps.sh [STAGE...]

Checks for the commands that the STAGEs of scripts/test.sh (native, native-sanitize,
native-valgrind, windows, dfs, cross, measure, fuzz) and scripts/demo.sh (demo) need; with no STAGE,
for all of them. Each stage needs only its own tools:
$(requirements | awk -F '|' '$2 == "need" { print "  " name($3) ": " ($1 == "*" ? "every stage" : $1) " (Debian: " $4 ")" }
  function name(check) {
    if (check == "generator") return "make (ninja with CMAKE_GENERATOR=Ninja)"
    if (check == "googletest") return "GoogleTest (/usr/src/googletest or a package)"
    if (check == "googletest-sources") return "GoogleTest sources in /usr/src/googletest"
    if (check == "i386-libraries") return "the i386 C and C++ libraries (Debian multiarch)"
    return check
  }' | sed 's/libclang-rt-dev/libclang-rt-N-dev for clang N/')
and these parts are skipped, each with one line, when their tool is missing:
$(requirements | awk -F '|' '$2 == "part" { print "  " ($3 == "benchmark" ? "Google Benchmark" : $3) ": " $5 ", " $1 " (Debian: " $4 ")" }')

On Debian or Ubuntu, run as root, it installs every missing package of the stages with
apt-get, the parts' tools included, and then nothing is skipped (TAVREL_REQUIRE_ALL=1 is
passed to the tests, which then fail rather than skip). Anywhere else, or with
TAVREL_NO_INSTALL=1, it installs nothing: it says per stage what is missing (on Debian
and Ubuntu with the apt-get line that installs it) and fails. With everything there it
does nothing.

Environment:
  TAVREL_NO_INSTALL=1  check only; install nothing, even as root on Debian or Ubuntu
  CMAKE_GENERATOR      the build tool looked for: make, or ninja for Ninja
USAGE
}

. "$(dirname "$0")/common.sh"

stages=""
for argument in "$@"; do
  case $argument in
    native|native-sanitize|native-valgrind|windows|dfs|cross|measure|fuzz|demo) stages="$stages $argument" ;;
    -*) other_argument "$argument" ;;
    *) refuse "no stage $argument" ;;
  esac
done
[ -n "$stages" ] || stages=$all_stages

reported=false
# shellcheck disable=SC2086
prepare_stages $stages
