#!/bin/sh
# A full disk with another program writing: hosts load one after another in a project on a
# small ext4 file system that competing writers keep full. No load may destroy the number:
# after each one the file reads as the number before it or one more, a host that printed
# its six lines raised it by exactly one, and one that did not wrote a report.
#
#   full_disk.sh BUILD_FOLDER posix|windows [LOADS]
#
# Needs root and a loop device (a 4 MiB image, loop-mounted, unmounted whatever happens);
# exits 77 without them. LOADS defaults to 220 natively and 100 under Wine.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
if [ "$platform" = windows ]; then loads=${3:-100}; else loads=${3:-220}; fi
[ "$(id -u)" = 0 ] || kit_skip "not root: a loop-mounted file system needs root"
command -v mkfs.ext4 >/dev/null 2>&1 || kit_skip "no mkfs.ext4 to make the small file system"
kit_start

mount_point=$work/disk
writer_pids=
mounted=false
kit_clean_up_more() {
  for writer_pid in $writer_pids; do
    kill "$writer_pid" 2>/dev/null || true
    kill -CONT "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
  done
  if $mounted; then
    umount "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null || true
  fi
  if [ "$platform" = windows ]; then kit_release_wineserver; fi
}

dd if=/dev/zero of="$work/disk.img" bs=1024 count=4096 status=none
# No blocks kept for root: the hosts and the writer run as root and must meet the same end.
mkfs.ext4 -q -F -m 0 "$work/disk.img"
mkdir "$mount_point"
mount -o loop "$work/disk.img" "$mount_point" 2>"$work/mount.err" ||
  kit_skip "no loop device to mount the image on: $(head -n 1 "$work/mount.err")"
mounted=true

if [ "$platform" = windows ]; then kit_keep_wineserver; fi

project=$mount_point/project
start=1000
kit_project "$project" "$start\$"
directory=$(kit_directory_text "$project")

# The competing writers fill the disk, then take every block that comes free: the shell's own
# printf appends without starting a process, so a freed block is taken within microseconds.
writer_pids=
for writer in 1 2 3 4; do
  (
    exec 8>&- 9>&- 2>/dev/null
    dd if=/dev/zero of="$mount_point/filler.$writer" bs=4096 status=none || true
    while :; do printf '%s' 0123456789abcdef >>"$mount_point/filler.$writer" || true; done
  ) &
  writer_pids="$writer_pids $!"
done
tries=0
until [ "$(df -P "$mount_point" | awk 'NR == 2 { print $4 }')" = 0 ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || { echo "the writers never filled the disk"; exit 1; }
  sleep 0.1
done

number=$start destroyed=0 raised=0 reported=0 failed=false
load=0
while [ "$load" -lt "$loads" ]; do
  load=$((load + 1))
  status=0
  kit_run_host "$project" load >"$work/out" 2>"$work/err" </dev/null || status=$?
  from=$(kit_six_lines "$work/out" "$directory")
  now=$(kit_number_in "$project/$kit_file")
  if [ "$status" != 0 ]; then
    echo "load $load: the host ended with $status"
    failed=true
  fi
  if [ -z "$now" ]; then
    destroyed=$((destroyed + 1))
    echo "load $load: the number is destroyed: the file holds $(kit_shown "$project/$kit_file")"
    # Put it back, so that each later load is counted on its own: the writers stop while one
    # of them gives back a few blocks.
    for writer_pid in $writer_pids; do kill -STOP "$writer_pid"; done
    for writer in 1 2 3 4; do
      truncate -s -64K "$mount_point/filler.$writer" 2>/dev/null || true
      if (printf '%s$' "$number" >"$project/$kit_file") 2>/dev/null; then break; fi
    done
    for writer_pid in $writer_pids; do kill -CONT "$writer_pid"; done
    continue
  fi
  if [ -n "$from" ]; then
    raised=$((raised + 1))
    if [ "$from" != "$number" ] || [ "$now" != $((number + 1)) ]; then
      echo "load $load: printed its six lines from $from, but the file went from $number to $now"
      failed=true
    fi
  elif [ "$(kit_reports "$work/err")" = 0 ]; then
    echo "load $load: neither six lines nor a report"
    sed 's/^/  out: /' "$work/out"
    failed=true
  else
    reported=$((reported + 1))
    if [ "$now" != "$number" ] && [ "$now" != $((number + 1)) ]; then
      echo "load $load: reported, and the file went from $number to $now"
      failed=true
    fi
  fi
  number=$now
done

echo "$loads loads on a full disk: $raised raised the number, $reported reported, $destroyed destroyed it"
if [ "$destroyed" -ne 0 ]; then failed=true; fi
if $failed; then exit 1; fi
echo "ok: no load destroyed the number"
