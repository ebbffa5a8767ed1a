#!/usr/bin/env bash
# Boots the firmware test application in OVMF under QEMU for one scenario and judges
# the debug-console log: it passes when QEMU left through isa-debug-exit with the app's
# success code, no line starts with FAIL and the final "ALL PASS" marker is there.
#   tests/firmware/run-boot.sh <build dir> <test> [--quiet]
# <test> is a test name of tests/firmware/scenarios.txt (Full, Dispatched, ...); each of
# its lines is one boot, with the firmware image, machine and processor that line names.
# --quiet leaves the log out of the output on failure (the report prints it itself).
# A failed boot prints its verdict first (what failed, each FAIL line, a crash's place in
# the image or a hang's last console lines), then the logs, then the verdict again.
# Logs stay in <build dir>/firmware-test/run-<boot>/ (debugcon.log, serial.log, qemu.log,
# watch.txt); FIRMWARE_RUN_DIR puts them elsewhere.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
test=${2:?test name}
quiet=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=watched-boot.sh
. "$here/watched-boot.sh"
app="$build/firmware-test/FirmwareTestApp.efi"
ovmf_vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
boot_timeout=${FIRMWARE_BOOT_TIMEOUT:-60}
# Seconds in the driver's code, with quiet consoles, that the watcher takes for a hang
# (0: wait for the timeout).
driver_stall=${FIRMWARE_DRIVER_STALL:-10}
# FIRMWARE_VOLUME: another folder of rebuilt images (a test's scratch build, say).
volume=${FIRMWARE_VOLUME:-$build/firmware-volume}

for f in "$app" "$ovmf_vars"; do
  [ -f "$f" ] || { echo "run-boot: missing $f"; exit 2; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "run-boot: qemu-system-x86_64 not found"; exit 2; }

# The app names the protocols it knows; any other GUID of a WHY line that a header of
# include/ defines is named from there (name_protocols.py).
name_protocols() {
  python3 "$here/name_protocols.py" "$here/../../include" "$here/../../tools/package"
}

# One boot: <boot name> <firmware> <smm> <-cpu model>, as a line of scenarios.txt names them.
boot() {
  local name=$1 firmware=$2 smm=$3 cpu=$4
  local ovmf_code machine
  case "$firmware" in
    debian) ovmf_code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd} ;;
    plain) ovmf_code="$volume/OVMF_CODE_4M.fd" ;;
    secboot) ovmf_code="$volume/OVMF_CODE_4M.secboot.fd" ;;
    *) echo "firmware $name: FAILED: unknown firmware $firmware"; return 1 ;;
  esac
  case "$smm" in
    off) machine=(-machine "q35,accel=tcg" -no-reboot) ;;
    on) machine=(-machine "q35,smm=on,accel=tcg" -global "driver=cfi.pflash01,property=secure,value=on") ;;
    *) echo "firmware $name: FAILED: smm is on or off, not $smm"; return 1 ;;
  esac
  [ -f "$ovmf_code" ] || { echo "firmware $name: FAILED: missing $ovmf_code"; return 1; }
  local dir="${FIRMWARE_RUN_DIR:-$build/firmware-test}/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/esp/EFI/BOOT"
  cp "$app" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
  cp "$ovmf_vars" "$dir/vars.fd"
  local started=$SECONDS
  # The watcher stops the guest at the firmware's exception dump and after the timeout,
  # and says what it saw (watch.txt).
  watched_boot "$dir" "$ovmf_code" "$boot_timeout" --driver-stall "$driver_stall" \
    --image "$build/image/PlatformRuntimeDxe.efi.map=$build/image/PlatformRuntimeDxe.debug.efi" \
    --image "$build/firmware-test/PlatformRuntimeCompanion.efi.map" \
    --image "$build/firmware-test/FirmwareTestApp.efi.map" -- \
    "${machine[@]}" -cpu "$cpu" -fw_cfg "name=opt/prdxe/scenario,string=$name"
  local status=$?
  local seconds=$((SECONDS - started))
  local log="$dir/debugcon.log"
  local fails passes verdict=""
  fails=$(grep -a -c '^FAIL ' "$log" 2>/dev/null)
  passes=$(grep -a -c '^PASS ' "$log" 2>/dev/null)
  if [ "$status" -eq 125 ]; then
    verdict="crashed after ${seconds}s"
  elif [ "$status" -eq 124 ] && grep -q "^HANG the processor stayed in the driver's code" "$dir/watch.txt"; then
    verdict="hung in the driver's code, stopped after ${seconds}s"
  elif [ "$status" -eq 124 ]; then
    verdict="timed out after ${boot_timeout}s"
  elif [ "$status" -ne 1 ] && { [ "$status" -ne 3 ] || [ "${fails:-0}" -eq 0 ]; }; then
    verdict="QEMU exit status $status (1 means the app passed, 3 that it found failures)"
  fi
  if [ "${fails:-0}" -ne 0 ]; then
    verdict="${verdict:+$verdict; }$fails of $((fails + passes)) checks failed"
  fi
  if [ -z "$verdict" ] && ! grep -a -q '^ALL PASS' "$log" 2>/dev/null; then
    verdict="no ALL PASS marker"
  fi
  if [ -z "$verdict" ]; then
    echo "firmware $name: $passes checks passed in ${seconds}s ($(grep -a '^ALL PASS' "$log"))"
    return 0
  fi
  # The verdict first, then every failed check, what the watcher saw and why the driver
  # was not found; the logs after that, and the verdict again as the last line.
  local names
  names=$(grep -a '^FAIL ' "$log" 2>/dev/null | sed 's/^FAIL \([^:]*\):.*/\1/' | paste -sd, - | sed 's/,/, /g')
  echo "firmware $name: FAIL: $verdict${names:+: $names}"
  grep -a '^FAIL ' "$log" 2>/dev/null | cat -v | sed 's/^/  /'
  grep -a '^WHY ' "$log" 2>/dev/null | cat -v | sed 's/^WHY /  why: /' | name_protocols
  sed 's/^/  /' "$dir/watch.txt"
  if [ "$quiet" != --quiet ]; then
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
    echo "firmware $name: FAIL: $verdict (logs in $dir)"
  fi
  return 1
}

# The test's lines; their first five columns are the runner's: test boot firmware smm cpu.
mapfile -t lines < <(grep -v '^[[:space:]]*\(#\|$\)' "$here/scenarios.txt")
rc=0 boots=0
for line in "${lines[@]}"; do
  read -r line_test boot firmware smm cpu _ <<<"$line"
  [ "$line_test" = "$test" ] || continue
  boots=$((boots + 1))
  boot "$boot" "$firmware" "$smm" "$cpu" || rc=1
done
if [ "$boots" -eq 0 ]; then
  echo "run-boot: no test $test in $here/scenarios.txt"
  exit 2
fi
exit $rc
