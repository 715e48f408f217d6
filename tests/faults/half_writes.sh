#!/bin/sh
# A write of the build file that lands only its first bytes and then fails (EIO, ENOSPC), as
# FUSE and network file systems can: the load reports it once, the file reads as the old
# number or the new one, never another, and a get after it reads that number. The report is
# true: it says "nothing was written, and the file holds what it held before" only where the
# file holds its old text byte for byte, and where it says "the file reads as N", N is what
# the file reads as. Where the putting back of the old bytes fails too (every later write
# fails, nothing landed), the file may read as no number only where the report says so.
#
#   half_writes.sh BUILD_FOLDER posix|windows
#
# The file system is half_write_fs.py, a FUSE pass-through over a folder of the work folder
# whose locks are the kernel's own; each row arms its one fault anew. Under Wine the host
# writes through its ntdll, so its writes reach the file system the same way. Exits 77 when
# there is no FUSE (root, /dev/fuse, fusermount and Debian's python3-fusepy).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fault_kit.sh"
kit_arguments 2 "$@"
build=$1 platform=$2
kit_need_fuse
kit_start

# start content | bytes landed | error | put-back allowed | outcome. The load writes the
# text's "$" first where the text grows (99$ to 100$), so three bytes of 100$ make the new
# text whole: the write failed, yet the file holds the new number.
rows='99$|1|EIO|yes|old
99$|2|ENOSPC|yes|old
1299$|2|EIO|yes|old
99$|3|EIO|yes|old or new
99$|1|EIO|no|old, new or no number as told'

kit_clean_up_more() {
  if [ "$platform" = windows ]; then kit_release_wineserver; fi
  kit_unmount_fuse "$work/mount"
}

mkdir "$work/backing" "$work/mount"
kit_mount_fuse "$work/mount" "$here/half_write_fs.py" "$work/backing" "$work/mount" "$work/control"
if [ "$platform" = windows ]; then kit_keep_wineserver; fi

project=$work/mount/project
kit_project "$project" ''
fault_path=/project/$kit_file

# arm LANDED ERROR THEN: a new control file, which the file system takes as a new fault.
arm() {
  printf '%s %s %s %s\n' "$fault_path" "$1" "$2" "$3" >"$work/control.new"
  mv "$work/control.new" "$work/control"
}

failed=false
old_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$old_ifs
  content=${row%%|*} rest=${row#*|}
  landed=${rest%%|*} rest=${rest#*|}
  error=${rest%%|*} rest=${rest#*|}
  put_back=${rest%%|*}
  outcome=${rest#*|}
  old=${content%\$}
  new=$((old + 1))
  noun=bytes
  [ "$landed" != 1 ] || noun=byte
  if [ "$put_back" = yes ]; then
    name="$content, $landed $noun landed then $error"
    then=pass
  else
    name="$content, $landed $noun landed then $error, the put-back failing"
    then=fail
  fi

  rm -f "$work/control"
  printf '%s' "$content" >"$project/$kit_file"
  halves=$(grep -c '^half ' "$work/fs.log" || true)
  refusals=$(grep -c '^failed ' "$work/fs.log" || true)
  arm "$landed" "$error" "$then"
  status=0
  kit_run_host "$project" load get >"$work/out" 2>"$work/raw_err" || status=$?
  rm -f "$work/control"

  kit_normalize_err "$work/raw_err" >"$work/err"
  number=$(kit_number_in "$project/$kit_file")
  reports=$(kit_reports "$work/raw_err")
  # The load's report comes first; its detail is the indented lines under it.
  detail=$(awk '/^\{at\} / { n++; next } n == 1 && /^  / { print } n > 1 { exit }' "$work/err")
  says_reads_as=$(printf '%s\n' "$detail" | sed -n 's/.*; the file reads as \([^;]*\).*/\1/p' | sed -n 1p)
  problems=""
  [ "$(grep -c '^half ' "$work/fs.log" || true)" = $((halves + 1)) ] ||
    problems="$problems; the file system never half-wrote the file"
  [ "$status" = 1 ] || problems="$problems; the host ended with $status, not 1 after the report"

  # The file reads as the old number or the new one; no number only where the put-back failed
  # and the report says so.
  if [ -z "$number" ]; then
    expected_reports=2
    if [ "$put_back" = yes ]; then
      problems="$problems; the file reads as no number"
    elif [ "$says_reads_as" != "no number" ]; then
      problems="$problems; the file reads as no number, and the report does not say so"
    fi
  else
    expected_reports=1
    [ "$number" = "$old" ] || [ "$number" = "$new" ] ||
      problems="$problems; the file reads as $number, neither $old nor $new"
  fi
  [ "$reports" = "$expected_reports" ] || problems="$problems; $reports reports, not $expected_reports"

  # The report says what the file holds, and says it truly.
  case $detail in
    *"nothing was written, and the file holds what it held before"*)
      [ "$(cat "$project/$kit_file")" = "$content" ] ||
        problems="$problems; the report says that nothing was written, but the file holds $(kit_shown "$project/$kit_file")" ;;
    *"; the file reads as "*)
      if [ "$says_reads_as" = "no number" ]; then
        [ -z "$number" ] || problems="$problems; the report says that the file reads as no number, but it reads as $number"
      else
        [ "$says_reads_as" = "$number" ] ||
          problems="$problems; the report says that the file reads as $says_reads_as, but it reads as ${number:-no number}"
      fi ;;
    *"; reading the file back failed"*) ;;
    *) problems="$problems; the report does not say what the file holds" ;;
  esac
  if [ "$platform" = posix ]; then
    case $error in
      EIO) error_text="Input/output error (error 5)" ;;
      ENOSPC) error_text="No space left on device (error 28)" ;;
    esac
    case $detail in
      *"$error_text"*) ;;
      *) problems="$problems; the report does not name the error, \"$error_text\"" ;;
    esac
  fi

  case $outcome in
    old)
      [ "$(cat "$project/$kit_file")" = "$content" ] ||
        problems="$problems; the old bytes were not put back: the file holds $(kit_shown "$project/$kit_file")" ;;
  esac
  got=$(sed -n 's/\r$//;s/^host: get //p' "$work/err")
  [ "$got" = "${number:-nan}" ] || problems="$problems; the get after the load gave ${got:-nothing}, not ${number:-nan}"

  refused=$(($(grep -c '^failed ' "$work/fs.log" || true) - refusals))
  if [ -n "$problems" ]; then
    echo "$name: ${problems#; }"
    echo "  file: $(kit_shown "$project/$kit_file")"
    [ "$put_back" = yes ] || echo "  writes refused after the half write: $refused"
    sed 's/\r$//;s/^/  out: /' "$work/out"
    sed 's/^/  err: /' "$work/err"
    failed=true
  else
    echo "$name: reported once; the file reads as ${number:-no number}, as the report says"
  fi
  IFS='
'
done
IFS=$old_ifs

if $failed; then exit 1; fi
echo "ok: every half-landed write was reported once, truly, and left the old or the new number"
