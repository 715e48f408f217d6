# What the scripts of tavrel_helper share, sourced by each after it defines usage(): their
# arguments, the one line that names a failed step, and configuring and building a preset.
# shellcheck shell=sh

script=$(basename "$0")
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
