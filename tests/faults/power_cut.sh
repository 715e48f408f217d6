#!/bin/sh
# A power cut the moment a host ends: the project lies on a small ext4 file system on a loop
# device, and as soon as the host has ended, its image is copied as it stands, with the file
# system still mounted and nothing synced (what the disk holds when the power goes). The copy
# is then mounted, which replays its journal as the next boot would, and its build file must
# hold the number that the host raised: a number handed out is never handed out again after
# the machine comes back.
#
#   power_cut.sh BUILD_FOLDER posix|windows [ROUNDS]
#
# ROUNDS (default 16) alternate between a host that loads and one that loads and then
# increases. The loop device writes to its image with direct I/O and the copy reads it the
# same way, so the copy holds what reached the image and nothing that only sits in a page
# cache. Needs root, mkfs.ext4 and loop devices; exits 77 without them.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
rounds=${3:-16}
[ "$(id -u)" = 0 ] || kit_skip "not root: a loop-mounted file system needs root"
command -v mkfs.ext4 >/dev/null 2>&1 || kit_skip "no mkfs.ext4 to make the small file system"
command -v losetup >/dev/null 2>&1 || kit_skip "no losetup for the loop device"
kit_start

disk=$work/disk
after=$work/after
device=
mounted=false copy_mounted=false
kit_clean_up_more() {
  if [ "$platform" = windows ]; then kit_release_wineserver; fi
  if $copy_mounted; then umount "$after" 2>/dev/null || umount -l "$after" 2>/dev/null || true; fi
  if $mounted; then umount "$disk" 2>/dev/null || umount -l "$disk" 2>/dev/null || true; fi
  if [ -n "$device" ]; then losetup -d "$device" 2>/dev/null || true; fi
}

dd if=/dev/zero of="$work/disk.img" bs=1M count=16 status=none
mkfs.ext4 -q -F "$work/disk.img"
device=$(losetup --find --show --direct-io=on "$work/disk.img" 2>"$work/losetup.err") ||
  kit_skip "no loop device with direct I/O for the image: $(head -n 1 "$work/losetup.err")"
if [ "$(cat "/sys/block/$(basename "$device")/loop/dio" 2>/dev/null)" != 1 ]; then
  # Through the image's page cache, the copy could show writes that never reached it.
  echo "the loop device $device does not write its image with direct I/O"
  exit 1
fi
mkdir "$disk" "$after"
# A user namespace's root may set up a loop device but not mount what it holds.
mount "$device" "$disk" 2>"$work/mount.err" ||
  kit_skip "the image's file system cannot be mounted here: $(head -n 1 "$work/mount.err")"
mounted=true
if [ "$platform" = windows ]; then kit_keep_wineserver; fi

project=$disk/project
kit_project "$project" "0\$"
directory=$(kit_directory_text "$project")

failed=false kept=0
round=1
while [ "$round" -le "$rounds" ]; do
  start=$((round * 1000 + 998))
  if [ $((round % 2)) = 1 ]; then set -- load; raise=1; else set -- load increase; raise=2; fi
  # The round starts from a number that is on the disk.
  printf '%s$' "$start" >"$project/$kit_file"
  sync -f "$project/$kit_file"
  status=0
  kit_run_host "$project" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  # The power goes: the image as it stands.
  dd if="$work/disk.img" of="$work/copy.img" bs=1M iflag=direct status=none
  kit_expect_status "$status" "round $round: the host ($*)"
  from=$(head -n 6 "$work/out" | kit_six_lines /dev/stdin "$directory")
  now=$(kit_number_in "$project/$kit_file")
  if [ "$from" != "$start" ] || [ "$now" != $((start + raise)) ]; then
    echo "round $round ($*): printed its six lines from ${from:-<none>}, and the file went from $start to ${now:-$(kit_shown "$project/$kit_file")}"
    sed 's/^/  out: /' "$work/out"
    sed 's/^/  err: /' "$work/err"
    failed=true
  fi
  # The next boot: the copy mounted, its journal replayed.
  mount -o loop "$work/copy.img" "$after"
  copy_mounted=true
  booted=$(kit_number_in "$after/project/$kit_file")
  booted_shown=$(kit_shown "$after/project/$kit_file")
  umount "$after"
  copy_mounted=false
  rm -f "$work/copy.img"
  if [ "$booted" = "$now" ]; then
    kept=$((kept + 1))
  else
    echo "round $round ($*): the file held $now when the host ended, and ${booted:-$booted_shown} after the power cut"
    failed=true
  fi
  round=$((round + 1))
done

echo "$rounds power cuts right after the host ended: $kept kept the raised number"
if $failed; then exit 1; fi
echo "ok: every raise outlived the power cut"
