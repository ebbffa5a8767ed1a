# shellcheck shell=bash
# Sourced by the boot scripts: one firmware boot under QEMU, watched by qemu_watch.py.
#   watched_boot DIR CODE TIMEOUT [watcher options...] -- [QEMU options...]
# DIR is the run folder: DIR/vars.fd the variable store, DIR/esp the ESP; the consoles
# go to DIR/serial.log and DIR/debugcon.log (port 0x402), QEMU's own output to
# DIR/qemu.log, the watcher's report to DIR/watch.txt. The caller names the images the
# watcher places an address in (--image MAP[=SYMBOLS]), the machine and its fw_cfg items.
# CODE "-": the caller's options give the memory, the firmware and the ESP's drive
# themselves (a machine that takes them otherwise than q35's flash and drive).
# Returns the watcher's status: QEMU's, 124 for a timeout, 125 for a firmware exception.
watched_boot() {
  local dir=$1 code=$2 timeout=$3
  shift 3
  local watch=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    watch+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local firmware=()
  if [ "$code" != - ]; then
    firmware=(-m 512M -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
      -drive "if=pflash,format=raw,unit=1,file=$dir/vars.fd" -drive "format=raw,file=fat:rw:$dir/esp")
  fi
  python3 "$(dirname "${BASH_SOURCE[0]}")/qemu_watch.py" run --timeout "$timeout" \
    --serial "$dir/serial.log" --debugcon "$dir/debugcon.log" --qemu-log "$dir/qemu.log" \
    "${watch[@]}" -- \
    qemu-system-x86_64 -nodefaults -display none -net none "${firmware[@]}" \
    -debugcon file:"$dir/debugcon.log" -global isa-debugcon.iobase=0x402 \
    -serial file:"$dir/serial.log" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "$@" >"$dir/watch.txt" 2>&1
}
