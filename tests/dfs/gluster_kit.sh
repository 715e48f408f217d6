# Shared by the GlusterFS tests (sourced after fault_kit.sh, not run): a glusterd of the test's
# own inside a network namespace of its own, its command line, client mounts, machines of
# their own that reach it over a veth, and the clean-up of all of it.
#
# A script calls dfs_need with the tools it needs beyond GlusterFS's, then kit_start, then
# dfs_start_server; it creates and starts its volume with dfs_cli. Everything started here is
# stopped by its process id when the script ends, its mounts unmounted and its namespaces
# removed, and what glusterd leaves under /var/log/glusterfs and /run/gluster goes too; a
# script adds its own clean-up in dfs_clean_up_more.
# shellcheck shell=sh

# Run on its own (with --help or anything else), it says what it is.
if [ "$(basename "$0")" = gluster_kit.sh ]; then
  sed -n '1,9s/^# \{0,1\}//p' "$0"
  case "${1:-}" in -h|--help) exit 0 ;; *) exit 2 ;; esac
fi

# dfs_need TOOL...: skips unless the machine can run a glusterd and its clients, and has TOOLs.
dfs_need() {
  [ "$(id -u)" = 0 ] || kit_skip "not root: glusterd, network namespaces and FUSE mounts need root"
  for tool in glusterd glusterfs gluster ip nsenter "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      kit_skip "no $tool (Debian: glusterfs-server glusterfs-client glusterfs-cli iproute2 util-linux, and $*)"
  done
  [ -c /dev/fuse ] || kit_skip "no /dev/fuse for the client mounts"
}

dfs_volume=tavrel
dfs_namespace=tavrel-dfs-$$
# An address of the server namespace's loopback device: glusterd takes no brick on 127.0.0.1.
dfs_address=192.0.2.1
dfs_namespaces=""
dfs_mounts=""
dfs_state=""

dfs_clean_up_more() { :; }

# A process ended: gone, or a zombie that only its parent can still reap.
ended() {  # PID
  [ ! -e "/proc/$1" ] || [ "$(sed -n 's/^[0-9]* (.*) \([A-Z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)" = Z ]
}

stop_process() {  # PID
  kill "$1" 2>/dev/null || return 0
  tries=0
  until ended "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -eq 50 ]; then kill -KILL "$1" 2>/dev/null || true; fi
    [ "$tries" -lt 100 ] || { echo "process $1 did not end"; return 0; }
    sleep 0.1
  done
}

kit_clean_up_more() {
  dfs_clean_up_more
  for mount_point in $dfs_mounts; do
    if grep -q " $mount_point fuse" /proc/mounts; then
      umount "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null || true
    fi
  done
  # The clients first, then the bricks and the self-heal daemon of a replicated volume, then
  # glusterd, which would start them again.
  for pid_file in "$work"/client.*.pid ${dfs_state:+"$dfs_state"/run/vols/*/*.pid "$dfs_state"/run/shd/*/*.pid} \
      "$work/glusterd.pid"; do
    [ -f "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    case $pid in ''|*[!0-9]*) ;; *) stop_process "$pid" ;; esac
  done
  # A namespace's veth ends go with it.
  for made in $dfs_namespaces; do ip netns delete "$made" 2>/dev/null || true; done
  for shared in /var/log/glusterfs /run/gluster; do
    if [ ! -f "$work/before.$(basename "$shared")" ] || [ ! -d "$shared" ]; then continue; fi
    ls -A "$shared" | while IFS= read -r entry; do
      grep -qxF -- "$entry" "$work/before.$(basename "$shared")" || rm -rf "${shared:?}/$entry"
    done
  done
}

# on_network NAMESPACE COMMAND...: COMMAND with the network of NAMESPACE and everything else
# of the machine's, so that the mounts it makes are everyone's. in_namespace: the server's.
on_network() {
  at=$1
  shift
  nsenter --net="/run/netns/$at" "$@"
}

in_namespace() {
  on_network "$dfs_namespace" "$@"
}

dfs_cli() {
  in_namespace gluster --mode=script --log-file="$dfs_state/log/cli.log" \
    --glusterd-sock="$dfs_state/run/glusterd.socket" "$@" >"$work/cli.out" 2>&1 || {
    echo "gluster $*: failed:"
    sed 's/^/  /' "$work/cli.out"
    exit 1
  }
}

# The server namespace, with the address on its loopback device, and glusterd in it.
dfs_start_server() {
  dfs_state=$work/glusterd
  # What glusterd finds in its shared folders before it starts: the rest is its own, and goes.
  for shared in /var/log/glusterfs /run/gluster; do
    # shellcheck disable=SC2012
    if [ -d "$shared" ]; then ls -A "$shared"; fi >"$work/before.$(basename "$shared")"
  done
  ip netns add "$dfs_namespace" 2>"$work/netns.err" ||
    kit_skip "no network namespace: $(head -n 1 "$work/netns.err")"
  dfs_namespaces=$dfs_namespace
  in_namespace ip link set dev lo up
  in_namespace ip address add "$dfs_address/32" dev lo
  mkdir -p "$dfs_state/work" "$dfs_state/run" "$dfs_state/log"
  in_namespace glusterd --pid-file="$work/glusterd.pid" --log-file="$dfs_state/log/glusterd.log" \
    --xlator-option management.working-directory="$dfs_state/work" \
    --xlator-option management.run-directory="$dfs_state/run" \
    --xlator-option management.glusterd-sockfile="$dfs_state/run/glusterd.socket" \
    --xlator-option management.cluster-test-mode="$dfs_state/log" || {
    echo "glusterd did not start:"
    tail -n 20 "$dfs_state/log/glusterd.log" 2>/dev/null | sed 's/^/  /'
    exit 1
  }
  tries=0
  until [ -S "$dfs_state/run/glusterd.socket" ] && [ -s "$work/glusterd.pid" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "glusterd never answered"; exit 1; }
    sleep 0.1
  done
}

# dfs_machine NAME NUMBER: a namespace of its own for a client machine, joined to the server
# namespace by a veth: the machine's end (net-NAME in the machine, holding 192.0.2.NUMBER)
# can be cut alone, as the cable of one machine is pulled.
dfs_machine() {
  machine=$dfs_namespace-$1
  ip netns add "$machine"
  dfs_namespaces="$machine $dfs_namespaces"
  in_namespace ip link add name "to-$1" type veth peer name "net-$1" 2>"$work/veth.err" ||
    kit_skip "no veth for a machine of its own: $(head -n 1 "$work/veth.err")"
  in_namespace ip link set dev "net-$1" netns "$machine"
  on_network "$machine" ip link set dev lo up
  on_network "$machine" ip address add "192.0.2.$2/32" dev "net-$1"
  in_namespace ip link set dev "to-$1" up
  in_namespace ip route add "192.0.2.$2/32" dev "to-$1"
  dfs_connect "$1"
}

# dfs_connect NAME: the machine's end of its veth up, with its route to the server (which
# goes with the link).
dfs_connect() {
  on_network "$dfs_namespace-$1" ip link set dev "net-$1" up
  on_network "$dfs_namespace-$1" ip route replace "$dfs_address/32" dev "net-$1"
}

dfs_disconnect() {  # NAME
  on_network "$dfs_namespace-$1" ip link set dev "net-$1" down
}

# dfs_mount MOUNT_POINT MACHINE OPTION...: a client mount of the volume made from MACHINE's
# namespace ("" for the server's own).
dfs_mount() {
  mount_point=$1 network=$dfs_namespace${2:+-$2}
  shift 2
  mkdir -p "$mount_point"
  dfs_mounts="$dfs_mounts $mount_point"
  on_network "$network" glusterfs --volfile-server="$dfs_address" --volfile-id="$dfs_volume" "$@" \
    --log-file="$dfs_state/log/$(basename "$mount_point").log" \
    --pid-file="$work/client.$(basename "$mount_point").pid" "$mount_point" || {
    echo "the client mount at $mount_point failed:"
    tail -n 20 "$dfs_state/log/$(basename "$mount_point").log" | sed 's/^/  /'
    exit 1
  }
  tries=0
  until grep -q " $mount_point fuse" /proc/mounts && [ -d "$mount_point/." ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "the client mount at $mount_point never came up"; exit 1; }
    sleep 0.1
  done
}
