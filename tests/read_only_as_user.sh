#!/bin/sh
# A read-only build file, as a host meets it: the load reads and shows the number, the write
# is refused and reported, the file keeps its bytes, and a later get still reads it.
#
#   read_only_as_user.sh BUILD_FOLDER posix|windows
#
# Root ignores the read-only bit, so as root the host runs as the unprivileged user nobody,
# from copies of the binaries it can read, in a project tree it owns, and under Wine with a
# Wine prefix of its own (Wine refuses a prefix that another user owns). Exits 77, which the
# build takes for "skipped", when that cannot be done.
set -eu

build=$1
platform=$2
SKIPPED=77
user=nobody

if [ "$platform" = windows ]; then
  host=tavrel_host.exe library=tavrel_helper.dll
else
  host=tavrel_host library=libtavrel_helper.so
fi

as_root=false
if [ "$(id -u)" = 0 ]; then
  as_root=true
  if ! id -u "$user" >/dev/null 2>&1; then
    echo "skipped: running as root and there is no user $user to run the host as"
    exit $SKIPPED
  fi
  uid=$(id -u "$user") gid=$(id -g "$user")
  if command -v setpriv >/dev/null 2>&1; then
    as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
  elif command -v runuser >/dev/null 2>&1; then
    as_user() { runuser -u "$user" -- "$@"; }
  else
    echo "skipped: running as root and neither setpriv nor runuser is there to drop to $user"
    exit $SKIPPED
  fi
else
  as_user() { "$@"; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-read-only.XXXXXX")
wine_prefix=$work/wineprefix
stop_wine() { :; }
clean_up() {
  stop_wine
  rm -rf "$work"
}
trap clean_up EXIT
chmod 755 "$work"

mkdir "$work/bin"
cp "$build/$host" "$build/$library" "$work/bin/"
chmod 755 "$work/bin" "$work/bin/$host"
chmod 644 "$work/bin/$library"

project=$work/project
mkdir -p "$project/datafiles" "$project/tools/run"
printf '41$' >"$project/datafiles/build.txt"
mkdir "$work/home"
if $as_root; then chown -R "$uid:$gid" "$project" "$work/home"; fi
chmod a-w "$project/datafiles/build.txt"

if [ "$platform" = windows ]; then
  if $as_root; then
    mkdir "$wine_prefix"
    chown "$uid:$gid" "$wine_prefix"
    run_in_wine() {
      as_user env HOME="$work/home" WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$@"
    }
    stop_wine() { run_in_wine wineserver -k >/dev/null 2>&1 || true; }
    # A new prefix's first run prints lines of Wine's own; they belong here, not in the output.
    run_in_wine wine wineboot --init >/dev/null 2>&1
    run_in_wine wineserver -w
    run_host() { run_in_wine wine "$work/bin/$host" "$@"; }
  else
    run_host() { "$build/wine-run" "$work/bin/$host" "$@"; }
  fi
else
  run_host() { as_user "$work/bin/$host" "$@"; }
fi

directory=$(cd "$project/tools/run" && pwd -P)
if [ "$platform" = windows ]; then
  directory="Z:$(printf '%s' "$directory" | tr / '\\')"
fi

status=0
(cd "$project/tools/run" && run_host load get) >"$work/out" 2>"$work/raw_err" || status=$?

# Report locations move with every edit of the library's source; the host's own lines end
# with "\r\n" on Windows.
sed -e 's/^src\/store\/helper\.cpp([1-9][0-9]*:[1-9][0-9]*)/{at}/' -e 's/^\(host: .*\)\r$/\1/' \
  "$work/raw_err" >"$work/err"
printf '%s nil\n41$\n41\n%s nil\n41$\n' "$directory" "$directory" >"$work/expected_out"
# The report's detail line names the path, the directory and the system's words for the refusal.
if [ "$platform" = windows ]; then
  refused='Access denied. (error 5)'
else
  refused='Permission denied (error 13)'
fi
printf '%s\n' '{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil' \
  "  writing ../../datafiles/build.txt in $directory: $refused; the folder ../../datafiles exists" \
  'host: loaded' 'host: get 41' >"$work/expected_err"

failed=false
if [ "$status" != 0 ]; then
  echo "the host ended with $status"
  failed=true
fi
if ! cmp -s "$work/out" "$work/expected_out"; then
  echo "standard output differs:"
  diff "$work/expected_out" "$work/out" || true
  failed=true
fi
if ! cmp -s "$work/err" "$work/expected_err"; then
  echo "standard error differs:"
  diff "$work/expected_err" "$work/err" || true
  failed=true
fi
content=$(cat "$project/datafiles/build.txt")
if [ "$content" != '41$' ]; then
  echo "the read-only file changed to: $content"
  failed=true
fi
if $failed; then exit 1; fi
if $as_root; then
  echo "ok: the write to a read-only file was refused for $user"
else
  echo "ok: the write to a read-only file was refused"
fi
