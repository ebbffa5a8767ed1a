#!/usr/bin/env bash
# Boots the firmware test application that carries the debug image, in the scenario
# without PLATFORM_BACKEND_PROTOCOL, and judges two logs: the app's checks pass as they do
# for the release image (debug-console log), and the driver named the missing backend on
# the console (serial log), once.
#   tests/firmware/run-debug-image.sh <build dir>
# Logs stay in <build dir>/firmware-test/run-debug-nobackend/.
set -uo pipefail
# shellcheck source=watched-boot.sh
. "$(dirname "$0")/watched-boot.sh"

build=$(cd "${1:?build directory}" && pwd)
app="$build/firmware-test/FirmwareTestAppDebug.efi"
ovmf_code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
ovmf_vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
boot_timeout=${FIRMWARE_BOOT_TIMEOUT:-60}
expected='PlatformRuntimeDxe: no PLATFORM_BACKEND_PROTOCOL: the load fails'

for f in "$app" "$ovmf_code" "$ovmf_vars"; do
  [ -f "$f" ] || { echo "run-debug-image: missing $f"; exit 2; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "run-debug-image: qemu-system-x86_64 not found"; exit 2; }

dir="$build/firmware-test/run-debug-nobackend"
rm -rf "$dir"
mkdir -p "$dir/esp/EFI/BOOT"
cp "$app" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
cp "$ovmf_vars" "$dir/vars.fd"
# The project's watcher, as for the other boots: a firmware exception dump stops the guest
# at once and is placed in the debug image (by its link map) or the app.
watched_boot "$dir" "$ovmf_code" "$boot_timeout" \
  --image "$build/image/PlatformRuntimeDxeDebug.efi.map" \
  --image "$build/firmware-test/FirmwareTestAppDebug.efi.map" -- \
  -machine "q35,accel=tcg" -no-reboot -cpu qemu64 -fw_cfg "name=opt/prdxe/scenario,string=nobackend"
status=$?

verdict=""
if [ "$status" -eq 125 ]; then
  verdict="crashed: $(grep -m1 '^CRASH' "$dir/watch.txt" | sed 's/^CRASH //')"
elif [ "$status" -eq 124 ]; then
  verdict="timed out after ${boot_timeout}s"
elif [ "$status" -ne 1 ]; then
  verdict="QEMU exit status $status (1 means the app passed, 3 that it found failures)"
fi
fails=$(grep -a -c '^FAIL ' "$dir/debugcon.log" 2>/dev/null)
[ "${fails:-0}" -eq 0 ] || verdict="${verdict:+$verdict; }$fails FAIL line(s) in $dir/debugcon.log"
grep -a -q '^ALL PASS' "$dir/debugcon.log" 2>/dev/null ||
  verdict="${verdict:+$verdict; }no ALL PASS marker in $dir/debugcon.log"
reports=$(tr -d '\r' <"$dir/serial.log" 2>/dev/null | grep -a -c -F "$expected")
[ "${reports:-0}" -eq 1 ] ||
  verdict="${verdict:+$verdict; }\"$expected\" ${reports:-0} times in $dir/serial.log, not once"

if [ -z "$verdict" ]; then
  echo "firmware debug image: the app's checks passed and the console says: $expected"
  exit 0
fi
echo "firmware debug image: FAILED: $verdict"
sed 's/^/  /' "$dir/watch.txt"
echo "---- lines of the driver in $dir/serial.log"
tr -d '\r' <"$dir/serial.log" 2>/dev/null | grep -a 'PlatformRuntimeDxe:' | cat -v
exit 1
