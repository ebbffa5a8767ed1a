#!/usr/bin/env bash
# `make run`: boots the rebuilt firmware (Debian's OVMF with the driver and the companion
# platform module in its DXE volume) in QEMU, where the DXE dispatcher loads the driver,
# and prints what happened as a report: how the driver came into the boot, what it
# installed and how it answered, and a table of sample register translations before and
# after the switch to virtual addresses.
#   tests/firmware/run-report.sh <build dir>
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$build/firmware-test/run-report.out" 2>&1
status=$?
log="$build/firmware-test/run-dispatched/debugcon.log"
if [ ! -s "$log" ]; then
  cat "$build/firmware-test/run-report.out"
  exit 1
fi

echo "PlatformRuntimeDxe in firmware: $build/firmware-volume/OVMF_CODE_4M.fd (Debian's OVMF_CODE_4M.fd"
echo "with the driver and the companion platform module in its DXE volume) under QEMU/TCG, q35"
echo

# Sections of the app's log, each as a block of the report.
section() {
  local title=$1
  shift
  echo "$title"
  awk -v pattern="$*" '
    /^== / { inside = ($0 ~ pattern) ; next }
    inside && /^PASS / { sub(/^PASS /, "  ok    "); print; next }
    inside && /^FAIL / { sub(/^FAIL /, "  FAIL  "); print; next }
    inside && /^INFO / { sub(/^INFO /, "        "); print; next }
  ' "$log"
  echo
}

section "What the companion platform module set up in the DXE phase" \
  "companion platform module in the DXE phase|platform set-up"
section "How the driver came into the boot" \
  "== firmware$|the companion platform module$|SMM base protocol|the dispatched driver|dispatch order"
section "What the driver installed and answered" \
  "PLATFORM_SERVICE_PROTOCOL|SILICON_DATA_PROTOCOL|runtime pool|S3 boot-script record|processor identification"
section "The switch to runtime" \
  "virtual alias|the driver's pointers|ExitBootServices and SetVirtualAddressMap|^== after SetVirtualAddressMap"

echo "The engine's routine tables (entries as the driver holds them)"
awk -F'|' '/^ROUTINE\|/ {
  printf "  %-9s [%s]  boot 0x%-14s  after the switch %s\n", $2, $3, substr($4, 3), $5 }' "$log"
echo
echo "Register translations through those tables, before and after the switch"
awk -F'|' '/^SEGMENT\|/ { printf "  (%s: %s)\n", $2, $3 }' "$log"
printf "  %-34s %4s  %-10s  %-10s  %-16s %14s   %s\n" record type address "bytes 4..7" status \
  "boot" "after the switch"
awk -F'|' '
  /^XLAT\|name/ { next }
  /^XLAT\|/ {
    printf "  %-34s %4s  %-10s  %-10s  %-16s %14s   %s%s\n",
           $2, $3, $4, $5, $6, $7, $8, ($9 == "yes" ? "" : "   <- differs")
  }
' "$log"
echo
awk '/^(PASS|FAIL) (sideband|access|mmcfg\.token)/ {
       sub(/^PASS /, "  ok    "); sub(/^FAIL /, "  FAIL  "); print }' "$log"
echo
tail -n 1 "$log"
if [ $status -ne 0 ]; then
  echo
  cat "$build/firmware-test/run-report.out"
fi

# ---- After the firmware report ---------------------------------------------------------
# An operating system booted from the same rebuilt firmware, and what it saw.
echo
bash "$here/../os/run-os.sh" "$build" || status=1

exit $status
