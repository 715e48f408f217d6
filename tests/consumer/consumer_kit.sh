# What the scripts of the downstream tests share (sourced by consumer.sh and recipes.sh, which
# set stage, source and work first): a failure or a skip said in one line naming the script
# and stage, the README's fenced blocks, and commands run quietly.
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
