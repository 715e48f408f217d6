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
. "$(dirname "$0")/faults/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
user=nobody

if [ "$platform" = windows ]; then
  library=tavrel_helper.dll
else
  library=libtavrel_helper.so
fi

as_root=false
if [ "$(id -u)" = 0 ]; then
  as_root=true
  if ! id -u "$user" >/dev/null 2>&1; then
    kit_skip "running as root and there is no user $user to run the host as"
  fi
  uid=$(id -u "$user") gid=$(id -g "$user")
  if command -v setpriv >/dev/null 2>&1; then
    as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
  elif command -v runuser >/dev/null 2>&1; then
    as_user() { runuser -u "$user" -- "$@"; }
  else
    kit_skip "running as root and neither setpriv nor runuser is there to drop to $user"
  fi
else
  as_user() { "$@"; }
fi

kit_start
wine_prefix=$work/wineprefix
stop_wine() { :; }
kit_clean_up_more() { stop_wine; }

mkdir "$work/bin"
cp "$host" "$build/$library" "$work/bin/"
copy=$work/bin/$(basename "$host")
chmod 755 "$work/bin" "$copy"
chmod 644 "$work/bin/$library"

project=$work/project
kit_project "$project" '41$'
mkdir "$work/home"
if $as_root; then chown -R "$uid:$gid" "$project" "$work/home"; fi
chmod a-w "$project/$kit_file"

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
    # The prefix's server and services are started here too, with none of the test's streams:
    # started by the host's run, they would write Wine's own lines into its standard error
    # (Wine 10: "XDG_RUNTIME_DIR is invalid or not set").
    run_in_wine wineserver -p </dev/null >/dev/null 2>&1
    run_in_wine wine wineboot </dev/null >/dev/null 2>&1
    run_host() { run_in_wine wine "$copy" "$@"; }
  else
    run_host() { "$build/wine-run" "$copy" "$@"; }
  fi
else
  run_host() { as_user "$copy" "$@"; }
fi

directory=$(kit_directory_text "$project")
status=0
(cd "$project/$kit_run" && run_host load get) >"$work/out" 2>"$work/raw_err" || status=$?
kit_normalize_err "$work/raw_err" >"$work/err"
printf '%s nil\n41$\n41\n%s nil\n41$\n' "$directory" "$directory" >"$work/expected_out"
# The report's detail line names the path, the directory and the system's words for the refusal.
if [ "$platform" = windows ]; then
  refused='Access denied. (error 5)'
else
  refused='Permission denied (error 13)'
fi
printf '%s\n' '{at} runtime assertion: write_whole_file(BUILD_PATH, build_str) == nil' \
  "  writing $build_path in $directory: $refused; the folder $build_folder exists" \
  'host: loaded' 'host: get 41' >"$work/expected_err"

failed=false
# The host exits 1 after the library's report.
[ "$status" = 1 ] || { echo "the host ended with $status, not 1 after the report"; failed=true; }
kit_expect_same "standard output" "$work/expected_out" "$work/out"
kit_expect_same "standard error" "$work/expected_err" "$work/err"
kit_expect_content "$project/$kit_file" '41$' "the read-only file changed to"
if $failed; then exit 1; fi
if $as_root; then
  echo "ok: the write to a read-only file was refused for $user"
else
  echo "ok: the write to a read-only file was refused"
fi
