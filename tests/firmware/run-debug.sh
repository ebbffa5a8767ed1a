#!/usr/bin/env bash
# `make debug`: boots the rebuilt firmware (the driver dispatched from its DXE volume) with
# QEMU's debugger stub waiting, and prints the debugger commands that load the driver's
# symbols at its load address and stop at its entry point.
#   tests/firmware/run-debug.sh <build dir> [--batch]
# The load address comes from a first boot of the same machine, stopped as soon as the
# companion module reports the driver's image: the same firmware on the same machine
# loads it at the same address again.
# --batch runs gdb itself with those commands, to the entry point and no further, and
# prints where it stopped (the test of this script). GDB_PORT picks the stub's port (1234).
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
mode=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
port=${GDB_PORT:-1234}
symbols="$build/image/PlatformRuntimeDxe.debug.efi"
image="$build/image/PlatformRuntimeDxe.efi"
firmware="${FIRMWARE_VOLUME:-$build/firmware-volume}/OVMF_CODE_4M.fd"
dir="${FIRMWARE_RUN_DIR:-$build/firmware-test}/run-debug"
for f in "$image" "$symbols" "$firmware" "$build/firmware-test/FirmwareTestApp.efi"; do
  [ -f "$f" ] || { echo "make debug: missing $f (make build first)"; exit 2; }
done

rm -rf "$dir"
mkdir -p "$dir/esp/EFI/BOOT"
cp "$build/firmware-test/FirmwareTestApp.efi" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
# One machine for both boots; each starts from fresh variables.
qemu=(qemu-system-x86_64 -nodefaults -display none -net none
  -machine "q35,accel=tcg" -no-reboot -cpu qemu64 -m 512M
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$firmware"
  -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd"
  -drive format=raw,file=fat:rw:"$dir/esp"
  -debugcon file:"$dir/debugcon.log" -global isa-debugcon.iobase=0x402
  -serial file:"$dir/serial.log"
  -device isa-debug-exit,iobase=0xf4,iosize=0x04
  -fw_cfg "name=opt/prdxe/scenario,string=dispatched")

cp "${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}" "$dir/vars.fd"
line=$(python3 "$here/qemu_watch.py" run --timeout 60 --serial "$dir/serial.log" \
  --debugcon "$dir/debugcon.log" --qemu-log "$dir/qemu.log" \
  --stop-on "the driver's image loaded at 0x" -- "${qemu[@]}")
base=$(sed -n "s/.*the driver's image loaded at \(0x[0-9A-Fa-f]*\).*/\1/p" <<<"$line")
if [ -z "$base" ]; then
  echo "make debug: the first boot did not report the driver's image; what it printed:"
  echo "$line"
  tail -n 5 "$dir/debugcon.log" "$dir/serial.log" 2>/dev/null
  exit 1
fi

# The entry point's RVA from the image, the symbol file's own ImageBase: gdb places the
# copy's sections at their addresses plus the offset.
read -r entry offset < <(python3 - "$image" "$symbols" "$base" <<'PY'
import struct, sys
def header(path):
    data = open(path, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 40)[0], struct.unpack_from("<Q", data, pe + 48)[0]
entry_rva, _ = header(sys.argv[1])
_, symbols_base = header(sys.argv[2])
base = int(sys.argv[3], 16)
offset = base - symbols_base
print(f"0x{base + entry_rva:X}", f"-0x{-offset:X}" if offset < 0 else f"0x{offset:X}")
PY
)
gdb_commands=(-ex "set architecture i386:x86-64"
  -ex "add-symbol-file $symbols -o $offset"
  -ex "target remote localhost:$port"
  -ex "hbreak *$entry"
  -ex "continue")

cp "${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}" "$dir/vars.fd"
if [ "$mode" = --batch ]; then
  command -v gdb >/dev/null || { echo "make debug: gdb not installed"; exit 77; }
  "${qemu[@]}" -S -gdb "tcp:localhost:$port" >"$dir/qemu.log" 2>&1 &
  qemu_pid=$!
  trap 'kill $qemu_pid 2>/dev/null; wait $qemu_pid 2>/dev/null' EXIT
  sleep 0.5
  timeout 120 gdb -nx -batch "${gdb_commands[@]}" -ex "info symbol \$pc" -ex "x/i \$pc" 2>&1
  exit $?
fi

echo "The driver's image loads at $base, its entry point DriverEntryPoint at $entry."
echo "QEMU waits for the debugger on localhost:$port; in another terminal:"
echo
printf '  gdb'
for arg in "${gdb_commands[@]}"; do
  if [ "$arg" = -ex ]; then printf ' \\\n      -ex'; else printf " '%s'" "$arg"; fi
done
echo
echo
echo "(a hardware breakpoint: the image is not in memory yet when the firmware starts)"
echo "Consoles: $dir/serial.log (firmware), $dir/debugcon.log (test programs). Ctrl-C ends QEMU."
exec "${qemu[@]}" -S -gdb "tcp:localhost:$port"
