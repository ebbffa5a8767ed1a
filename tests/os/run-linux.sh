#!/usr/bin/env bash
# Boots a Debian cloud kernel after the driver: the rebuilt firmware image (the driver and
# its companion in the DXE volume) runs the loader from the ESP, which finds the dispatched
# driver, prints where its image is and starts the kernel; the initrd's init checks the
# runtime services and prints the kernel log. check-boot.py judges the two logs.
#   tests/os/run-linux.sh <build dir> [--quiet] [--stand-in]
# --quiet     leaves the logs out of the output on failure (run-os.sh prints its own view).
# --stand-in  development aid only: boots Debian's plain OVMF image, where the driver is
#             absent, and lets the loader describe another runtime driver in its place;
#             the boot is still judged a failure.
# OS_FIRMWARE names another firmware image; OS_BOOT_TIMEOUT bounds the boot (seconds);
# OS_KERNEL_ARGS adds to the kernel's command line (efi=noruntime, say, to see it fail).
# A failed boot prints its verdict first (each FAIL line, a crash's place in the image or
# a hang's last console lines), then the logs, then the verdict again.
# Logs stay in <build dir>/os-test/run/ (debugcon.log, serial.log, qemu.log, verdict.txt,
# watch.txt), so one boot at a time per build folder (the test or run-os.sh); OS_RUN_DIR
# puts them elsewhere.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../firmware/watched-boot.sh
. "$here/../firmware/watched-boot.sh"
quiet="" stand_in=0
for arg in "$@"; do
  case "$arg" in
    --quiet) quiet=1 ;;
    --stand-in) stand_in=1 ;;
    *) echo "run-linux: unknown option $arg"; exit 2 ;;
  esac
done

firmware=${OS_FIRMWARE:-${FIRMWARE_VOLUME:-$build/firmware-volume}/OVMF_CODE_4M.fd}
[ "$stand_in" -eq 1 ] && firmware=${OS_FIRMWARE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
loader="$build/os-test/OsLoader.efi"
boot_timeout=${OS_BOOT_TIMEOUT:-120}
# quiet keeps the boot messages off the serial console (the init prints the whole log
# at the end); efi=debug makes the kernel print the memory map and the attributes table.
cmdline="initrd=\\initrd.img console=ttyS0 quiet efi=debug panic=-1${OS_KERNEL_ARGS:+ $OS_KERNEL_ARGS}"

for f in "$loader" "$firmware" "$vars"; do
  [ -f "$f" ] || { echo "os LinuxBoot: missing $f"; exit 2; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "os LinuxBoot: qemu-system-x86_64 not found"; exit 2; }

bash "$here/prepare.sh" "$build" || { echo "os LinuxBoot: could not prepare the kernel and initrd"; exit 2; }

dir=${OS_RUN_DIR:-$build/os-test/run}
rm -rf "$dir"
mkdir -p "$dir/esp/EFI/BOOT"
cp "$loader" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
cp -L "$build/os-cache/vmlinuz" "$dir/esp/vmlinuz"
cp "$build/os-test/initrd.img" "$dir/esp/initrd.img"
cp "$vars" "$dir/vars.fd"

started=$SECONDS
# (a comma in a -fw_cfg string is written twice)
watched_boot "$dir" "$firmware" "$boot_timeout" \
  --image "$build/image/PlatformRuntimeDxe.efi.map=$build/image/PlatformRuntimeDxe.debug.efi" \
  --image "$build/firmware-test/PlatformRuntimeCompanion.efi.map" \
  --image "$build/os-test/OsLoader.efi.map" -- \
  -no-reboot -machine q35,accel=tcg -cpu qemu64 -smp 1 \
  -fw_cfg "name=opt/prdxe/cmdline,string=${cmdline//,/,,}" \
  -fw_cfg "name=opt/prdxe/stand-in,string=$stand_in"
status=$?
seconds=$((SECONDS - started))

python3 "$here/check-boot.py" "$dir/debugcon.log" "$dir/serial.log" >"$dir/verdict.txt"
verdict=$?
how="QEMU exit status $status"
[ "$status" -eq 124 ] && how="timed out after ${boot_timeout}s"
[ "$status" -eq 124 ] && grep -q "^HANG the processor stayed in the driver's code" "$dir/watch.txt" &&
  how="hung in the driver's code, stopped after ${seconds}s"
[ "$status" -eq 125 ] && how="the firmware crashed after ${seconds}s"
if [ "$verdict" -eq 0 ] && [ "$status" -ne 124 ] && [ "$status" -ne 125 ]; then
  cat "$dir/verdict.txt"
  echo "os LinuxBoot: passed in ${seconds}s ($(basename "$firmware"))"
  exit 0
fi
# The verdict first: what failed, with each FAIL line and what the watcher saw.
failed=$(grep -c '^FAIL ' "$dir/verdict.txt")
names=$(grep '^FAIL ' "$dir/verdict.txt" | sed 's/^FAIL \([^:]*\):.*/\1/' | paste -sd, - | sed 's/,/, /g')
echo "os LinuxBoot: FAIL: $how; $failed of $(grep -c '^\(PASS\|FAIL\) ' "$dir/verdict.txt") checks failed${names:+: $names}"
grep '^FAIL ' "$dir/verdict.txt" | sed 's/^/  /'
sed 's/^/  /' "$dir/watch.txt"
[ -n "$quiet" ] && exit 1
cat "$dir/verdict.txt"
echo "---- $dir/debugcon.log"
grep -a -v '^$' "$dir/debugcon.log" 2>/dev/null | cat -v
echo "---- $dir/serial.log (OSTEST lines and the last 30 others)"
grep -a '^OSTEST' "$dir/serial.log" 2>/dev/null | grep -v '^OSTEST RTMAP' | cat -v
grep -a -v '^OSTEST' "$dir/serial.log" 2>/dev/null | tail -n 30 | cat -v
if [ -s "$dir/qemu.log" ]; then
  echo "---- $dir/qemu.log"
  cat "$dir/qemu.log"
fi
echo "os LinuxBoot: FAIL: $how; $failed checks failed (logs in $dir)"
exit 1
