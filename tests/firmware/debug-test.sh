#!/usr/bin/env bash
# `make debug`'s commands, run: gdb must stop at the driver's entry point with its symbols.
#   tests/firmware/debug-test.sh <build dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/prdxe-debug.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# A free port for the stub, so that a `make debug` of the user's is not disturbed.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
GDB_PORT=$port FIRMWARE_RUN_DIR="$scratch" bash "$here/run-debug.sh" "$1" --batch >"$scratch/gdb.txt" 2>&1
status=$?
[ "$status" -eq 77 ] && { cat "$scratch/gdb.txt"; exit 77; }
if grep -q -E '^Breakpoint 1, DriverEntryPoint \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at .*driver/DriverEntry\.cpp:[0-9]+' "$scratch/gdb.txt" &&
   grep -q -E '^=> 0x[0-9a-f]+ <DriverEntryPoint' "$scratch/gdb.txt"; then
  echo "PASS gdb stopped at DriverEntryPoint, with its arguments and source line"
  exit 0
fi
echo "FAIL gdb did not stop at DriverEntryPoint (exit $status):"
cat "$scratch/gdb.txt"
exit 1
