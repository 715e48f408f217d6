#!/bin/sh
# The threads of one host take turns: under helgrind, 8 threads x 200 get/increase pairs after
# a load from 0$ show no race, no NaN and no report, and the file ends at 1601$.
#
#   threads_under_helgrind.sh VALGRIND HOST
set -eu
. "$(dirname "$0")/faults/fault_kit.sh"
kit_arguments 2 "$@"
valgrind=$1 host=$2 platform=posix
kit_start

project=$work/project
kit_project "$project" '0$'
status=0
(cd "$project/$kit_run" && "$valgrind" --tool=helgrind --quiet --error-exitcode=99 "$host" load threads 8 200) \
  >"$work/out" 2>"$work/err" || status=$?

failed=false
kit_expect_status "$status" "the host under helgrind"
printf 'host: loaded\nhost: 8 threads x 200 get/increase pairs: 0 NaN\n' >"$work/expected_err"
kit_expect_same "standard error (helgrind's findings, reports or NaN results)" "$work/expected_err" "$work/err"
kit_expect_content "$project/$kit_file" '1601$' "the file does not end at 1601\$ but holds"
if $failed; then exit 1; fi
echo "ok: no race, no NaN, no report; the file ends at 1601\$"
