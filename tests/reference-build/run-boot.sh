#!/usr/bin/env bash
# Boots the firmware the reference build made (build-platform.sh) under QEMU with the
# firmware test application, for one scenario of tests/firmware/scenarios.txt that the
# companion and the app play, and judges the debug-console log, which holds the
# firmware's own DEBUG log, the companion's, the consumer's and the app's lines.
#   tests/reference-build/run-boot.sh BUILD_DIR dispatched|dispatched-nobackend
# dispatched: the driver was dispatched and its entry succeeded, the platform's PCD
#   answered its tokens, the example consumer's translations are right at boot and after
#   SetVirtualAddressMap, its boot answers are the register explainer's on the companion's
#   board description, and the app's checks pass.
# dispatched-nobackend: no backend, so the driver's dependency never holds: the DXE
#   core reports it discovered and not loaded, and nothing of it ran.
# Logs stay in BUILD_DIR/reference-build/run-<scenario>/.
set -uo pipefail
build=$(cd "${1:?build directory}" && pwd)
scenario=${2:?scenario}
root="$build/reference-build"
app="$build/firmware-test/FirmwareTestApp.efi"
# REFERENCE_FIRMWARE, REFERENCE_RUN_DIR: another image and log folder (a fault test's copy).
code=${REFERENCE_FIRMWARE:-$root/OVMF_CODE.fd}
vars="$root/OVMF_VARS.fd"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../firmware/watched-boot.sh
. "$here/../firmware/watched-boot.sh"
file_guid() { sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p' "$1" | tr a-f A-F; }
driver_guid=$(file_guid "$build/package/PlatformRuntimeDxe.inf")
consumer_guid=$(file_guid "$here/../../examples/RegisterConsumerDxe/RegisterConsumerDxe.inf")
consumer_records=$(sed -n 's/^#define REGISTER_CONSUMER_RECORDS *\([0-9]*\)$/\1/p' \
  "$here/../../examples/RegisterConsumerDxe/RegisterConsumerTable.h")
boot_timeout=${FIRMWARE_BOOT_TIMEOUT:-90}

[ -n "$driver_guid" ] && [ -n "$consumer_guid" ] || { echo "reference-build: no FILE_GUID in the INFs"; exit 2; }
[ -n "$consumer_records" ] || { echo "reference-build: no REGISTER_CONSUMER_RECORDS in the consumer's table header"; exit 2; }
for f in "$app" "$code" "$vars" "$build/register-explain" "$build/firmware-test/PlatformRuntimeCompanion.board.json"; do
  [ -f "$f" ] || { echo "reference-build: missing $f"; exit 2; }
done
dir=${REFERENCE_RUN_DIR:-$root/run-$scenario}
rm -rf "$dir"
mkdir -p "$dir/esp/EFI/BOOT"
cp "$app" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
cp "$vars" "$dir/vars.fd"
log="$dir/debugcon.log"
# The project's watcher, as for the other boots: a firmware exception dump stops the guest
# at once and is placed in the driver's image; a timeout names the last console lines.
watched_boot "$dir" "$code" "$boot_timeout" \
  --image "$build/image/PlatformRuntimeDxe.efi.map=$build/image/PlatformRuntimeDxe.debug.efi" \
  --image "$build/firmware-test/PlatformRuntimeCompanion.efi.map" \
  --image "$build/firmware-test/FirmwareTestApp.efi.map" -- \
  -machine q35,accel=tcg -no-reboot -cpu qemu64 -fw_cfg "name=opt/prdxe/scenario,string=$scenario"
status=$?

# The checks' lines are printed at the end, after the verdict when one failed.
failures=0 results=() failed=()
check() { # check NAME CONDITION-STATUS DETAIL
  if [ "$2" -eq 0 ]; then
    results+=("PASS $1: $3")
  else
    results+=("FAIL $1: $3")
    failed+=("$1")
    failures=$((failures + 1))
  fi
}
has() { grep -a -q -E "$1" "$log"; }
count() { grep -a -c -E "$1" "$log"; }

[ "$status" -eq 1 ]
check app.exit $? "QEMU left with status $status (1: the app passed, 3: it found failures, 124: timeout, 125: a firmware exception)"
has '^ALL PASS'
check app.all-pass $? "the app's ALL PASS marker"
n=$(count '^FAIL ')
[ "$n" -eq 0 ]
check app.no-fail $? "$n FAIL line(s) from the app"
n=$(count 'ASSERT ')
[ "$n" -eq 0 ]
check firmware.no-assert $? "$n ASSERT line(s) in the firmware's log"

case "$scenario" in
  dispatched)
    has "Loading driver $driver_guid"
    check driver.dispatched $? "the DXE core loaded the driver from the volume"
    # The core names an image whose entry failed by the address it printed when loading it.
    base=$(grep -a -A4 "^Loading driver $driver_guid" "$log" |
      sed -n 's/^Loading driver at 0x\([0-9A-Fa-f]*\) .*/\1/p' | head -n 1)
    # Its entry installs PLATFORM_SERVICE_PROTOCOL last and returns: the companion sees the
    # protocol appear, and the core names no failed start of the image.
    [ -n "$base" ] && ! has "Image at $base start failed" &&
      has '^INFO companion: PLATFORM_SERVICE_PROTOCOL installed on handle'
    check driver.entry-succeeded $? "the driver at 0x${base:-?} installed its service protocol; no failed start of that image"
    # Linked at ImageBase 0, the image is placed where the core's allocation puts it: no
    # attempt at a preferred base, whose failure a DEBUG core logs, between the two lines.
    n=$(sed -n "/^Loading driver $driver_guid/,/^Loading driver at /p" "$log" | grep -a -c 'ConvertPages: failed')
    [ "$n" -eq 0 ]
    check driver.no-preferred-base $? "$n failed page conversion(s) while the core placed the driver's image"
    has '^PASS service\.'
    check driver.service-installed $? "the app found PLATFORM_SERVICE_PROTOCOL of the dispatched driver"
    # Each token the driver uses answered by the platform: 22, 269 and 271, 301.
    has '^PASS mmcfg\.token-22-fallback: unusable' && has '^PASS service\.CheckPlatformStrings\.customised' &&
      has '^PASS s3\.pcd301'
    check pcd.tokens-answered $? "the app found token 22 read, 269 and 271 read, 301 set by the driver"
    has "Loading driver $consumer_guid"
    check consumer.dispatched $? "the DXE core loaded the example consumer"
    n=$(count '^PASS consumer\.')
    [ "$n" -ge 3 ]
    check consumer.checked $? "$n consumer checks of the app passed (boot, runtime call, after the switch)"
    n=$(count '^RegisterConsumerDxe: runtime record')
    [ "$n" -eq "$consumer_records" ]
    check consumer.runtime-lines $? "$n records printed by the consumer after SetVirtualAddressMap (it has $consumer_records)"
    # What a module writer checks before booting: each answer the consumer got at boot is
    # the one the register explainer gives on the companion's board description, and the
    # description's processor and socket-0 segment are the boot's.
    explained=$(python3 "$here/explain_consumer.py" --log "$log" --explain "$build/register-explain" \
      --board "$build/firmware-test/PlatformRuntimeCompanion.board.json" --records "$consumer_records" 2>&1)
    explained_status=$?
    results+=("$(sed 's/^/  /' <<<"$explained")")
    check consumer.explained $explained_status "the consumer's $consumer_records boot answers and the board against register-explain on PlatformRuntimeCompanion.board.json"
    ;;
  dispatched-nobackend)
    has "Loading driver $driver_guid"
    [ $? -ne 0 ]
    check driver.never-started $? "the DXE core never loaded the driver"
    has "Driver $driver_guid was discovered but not loaded"
    check driver.discovered-not-loaded $? "the DXE core reports the driver discovered but not loaded"
    ;;
  *)
    echo "reference-build: unknown scenario $scenario"
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  # As the firmware tests: the verdict first, naming every failed check, the app's too;
  # the app's FAIL lines and what the watcher saw of a crash or a hang under it; then the
  # checks, the log, and the verdict again last.
  app_failed=$(grep -a '^FAIL ' "$log" | sed 's/^FAIL \([^:]*\):.*/\1/' | paste -sd, - | sed 's/,/, /g')
  names=$(printf '%s, ' "${failed[@]}")
  verdict="reference-build $scenario: FAIL: $failures of ${#results[@]} checks failed: ${names%, }"
  verdict+="${app_failed:+; failed checks of the app: $app_failed}"
  echo "$verdict"
  grep -a '^FAIL ' "$log" | cut -c1-300 | sed 's/^/  /'
  if [ "$status" -eq 125 ] || [ "$status" -eq 124 ]; then
    sed 's/^/  /' "$dir/watch.txt"
  fi
  printf '%s\n' "${results[@]}"
  echo "---- $log (lines of the app, the companion and the consumer)"
  grep -a -E '^(PASS|FAIL|INFO|ALL|==|RegisterConsumerDxe)|ASSERT|Loading driver|start failed' "$log" |
    cut -c1-200 | tail -n 150
  echo "$verdict (logs in $dir)"
  exit 1
fi
printf '%s\n' "${results[@]}"
echo "reference-build $scenario: all checks passed"
