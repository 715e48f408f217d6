#!/bin/sh
# Installs what building and testing tavrel_helper needs, where it is missing (Debian 12).
# As root it runs apt-get; as anyone else it says exactly what to install and fails.
set -eu

packages="cmake make g++ pkgconf mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 googletest
libgtest-dev libbenchmark-dev clang libclang-rt-14-dev valgrind strace e2fsprogs util-linux
python3"

usage() {
  cat <<EOF
usage: sh scripts/install-deps.sh

Installs the Debian 12 packages that building and testing tavrel_helper needs, where they
are missing:
$(echo $packages | fmt -w 76 | sed 's/^/  /')

Run as root, it installs them with apt-get; run by anyone else, it prints the exact
apt-get install line and fails. With everything installed it does nothing.
EOF
}

. "$(dirname "$0")/common.sh"

for argument in "$@"; do
  other_argument "$argument"
  refuse "unknown argument $argument"
done

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "tavrel_helper needs these Debian packages:$missing" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null
