#!/bin/sh
# Runs a GoogleTest program and fails when it ends before it has finished its cases. The
# program removes the file named in TEST_PREMATURE_EXIT_FILE only when it returns normally, so
# a case that ends the whole process early (a shutdown watchdog's exit with status 0, say)
# leaves it behind instead of looking like a pass.
marker=$(mktemp "${TMPDIR:-/tmp}/korin-test-run-XXXXXX") || exit 1
TEST_PREMATURE_EXIT_FILE=$marker "$@"
status=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "test program ended before finishing its cases (exit status $status)" >&2
  [ "$status" -ne 0 ] && exit "$status"
  exit 1
fi
exit "$status"
