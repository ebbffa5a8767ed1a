#!/usr/bin/env bash
# `make run`, after the firmware report: boots the Debian cloud kernel from the rebuilt
# firmware image as the os.LinuxBoot test does and prints a few readable lines of what the
# booted kernel saw.
#   tests/os/run-os.sh <build dir>
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

dir=${OS_RUN_DIR:-$build/os-test/run}
report="$(dirname "$dir")/run-os.out"
bash "$here/run-linux.sh" "$build" --quiet >"$report" 2>&1
status=$?
echo "A Linux kernel booted after the driver: $(basename "${OS_FIRMWARE:-${FIRMWARE_VOLUME:-$build/firmware-volume}/OVMF_CODE_4M.fd}") under QEMU/TCG, q35"
echo
if [ ! -s "$dir/debugcon.log" ]; then
  cat "$report"
  exit 1
fi
python3 "$here/check-boot.py" --report "$dir/debugcon.log" "$dir/serial.log"
echo
if [ "$status" -eq 0 ]; then
  echo "All $(grep -c '^PASS ' "$dir/verdict.txt") checks of the kernel boot passed."
else
  # run-linux.sh's verdict: what failed, each FAIL line, the crash or hang.
  echo "The kernel boot FAILED:"
  sed -n '/^os LinuxBoot: FAIL/,$p' "$report"
fi
exit $status
