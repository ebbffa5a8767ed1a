#!/usr/bin/env bash
# `make run`: boots the rebuilt firmware (Debian's OVMF with the driver and the companion
# platform module in its DXE volume) in QEMU, where the DXE dispatcher loads the driver,
# and a Linux kernel from the same image, and prints what happened as a report.
#   tests/firmware/run-report.sh <build dir>
# The first lines are the verdict: PASS, or FAIL with each failed check (what was expected
# and what came back), a crash's exception and place in the image, or a hang's last console
# lines. Then how the driver came into the boot, what it installed and how it answered, a
# table of sample register translations before and after the switch to virtual addresses,
# and what the kernel saw. The last line is the verdict again.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# FIRMWARE_RUN_DIR, OS_RUN_DIR and FIRMWARE_VOLUME as run-boot.sh and run-linux.sh take them.
out=${FIRMWARE_RUN_DIR:-$build/firmware-test}
os_dir=${OS_RUN_DIR:-$build/os-test/run}
mkdir -p "$out" "$(dirname "$os_dir")"

# The two boots run side by side (their logs are in separate folders).
bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$out/run-report.out" 2>&1 &
firmware_pid=$!
bash "$here/../os/run-os.sh" "$build" >"$out/run-report-os.out" 2>&1 &
os_pid=$!
wait $firmware_pid
status=$?
wait $os_pid
os_status=$?

log="$out/run-dispatched/debugcon.log"
verdict="$os_dir/verdict.txt"
count() { grep -a -c "$1" "$2" 2>/dev/null || true; }
fw_passed=$(count '^PASS ' "$log")
fw_failed=$(count '^FAIL ' "$log")
os_passed=$(count '^PASS ' "$verdict")
os_failed=$(count '^FAIL ' "$verdict")
failed_names() {
  grep -a '^FAIL ' "$1" 2>/dev/null | sed 's/^FAIL \([^:]*\):.*/\1/' | paste -sd, - | sed 's/,/, /g'
}

if [ $status -eq 0 ] && [ $os_status -eq 0 ]; then
  summary="PASS: the dispatched driver passed all $fw_passed checks, the kernel boot all $os_passed"
else
  problems=()
  if [ $status -ne 0 ]; then
    what=$(head -n 1 "$out/run-report.out" | sed 's/^firmware [^:]*: FAIL: //')
    problems+=("the dispatched driver: $what")
  fi
  if [ $os_status -ne 0 ]; then
    what=$(grep -a -m1 '^os LinuxBoot: FAIL' "$out/run-report-os.out" | sed 's/^os LinuxBoot: FAIL: //')
    problems+=("the kernel boot: ${what:-$os_failed checks failed: $(failed_names "$verdict")}")
  fi
  joined=$(printf '%s; ' "${problems[@]}")
  summary="FAIL: $((fw_failed + os_failed)) of $((fw_passed + fw_failed + os_passed + os_failed)) checks failed; ${joined%; }"
fi

echo "make run: $summary"
if [ $status -ne 0 ]; then
  # run-boot.sh's verdict: each FAIL line, why the driver is missing, the crash or hang.
  tail -n +2 "$out/run-report.out"
fi
if [ $os_status -ne 0 ]; then
  sed -n '/^os LinuxBoot: FAIL/,$p' "$out/run-report-os.out" | tail -n +2
fi
echo

if [ -s "$log" ]; then
  echo "PlatformRuntimeDxe in firmware: ${FIRMWARE_VOLUME:-$build/firmware-volume}/OVMF_CODE_4M.fd (Debian's OVMF_CODE_4M.fd"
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
  echo
else
  echo "The firmware boot left no debug-console log ($log)."
  echo
fi

# ---- After the firmware report ---------------------------------------------------------
# The operating system booted from the same rebuilt firmware, and what it saw.
cat "$out/run-report-os.out"

echo
echo "make run: $summary"
[ $status -eq 0 ] && [ $os_status -eq 0 ]
