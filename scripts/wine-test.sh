#!/usr/bin/env bash
# Runs one Windows test program under wine, for ctest (the build's
# CMAKE_CROSSCOMPILING_EMULATOR).
#
# About once in several thousand starts, wine exits with status 1 before the
# program runs at all: nothing is printed, not even GoogleTest's first line.
# Such a start, and only such a start, is tried again (twice at most), so a
# test fails for what the program did, never for a launch that did not
# happen. Any output at all, or a zero status, is the program's and stands.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for attempt in 1 2 3; do
  wine "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$log" ]; then
    exit "$status"
  fi
  echo "wine-test: wine exited with status $status before the program printed anything (start $attempt of 3)" >&2
done
exit "$status"
