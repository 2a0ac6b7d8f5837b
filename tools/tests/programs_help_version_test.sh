#!/usr/bin/env bash
# Every program HalvoVPN installs answers --help with its usage on standard
# output and --version with the project's version, both with status 0 and
# without needing a display, root or a running service.
#   programs_help_version_test.sh <version> <program>...
set -uo pipefail
version=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help 2>/dev/null)
  rc=$?
  if [ $rc -ne 0 ] || ! grep -qi "usage" <<<"$help"; then
    echo "FAIL: $name --help ended with $rc and printed: $help" >&2
    status=1
  fi
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version 2>/dev/null)
  rc=$?
  if [ $rc -ne 0 ] || [ "$(wc -l <<<"$out")" -ne 1 ] || ! grep -qF " $version" <<<"$out"; then
    echo "FAIL: $name --version ended with $rc and printed: $out" >&2
    status=1
  fi
  [ $status -ne 0 ] || echo "$name: $out"
done
exit $status
