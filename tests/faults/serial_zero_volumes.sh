#!/bin/sh
# Two projects on two volumes that Wine gives the serial 0 (tmpfs), whose datafiles folders
# have the same inode number: a Wine host sits inside its section in one (its first read of
# the build file held for 4 s by strace), and a Wine load in the other goes through at once,
# with its six lines and no report, while the first still sits there. Both files end one
# higher.
#
#   serial_zero_volumes.sh WINDOWS_BUILD_FOLDER
#
# Exits 77 when it cannot mount tmpfs (not root), has no strace, or cannot make the two
# folders' inode numbers equal.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 1 "$@"
build=$1 platform=windows
[ "$(id -u)" = 0 ] || kit_skip "not root: cannot mount the two tmpfs volumes"
kit_need_strace "hold a Wine host inside its section"
kit_start
mounted=
kit_clean_up_more() {
  kit_release_wineserver
  for point in $mounted; do umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true; done
}
for volume in a b; do
  mkdir "$work/$volume"
  mount -t tmpfs -o size=4m,mode=0755 tmpfs "$work/$volume" 2>/dev/null || kit_skip "cannot mount tmpfs here"
  mounted="$mounted $work/$volume"
done

# A fresh tmpfs numbers its inodes from the same start, so the same folders made in the same
# order get the same numbers on both.
kit_project "$work/a/project" '100$'
kit_project "$work/b/project" '200$'
holder=$work/a/project other=$work/b/project
inode_a=$(stat -c %i "$holder/$kit_folder") inode_b=$(stat -c %i "$other/$kit_folder")
[ "$inode_a" = "$inode_b" ] || kit_skip "the two datafiles folders have inode numbers $inode_a and $inode_b, not one"

kit_keep_wineserver
# Every syscall but the ones on the holder's build file runs undelayed; its first read, which
# comes once the folder's lock and the file's are taken, waits 4 s.
path=$(cd "$holder/$kit_folder" && pwd -P)/$(basename "$kit_file")
rm -f "$work/trace"
(cd "$holder/$kit_run" && exec strace -f -qq -o "$work/trace" -P "$path" \
  -e inject=pread64,read:delay_enter=4s:when=1 "$build/wine-run" "$host" clock load clock) \
  >"$work/out.holder" 2>"$work/err.holder" 8>&- 9>&- &
holder_pid=$!
kit_await_read "$work/trace" "the holding Wine host"
status=0
kit_run_host "$other" clock load clock >"$work/out.other" 2>"$work/err.other" || status=$?
holder_status=0
wait "$holder_pid" || holder_status=$?

failed=false
# clock_at FILE N: the Nth "host: clock" line of FILE, in microseconds.
clock_at() { sed -n 's/^host: clock \([0-9]*\).*/\1/p' "$1" | sed -n "$2p"; }
kit_expect_status "$status" "the load in the other project"
kit_expect_status "$holder_status" "the holding host"
for side in holder other; do
  eval "project=\$$side"
  from=$(kit_six_lines "$work/out.$side" "$(kit_directory_text "$project")")
  reports=$(kit_reports "$work/err.$side")
  if [ -z "$from" ] || [ "$reports" != 0 ]; then
    echo "the $side host: $reports reports, and not its six lines:"
    sed 's/^/  out: /' "$work/out.$side"
    sed 's/^/  err: /' "$work/err.$side"
    failed=true
  fi
done
kit_expect_content "$holder/$kit_file" '101$' "the holder's file reads"
kit_expect_content "$other/$kit_file" '201$' "the other project's file reads"
start=$(clock_at "$work/err.other" 1) end=$(clock_at "$work/err.other" 2)
holder_end=$(clock_at "$work/err.holder" 2)
if [ -z "$start" ] || [ -z "$end" ] || [ -z "$holder_end" ]; then
  echo "a host showed no clock"
  exit 1
fi
waited_ms=$(((end - start) / 1000))
echo "the other project's load took $waited_ms ms while the holder sat in its section"
if [ "$holder_end" -lt "$end" ]; then
  echo "the holder left its section before the other load ended, so nothing was shown"
  failed=true
fi
# A load that nothing holds takes milliseconds; a shared lock would hold it for the whole 2 s bound.
[ "$waited_ms" -lt 1000 ] || failed=true
if $failed; then exit 1; fi
echo "ok: the two projects on serial-0 volumes do not wait for each other"
