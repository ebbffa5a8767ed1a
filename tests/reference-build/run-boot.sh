#!/usr/bin/env bash
# Boots a firmware the reference build made (build-platform.sh) under QEMU, by the
# platform's QEMU line of docs/integrators.md, and judges the consoles: the debug console
# holds the firmware's own DEBUG log, the token answer module's, the companion's, the
# consumer's and the firmware test application's lines.
#   tests/reference-build/run-boot.sh BUILD_DIR PLATFORM SCENARIO
# dispatched, dispatched-smm: the answered variant with the app: the driver was dispatched
#   after the token answer module and its entry succeeded, the module answered its tokens
#   (22 from PcdPciExpressBaseAddress), the example consumer's translations are right at
#   boot and after SetVirtualAddressMap, its boot answers are the register explainer's on
#   the companion's board description, and the app's checks pass; on a machine other than
#   q35 the checks that need q35's hardware are reported not applicable, by name.
# dispatched-nobackend: the answered variant, no backend, so the driver's dependency never
#   holds: the DXE core reports it discovered and not loaded, and the module says at the
#   end of DXE that it passed every call on.
# debug-status-codes: the debug variant (the debug image dispatched without a backend,
#   status codes on the serial port): the image's line for the missing backend is on the
#   serial console, once.
# Logs stay in BUILD_DIR/reference-build/PLATFORM/run-SCENARIO/.
# REFERENCE_FIRMWARE, REFERENCE_RUN_DIR: another image and log folder (a fault test's copy).
set -uo pipefail
build=$(cd "${1:?build directory}" && pwd)
platform=${2:?platform}
scenario=${3:?scenario}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../firmware/watched-boot.sh
. "$here/../firmware/watched-boot.sh"
# shellcheck source=doc-blocks.sh
. "$here/doc-blocks.sh"
root="$build/reference-build/$platform"
app="$build/firmware-test/FirmwareTestApp.efi"
file_guid() { sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p' "$1" | tr a-f A-F; }
driver_guid=$(file_guid "$build/package/PlatformRuntimeDxe.inf")
consumer_guid=$(file_guid "$here/../../examples/RegisterConsumerDxe/RegisterConsumerDxe.inf")
module_guid=$(file_guid "$build/package/PlatformRuntimeTokenDxe/PlatformRuntimeTokenDxe.inf")
consumer_records=$(sed -n 's/^#define REGISTER_CONSUMER_RECORDS *\([0-9]*\)$/\1/p' \
  "$here/../../examples/RegisterConsumerDxe/RegisterConsumerTable.h")
boot_timeout=${FIRMWARE_BOOT_TIMEOUT:-120}

[ -n "$driver_guid" ] && [ -n "$consumer_guid" ] && [ -n "$module_guid" ] ||
  { echo "reference-build: no FILE_GUID in the INFs"; exit 2; }
[ -n "$consumer_records" ] || { echo "reference-build: no REGISTER_CONSUMER_RECORDS in the consumer's table header"; exit 2; }
case "$scenario" in
  debug-status-codes) variant=debug ;;
  dispatched | dispatched-smm | dispatched-nobackend) variant=answered ;;
  *) echo "reference-build: unknown scenario $scenario"; exit 2 ;;
esac
for f in "$app" "$build/register-explain" "$build/firmware-test/PlatformRuntimeCompanion.board.json"; do
  [ -f "$f" ] || { echo "reference-build: missing $f"; exit 2; }
done
[ -d "$root/$variant" ] || { echo "reference-build: missing $root/$variant (build-platform.sh $platform)"; exit 2; }
line=$(doc_command "qemu-$platform") || { echo "reference-build: no qemu-$platform block in docs/integrators.md"; exit 2; }

dir=${REFERENCE_RUN_DIR:-$root/run-$scenario}
rm -rf "$dir"
mkdir -p "$dir/esp/EFI/BOOT"
log="$dir/debugcon.log"
[ "$variant" = debug ] || cp "$app" "$dir/esp/EFI/BOOT/BOOTX64.EFI"
[ ! -f "$root/$variant/OVMF_VARS.fd" ] || cp "$root/$variant/OVMF_VARS.fd" "$dir/vars.fd"

# The page's line with this boot's files, on TCG; the rest the project's watched boot adds.
read -r -a words <<<"$line"
[ "${words[0]}" = qemu-system-x86_64 ] || { echo "reference-build: the qemu-$platform block is no qemu-system-x86_64 line"; exit 2; }
qemu=()
machine=q35
previous=
code=${REFERENCE_FIRMWARE:-$root/$variant/OVMF_CODE.fd}
for word in "${words[@]:1}"; do
  word=${word//OVMF_CODE.fd/$code}
  word=${word//OVMF_VARS.fd/$dir/vars.fd}
  word=${word//MICROVM.fd/${REFERENCE_FIRMWARE:-$root/$variant/MICROVM.fd}}
  word=${word//fat:rw:ESP/fat:rw:$dir/esp}
  if [ "$previous" = -machine ]; then
    machine=${word%%,*}
    word="$word,accel=tcg"
  fi
  qemu+=("$word")
  previous=$word
done
# A firmware with SMM resets once on fresh variables: QEMU must not quit at the reset.
case "$line" in *smm=on*) ;; *) qemu+=(-no-reboot) ;; esac
[ "$machine" = q35 ] || qemu+=(-fw_cfg "name=opt/prdxe/machine,string=$machine")
stop=()
if [ "$variant" = debug ]; then
  # No app: the boot has shown what it has to once the module reports at the end of DXE.
  stop=(--stop-on '^PlatformRuntimeTokenDxe: (answered|no image)')
fi
# The project's watcher, as for the other boots: a firmware exception dump stops the guest
# at once and is placed in the driver's image; a timeout names the last console lines.
watched_boot "$dir" - "$boot_timeout" "${stop[@]}" \
  --image "$build/image/PlatformRuntimeDxe.efi.map=$build/image/PlatformRuntimeDxe.debug.efi" \
  --image "$build/firmware-test/PlatformRuntimeCompanion.efi.map" \
  --image "$build/firmware-test/FirmwareTestApp.efi.map" -- \
  -cpu qemu64 "${qemu[@]}" -fw_cfg "name=opt/prdxe/scenario,string=$scenario"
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

n=$(count 'ASSERT ')
[ "$n" -eq 0 ]
check firmware.no-assert $? "$n ASSERT line(s) in the firmware's log"
# The module put its answer in place, before the driver was loaded.
has "^PlatformRuntimeTokenDxe: token 22 from " && has "Loading driver $module_guid"
check module.started $? "the token answer module was loaded and said where token 22 comes from"
module_at=$(grep -a -n "^Loading driver $module_guid" "$log" | head -n 1 | cut -d: -f1)
driver_at=$(grep -a -n "^Loading driver $driver_guid" "$log" | head -n 1 | cut -d: -f1)

case "$scenario" in
  dispatched | dispatched-smm)
    [ "$status" -eq 1 ]
    check app.exit $? "QEMU left with status $status (1: the app passed, 3: it found failures, 124: timeout, 125: a firmware exception)"
    has '^ALL PASS'
    check app.all-pass $? "the app's ALL PASS marker"
    n=$(count '^FAIL ')
    [ "$n" -eq 0 ]
    check app.no-fail $? "$n FAIL line(s) from the app"
    # On a machine without q35's hardware the checks that need it are named, not dropped.
    n=$(count '^N/A ')
    if [ "$machine" = q35 ]; then
      [ "$n" -eq 0 ]
      check app.all-applicable $? "$n check(s) not applicable on q35"
    else
      has '^N/A access\.mmcfg-read-32: ' && has '^N/A consumer\.boot-read: ' &&
        has '^N/A mmcfg\.token-22-host-bridge: '
      check app.not-applicable-named $? "$n check(s) the app reports not applicable on $machine, by name"
    fi
    [ -n "$driver_at" ] && [ -n "$module_at" ] && [ "$module_at" -lt "$driver_at" ]
    check driver.after-module $? "the DXE core loaded the module (log line ${module_at:-none}), then the driver (${driver_at:-none})"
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
    has "^PlatformRuntimeTokenDxe: PlatformRuntimeDxe's image at " && has '^INFO the firmware.s TOKEN_ANSWER_PROTOCOL .* answers'
    check module.answers $? "the module took the driver's image, the companion found the module's answer in place"
    # Each token the driver uses answered from the description's PCDs: 22, 269 and 271,
    # 301 set and 302 kept, read back.
    has '^PASS mmcfg\.token-22-fallback: unusable' && has '^PASS service\.CheckPlatformStrings\.the-platforms' &&
      has '^PASS s3\.pcd301' && has '^PASS s3\.pcd302-kept'
    check pcd.tokens-answered $? "the app found token 22 read, 269 and 271 read, 301 set and 302 kept by the module"
    if [ "$machine" = q35 ]; then
      has '^PASS mmcfg\.token-22-host-bridge' && has '^PASS consumer\.boot-read'
      check pcd.token-22-is-the-configuration-space $? "q35's host bridge read through the token-22 base and by the consumer"
    fi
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
    [ "$status" -eq 1 ] && has '^ALL PASS'
    check app.all-pass $? "QEMU left with status $status and the app's ALL PASS marker"
    [ -z "$driver_at" ]
    check driver.never-started $? "the DXE core never loaded the driver"
    has "Driver $driver_guid was discovered but not loaded"
    check driver.discovered-not-loaded $? "the DXE core reports the driver discovered but not loaded"
    has '^PlatformRuntimeTokenDxe: no image of PlatformRuntimeDxe was loaded: all [0-9]+ PCD calls went to the platform'
    check module.passed-everything-on $? "the module says at the end of DXE that it passed every call on"
    ;;
  debug-status-codes)
    [ "$status" -eq 0 ]
    check boot.end-of-dxe $? "QEMU stopped at the module's end-of-DXE line (status $status)"
    expected='PlatformRuntimeDxe: no PLATFORM_BACKEND_PROTOCOL: the load fails'
    n=$(tr -d '\r' <"$dir/serial.log" 2>/dev/null | grep -a -c -F "$expected")
    [ "$n" -eq 1 ]
    check debug.report-on-serial $? "\"$expected\" $n time(s) on the serial console"
    [ -n "$driver_at" ]
    check debug.dispatched $? "the DXE core loaded the debug image from the volume"
    ;;
esac

if [ "$failures" -ne 0 ]; then
  # As the firmware tests: the verdict first, naming every failed check, the app's too;
  # the app's FAIL lines and what the watcher saw of a crash or a hang under it; then the
  # checks, the log, and the verdict again last.
  app_failed=$(grep -a '^FAIL ' "$log" | sed 's/^FAIL \([^:]*\):.*/\1/' | paste -sd, - | sed 's/,/, /g')
  names=$(printf '%s, ' "${failed[@]}")
  verdict="reference-build $platform $scenario: FAIL: $failures of ${#results[@]} checks failed: ${names%, }"
  verdict+="${app_failed:+; failed checks of the app: $app_failed}"
  echo "$verdict"
  grep -a '^FAIL ' "$log" | cut -c1-300 | sed 's/^/  /'
  if [ "$status" -eq 125 ] || [ "$status" -eq 124 ]; then
    sed 's/^/  /' "$dir/watch.txt"
  fi
  printf '%s\n' "${results[@]}"
  echo "---- $log (lines of the module, the app, the companion and the consumer)"
  grep -a -E '^(PASS|FAIL|N/A|INFO|ALL|==|RegisterConsumerDxe|PlatformRuntimeTokenDxe)|ASSERT|Loading driver|start failed' "$log" |
    cut -c1-200 | tail -n 150
  echo "---- $dir/serial.log (the driver's lines)"
  tr -d '\r' <"$dir/serial.log" 2>/dev/null | grep -a 'PlatformRuntime' | tail -n 20
  echo "$verdict (logs in $dir)"
  exit 1
fi
printf '%s\n' "${results[@]}"
echo "reference-build $platform $scenario: all checks passed"
