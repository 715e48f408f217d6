#!/bin/sh
# The DLL's own stack protector, as a host meets it: every load seeds the canary with a value
# of its own (never the one built into the image, its top 16 bits clear, as MSVC's cookie), and
# the routine that a smashed canary calls ends the process at once with the stack-overrun
# status 0xC0000409.
#
#   stack_guard_windows.sh BUILD_FOLDER
#
# The canary and the routine are internal to the DLL: their places come from the link map
# that the runtime gate writes, and without it the test exits 77 (skipped).
set -eu
. "$(dirname "$0")/faults/fault_kit.sh"
kit_arguments 1 "$@"
build=$1 platform=windows
map=$build/src/tavrel_helper.link.map
[ -f "$map" ] || kit_skip "no link map at $map (TAVREL_RUNTIME_GATE is off)"
kit_start

# The built-in value (src/os/windows/stack_guard_windows.cpp), and the addresses of the image and of
# the two symbols as the map gives them.
unseeded=00002b992ddfa232
address_of() {
  awk -v name="$1" '$1 ~ /^0x/ && $2 == name { print $1; exit }' "$map"
}
base=$(address_of __image_base__) guard=$(address_of __stack_chk_guard) fail=$(address_of __stack_chk_fail)
[ -n "$base" ] && [ -n "$guard" ] && [ -n "$fail" ] || { echo "the map names no image base, canary or overrun routine"; exit 1; }
offset() { printf '%x' $(($1 - $base)); }

failed=false
kit_project "$work/project" '41$'
for run in 1 2; do
  (cd "$work/project/$kit_run" &&
    "$build/wine-run" "$build/tavrel_stack_guard_probe.exe" tavrel_helper.dll "$(offset "$guard")" "$(offset "$fail")") \
    >"$work/out.$run" 2>"$work/err.$run" </dev/null || { echo "the probe failed: $(cat "$work/err.$run")"; exit 1; }
  tr -d '\r' <"$work/out.$run" | sed -n 's/^guard //p' >>"$work/guards"
  status=$(tr -d '\r' <"$work/out.$run" | sed -n 's/^overrun status //p')
  [ "$status" = c0000409 ] || { echo "run $run: the overrun routine ended the process with [$status], not c0000409"; failed=true; }
done
[ "$(wc -l <"$work/guards")" -eq 2 ] || { echo "the probe printed no canary: $(cat "$work/out.1")"; exit 1; }
while read -r value; do
  [ "$value" != "$unseeded" ] || { echo "a load left the canary unseeded ($value)"; failed=true; }
  case $value in 0000*) ;; *) echo "the canary $value has its top 16 bits set"; failed=true ;; esac
done <"$work/guards"
[ "$(sort -u "$work/guards" | wc -l)" -eq 2 ] || { echo "two loads gave one canary: $(head -n 1 "$work/guards")"; failed=true; }
if $failed; then exit 1; fi
echo "passed: canaries $(tr '\n' ' ' <"$work/guards")and the overrun status c0000409"
