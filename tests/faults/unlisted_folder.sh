#!/bin/sh
# A build file's folder that hosts may enter but not list (mode 0711, the file theirs):
# 32 hosts of an unprivileged user, started at once, take turns through the file's own lock.
# Each prints its six lines, no number is handed out twice, and the file ends exactly 32
# higher.
#
#   unlisted_folder.sh BUILD_FOLDER [HOSTS]
#
# As root the hosts run as the user nobody (setpriv), from copies of the binaries; run by
# another user they run as that user, whose own folder then has mode 0311 (enter and write,
# not list). Exits 77 when root has no user nobody or no setpriv to become it.
set -eu
. "$(dirname "$0")/fault_kit.sh"
kit_arguments 1 "$@"
build=$1 platform=posix
hosts=${2:-32}
as_root=false
if [ "$(id -u)" = 0 ]; then
  as_root=true
  id -u nobody >/dev/null 2>&1 || kit_skip "running as root and there is no user nobody to run the hosts as"
  command -v setpriv >/dev/null 2>&1 || kit_skip "running as root and there is no setpriv to become nobody"
  uid=$(id -u nobody) gid=$(id -g nobody)
fi
kit_start

# Binaries the user may read, whatever the build folder's modes.
mkdir "$work/bin"
cp "$build/tavrel_host" "$work/bin/"
cp -L "$build/libtavrel_helper.so.1" "$work/bin/"
chmod 755 "$work/bin" "$work/bin/tavrel_host"
chmod 644 "$work/bin/libtavrel_helper.so.1"
host=$work/bin/tavrel_host

project=$work/project
start=1000
kit_project "$project" "$start\$"
directory=$(kit_directory_text "$project")
if $as_root; then
  chown "$uid:$gid" "$project/$kit_file"
  chmod 0711 "$project/$kit_folder"
  run_as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
else
  chmod 0311 "$project/$kit_folder"
  run_as_user() { "$@"; }
fi
if ls "$project/$kit_folder" >/dev/null 2>&1 && ! $as_root; then
  echo "the folder can still be listed; this file system ignores its mode"
  exit 1
fi

kit_open_gate
i=1
while [ "$i" -le "$hosts" ]; do
  (cd "$project/$kit_run" && run_as_user "$host" wait-stdin load <"$work/gate" >"$work/out.$i" 2>"$work/err.$i") 8>&- &
  i=$((i + 1))
done
kit_start_together "$hosts"
wait

failed=false
: >"$work/numbers"
i=1
while [ "$i" -le "$hosts" ]; do
  from=$(kit_six_lines "$work/out.$i" "$directory")
  if [ -n "$from" ]; then
    echo "$from" >>"$work/numbers"
  elif [ "$(kit_reports "$work/err.$i")" = 0 ]; then
    echo "host $i: neither six lines nor a report"
    sed 's/^/  out: /' "$work/out.$i"
    failed=true
  else
    echo "host $i: reported"
    sed 's/^/  err: /' "$work/err.$i"
    failed=true
  fi
  i=$((i + 1))
done
chmod 0755 "$project/$kit_folder"
kit_judge_turns "$start" "$hosts" "$hosts hosts"
