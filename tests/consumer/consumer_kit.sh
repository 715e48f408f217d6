# What the scripts of the downstream tests share (sourced by consumer.sh and recipes.sh, which
# set stage, source, work, build and platform first): a failure or a skip said in one line
# naming the script and stage, the README's fenced blocks, commands run quietly, and programs
# run in a fresh project tree.
# shellcheck shell=sh
kit_script=$(basename "$0")

fail() {
  echo "$kit_script $stage: $*" >&2
  exit 1
}

# A stage that needs TOOL is skipped without it, and fails where everything must run.
need_tool() {  # TOOL
  command -v "$1" >/dev/null 2>&1 && return 0
  [ "${TAVREL_REQUIRE_ALL:-}" != 1 ] || fail "no $1, and TAVREL_REQUIRE_ALL=1 asks for every test"
  echo "$kit_script $stage: skipped: no $1"
  exit 77
}

# The fenced block of kind KIND (cmake, c) in the README that comes first after the line that
# matches PATTERN, the line itself included when it is inside the block.
readme_block() {  # KIND PATTERN
  awk -v kind="$1" -v pattern="$2" '
    /^```/ && !inside { inside = 1; wanted = ($0 == "```" kind); block = ""; next }
    /^```/ { if (wanted && (seen || block ~ pattern)) { printf "%s", block; exit }
             inside = 0; next }
    inside { block = block $0 "\n"; next }
    $0 ~ pattern { seen = 1 }
  ' "$source/README.md"
}

# Runs a command quietly; on failure shows what it printed.
quietly() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "failed: $*"
  fi
}

# The build's own host, which lays out project trees for this build's path. A script that
# tests another host (an installed package's) defines its own.
lay_out() {
  if [ "$platform" = windows ]; then
    "$build/wine-run" "$build/tavrel_host.exe" --make-project-tree | tr -d '\r'
  else
    "$build/tavrel_host" --make-project-tree
  fi
}

# Runs PROGRAM... (under Wine for Windows) in the run folder of a fresh project tree whose
# build file holds 41$, and fails if it fails. What it printed is in $work/out and $work/err,
# the run folder as the library prints it in $directory, the build file's path in $build_file.
run_at_41() {  # PROGRAM...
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
}
