#!/usr/bin/env bash
# Boots the firmware test application in OVMF under QEMU for one scenario and judges
# the debug-console log: it passes when QEMU left through isa-debug-exit with the app's
# success code, no line starts with FAIL and the final "ALL PASS" marker is there.
#   tests/firmware/run-boot.sh <build dir> <scenario> [--quiet]
# Scenarios where the app loads the driver itself, on Debian's OVMF: Full, NoBackend,
# AdoptSiliconData, RealCpuid. Scenarios where the DXE dispatcher loads it from the
# rebuilt firmware volume (build/firmware-volume) and the companion module plays the
# platform: Dispatched, DispatchedNoBackend (plain image), DispatchedSmm (SMM-enabled
# image, secure flash; a first boot on fresh variables resets once).
# --quiet leaves the log out of the output on failure (the report prints it itself).
# Logs stay in <build dir>/firmware-test/run-<boot>/ (debugcon.log, serial.log, qemu.log).
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
scenario=${2:?scenario}
quiet=${3:-}
app="$build/firmware-test/FirmwareTestApp.efi"
ovmf_code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
ovmf_vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
boot_timeout=${FIRMWARE_BOOT_TIMEOUT:-60}
volume="$build/firmware-volume"
machine=(-machine q35,accel=tcg -no-reboot)
case "$scenario" in
  Dispatched | DispatchedNoBackend) ovmf_code="$volume/OVMF_CODE_4M.fd" ;;
  DispatchedSmm)
    ovmf_code="$volume/OVMF_CODE_4M.secboot.fd"
    machine=(-machine q35,smm=on,accel=tcg -global driver=cfi.pflash01,property=secure,value=on)
    ;;
esac

for f in "$app" "$ovmf_code" "$ovmf_vars"; do
  [ -f "$f" ] || { echo "run-boot: missing $f"; exit 2; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "run-boot: qemu-system-x86_64 not found"; exit 2; }

# One boot: <run name> <scenario string> <-cpu model> [fw_cfg key=value...]
boot() {
  local name=$1 scenario_string=$2 cpu=$3
  shift 3
  local dir="$build/firmware-test/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/esp/EFI/BOOT"
  cp "$app" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
  cp "$ovmf_vars" "$dir/vars.fd"
  local fw_cfg=(-fw_cfg "name=opt/prdxe/scenario,string=$scenario_string")
  local pair
  for pair in "$@"; do
    fw_cfg+=(-fw_cfg "name=opt/prdxe/${pair%%=*},string=${pair#*=}")
  done
  local started=$SECONDS
  timeout "$boot_timeout" qemu-system-x86_64 \
    -nodefaults -display none -net none \
    "${machine[@]}" -cpu "$cpu" -m 512M \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -drive format=raw,file=fat:rw:"$dir/esp" \
    -debugcon file:"$dir/debugcon.log" -global isa-debugcon.iobase=0x402 \
    -serial file:"$dir/serial.log" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "${fw_cfg[@]}" >"$dir/qemu.log" 2>&1
  local status=$?
  local seconds=$((SECONDS - started))
  local log="$dir/debugcon.log"
  local fails passes verdict=""
  fails=$(grep -a -c '^FAIL ' "$log" 2>/dev/null)
  passes=$(grep -a -c '^PASS ' "$log" 2>/dev/null)
  if [ "$status" -eq 124 ]; then
    verdict="timed out after ${boot_timeout}s"
  elif [ "$status" -ne 1 ]; then
    verdict="QEMU exit status $status (1 means the app passed, 3 that it found failures)"
  fi
  if [ "${fails:-0}" -ne 0 ]; then
    verdict="${verdict:+$verdict; }$fails FAIL line(s)"
  fi
  if ! grep -a -q '^ALL PASS' "$log" 2>/dev/null; then
    verdict="${verdict:+$verdict; }no ALL PASS marker"
  fi
  if [ -z "$verdict" ]; then
    echo "firmware $name: $passes checks passed in ${seconds}s ($(grep -a '^ALL PASS' "$log"))"
    return 0
  fi
  echo "firmware $name: FAILED: $verdict"
  [ "$quiet" = --quiet ] && return 1
  echo "---- $log"
  cat -v "$log" 2>/dev/null | grep -a -v '^$' || true
  if [ -s "$dir/serial.log" ]; then
    echo "---- $dir/serial.log (last 40 lines)"
    tail -n 40 "$dir/serial.log" | cat -v
  fi
  if [ -s "$dir/qemu.log" ]; then
    echo "---- $dir/qemu.log"
    cat "$dir/qemu.log"
  fi
  return 1
}

case "$scenario" in
  Full) boot full full qemu64 ;;
  NoBackend) boot nobackend nobackend qemu64 ;;
  AdoptSiliconData) boot adopt adopt qemu64 ;;
  RealCpuid)
    # Two signatures the driver recognises, with opposite answers to the type questions.
    rc=0
    boot realcpuid-type6 realcpuid qemu64,family=6,model=0x8f,stepping=5 \
      signature=0x000806F5 typecode=6 || rc=1
    boot realcpuid-type11 realcpuid qemu64,family=6,model=0xcf,stepping=1 \
      signature=0x000C06F1 typecode=11 || rc=1
    exit $rc
    ;;
  Dispatched) boot dispatched dispatched qemu64 smm=0 ;;
  DispatchedNoBackend) boot dispatched-nobackend dispatched-nobackend qemu64 smm=0 ;;
  DispatchedSmm) boot dispatched-smm dispatched qemu64 smm=1 ;;
  *)
    echo "run-boot: unknown scenario $scenario"
    exit 2
    ;;
esac
