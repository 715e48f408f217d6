#!/bin/sh
# Runs every test: natively, under AddressSanitizer and UndefinedBehaviorSanitizer, under
# valgrind memcheck, the Windows build under Wine, and each fuzz target for a bounded time.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
build() {
  if ! { cmake --preset "$1" && cmake --build --preset "$1" --parallel "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "test.sh: the $1 build failed" >&2
    exit 1
  fi
}

for preset in native native-sanitize native-valgrind windows; do
  echo "== $preset"
  build "$preset"
  ctest --preset "$preset" --parallel "$jobs"
done

echo "== fuzz"
build fuzz
seconds=${TAVREL_FUZZ_SECONDS:-15}
for target in fuzz_parse_decimal_integer fuzz_find_byte fuzz_format_double fuzz_read_path; do
  corpus="build/fuzz/corpus/${target#fuzz_}"
  mkdir -p "$corpus"
  if ! build/fuzz/$target -max_total_time="$seconds" -print_final_stats=0 \
      "$corpus" "fuzz/corpus/${target#fuzz_}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "test.sh: $target found a fault" >&2
    exit 1
  fi
  echo "$target: clean for ${seconds}s"
done
echo "all tests passed"
