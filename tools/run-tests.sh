#!/usr/bin/env bash
# Runs ctest and, when a test fails, ends with a short summary: each failing test, its
# first failing check and the file holding the rest of its output
# (BUILD_DIR/Testing/failed/<test>.log; ctest's whole output in
# BUILD_DIR/Testing/ctest-output.log).
#   tools/run-tests.sh BUILD_DIR [ctest arguments]
set -uo pipefail
build="${1:?usage: tools/run-tests.sh BUILD_DIR [ctest arguments]}"
shift
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/Testing"
testing=$(cd "$build/Testing" && pwd)
rm -rf "$testing/failed" "$testing/ctest-results.xml"
ctest "$@" --output-junit "$testing/ctest-results.xml" --output-log "$testing/ctest-output.log"
status=$?
[ "$status" -eq 0 ] && exit 0
python3 "$here/test-summary.py" --junit "$testing/ctest-results.xml" \
  --console "$testing/ctest-output.log" --out "$testing/failed"
exit "$status"
