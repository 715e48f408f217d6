#!/bin/sh
# usage: sh scripts/with-emulator.sh QEMU SYSROOT COMMAND [ARGUMENT...]
#
# Runs COMMAND where the kernel starts QEMU (a qemu-user emulator, e.g. qemu-aarch64) for
# every program of QEMU's architecture, as it starts a native one: the tests start their
# hosts by path, and the hosts start one another. The registration is made in a binfmt_misc
# of a user and mount namespace of the command's own (Linux 6.7 and later), never the
# machine's, and ends with it. QEMU_LD_PREFIX=SYSROOT gives the emulated programs their
# loader and libraries. As root the namespace maps every user and group to itself, so that
# tests may still run programs as another user; otherwise it maps the caller to root.
#
# Exits 125 without running COMMAND when the namespace or the registration cannot be made
# (an older kernel, user namespaces refused, no static emulator); else with COMMAND's status.
set -eu
[ $# -ge 3 ] || { sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2; }
qemu=$1 sysroot=$2
shift 2
name=${qemu#qemu-}
static=$(command -v "$qemu-static" 2>/dev/null) || { echo "with-emulator.sh: no $qemu-static (qemu-user-static)" >&2; exit 125; }
# qemu-user-static's own registration line gives the ELF header that names the architecture.
line=$(grep -m 1 "^:" "/usr/lib/binfmt.d/$qemu.conf" 2>/dev/null) || { echo "with-emulator.sh: no /usr/lib/binfmt.d/$qemu.conf" >&2; exit 125; }
registration=$(printf '%s\n' "$line" | awk -F: -v OFS=: -v interpreter="$static" '{ $7 = interpreter; $8 = "F"; print }')

# In the namespace: mount binfmt_misc, register, and run the command.
inside='
  mount -t binfmt_misc tavrel-binfmt /proc/sys/fs/binfmt_misc 2>/dev/null &&
    printf "%s\n" "$1" >/proc/sys/fs/binfmt_misc/register 2>/dev/null ||
    { echo "with-emulator.sh: binfmt_misc cannot be mounted or written in a user namespace here (Linux 6.7 and later)" >&2; exit 125; }
  shift
  exec "$@"'
export QEMU_LD_PREFIX="$sysroot"
if [ "$(id -u)" -ne 0 ]; then
  exec unshare --user --map-root-user --mount sh -c "$inside" with-emulator "$registration" "$@"
fi
# As root: the namespace's maps are written from here, once it exists, before it goes on.
fifo=$(mktemp -u)
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
unshare --user --mount sh -c 'read -r go <"$0" && [ "$go" = go ] || exit 125; '"$inside" "$fifo" "$registration" "$@" &
namespace=$!
mine=$(readlink /proc/self/ns/user)
tries=0
while [ "$(readlink "/proc/$namespace/ns/user" 2>/dev/null || echo "$mine")" = "$mine" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 500 ] || ! kill -0 "$namespace" 2>/dev/null; then
    echo "with-emulator.sh: no user namespace could be made" >&2
    echo stop >"$fifo" & wait "$namespace" || true
    exit 125
  fi
  sleep 0.01
done
if printf '0 0 4294967295\n' >"/proc/$namespace/uid_map" && printf '0 0 4294967295\n' >"/proc/$namespace/gid_map"; then
  echo go >"$fifo"
else
  echo stop >"$fifo"
fi
status=0
wait "$namespace" || status=$?
exit "$status"
