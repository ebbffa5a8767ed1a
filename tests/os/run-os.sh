#!/usr/bin/env bash
# `make run`, after the firmware report: boots the Debian cloud kernel from the rebuilt
# firmware image as the os.LinuxBoot test does and prints a few readable lines of what the
# booted kernel saw.
#   tests/os/run-os.sh <build dir>
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/run-linux.sh" "$build" --quiet >"$build/os-test/run-os.out" 2>&1
status=$?
dir="$build/os-test/run"
echo "A Linux kernel booted after the driver: $(basename "${OS_FIRMWARE:-$build/firmware-volume/OVMF_CODE_4M.fd}") under QEMU/TCG, q35"
echo
if [ ! -s "$dir/debugcon.log" ]; then
  cat "$build/os-test/run-os.out"
  exit 1
fi
python3 "$here/check-boot.py" --report "$dir/debugcon.log" "$dir/serial.log"
echo
if [ "$status" -eq 0 ]; then
  echo "All $(grep -c '^PASS ' "$dir/verdict.txt") checks of the kernel boot passed."
else
  echo "The kernel boot FAILED:"
  grep '^FAIL ' "$build/os-test/run-os.out" | sed 's/^FAIL /  /'
  tail -n 1 "$build/os-test/run-os.out"
fi
exit $status
