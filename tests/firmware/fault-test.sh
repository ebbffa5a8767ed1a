#!/usr/bin/env bash
# Puts one fault into a scratch copy of the driver (or of the rebuilt firmware), boots it
# as `make run` and the firmware tests do, or runs a host test of it as `make test` does,
# and checks that the report names the fault and where, quickly, with a non-zero exit.
#   tests/firmware/fault-test.sh <build dir> <fault>
# crash         a breakpoint instruction at the start of DriverEntryPoint
# hang          a jump to itself there, with the watcher's early stop for the driver's
#               code off: the timeout's report
# stall         the same under the usual timeout: stopped long before it, as a hang in
#               the driver's code
# entry-fails   DriverEntryPoint returns EFI_NOT_FOUND at once
# not-in-volume the firmware rebuilt with the companion alone
# missing-protocol the driver's dependency names a protocol nobody installs (AUX_PROTOCOL_A)
# wrong-answer  GetPlatformInfo compiled without its copy of the platform-info byte
# reference-wrong-answer  the same image in the reference build's firmware, booted as
#               reference-build.Dispatched boots it: its log names the check
# host-loop     the host suite with CloseEvents looping on an event that was never created:
#               the watchdog stops a test of a failed load, and the summary names CloseEvents
#               with its file and line, within the host tests' timeout
# host-flat-address  the host suite with one device too many in a CSR handler: the summary
#               shows the two flat addresses in hex and the one bit in which they differ
# Everything is written to a temporary folder, removed at the end.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
fault=${2:?fault}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
tools="$source_dir/tools/package"
image="$build/image/PlatformRuntimeDxe.efi"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/prdxe-fault.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

expect() { # <what> <extended regex> <file>
  if grep -a -q -E -- "$2" "$3"; then
    echo "PASS $1"
  else
    echo "FAIL $1: no line matching /$2/ in the report"
    failures=$((failures + 1))
  fi
}

# The test's premise: the boot without the fault passes. The faults that give a wrong
# answer touch one answer, so other checks failing with the fault in fail without it
# too: the test says so in one line, naming the test that shows the real failure, instead
# of judging a report that is about something else.
premise() { # <the fault's checks, an extended regex> <failed checks, one a line> <test>
  local others
  others=$(grep -v -x -E -- "$1" <<<"$2" | grep . | paste -sd, - | sed 's/,/, /g')
  [ -z "$others" ] && return
  echo "FAIL premise: the boot fails without the fault too ($others): $3 shows the real failure"
  echo "---- the report ($fault)"
  cat "$report"
  exit 1
}

# The driver's FFS from an image, under the driver's FILE_GUID and dependency ($depex,
# the package's unless a fault sets another), and the plain firmware rebuilt with it and
# the companion into $scratch/volume.
depex="$build/package/PlatformRuntimeDxe.depex"
volume_with() { # <driver image or ->
  local ffs=()
  if [ "$1" != - ]; then
    python3 "$tools/ffs.py" --guid "$(sed -n 's/^file-guid=//p' "$build/package/BUILD_INFO")" \
      --type driver --pe32 "$1" \
      --depex "$depex" --ui PlatformRuntimeDxe \
      -o "$scratch/driver.ffs" || exit 2
    ffs+=("$scratch/driver.ffs")
  fi
  mkdir -p "$scratch/volume"
  python3 "$tools/fv.py" insert --base "${OVMF_DIR:-/usr/share/OVMF}/OVMF_CODE_4M.fd" \
    --out "$scratch/volume/OVMF_CODE_4M.fd" "${ffs[@]}" \
    "$build/firmware-volume/PlatformRuntimeCompanion.ffs" >/dev/null || exit 2
}

# A copy of the image with bytes (hex) written at its entry point.
patch_entry() { # <hex bytes> <output>
  python3 - "$image" "$1" "$2" <<'PY' || exit 2
import struct, sys
source, patch, out = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
data = bytearray(open(source, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
count = struct.unpack_from("<H", data, pe + 6)[0]
optional_size = struct.unpack_from("<H", data, pe + 20)[0]
entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
for index in range(count):
    _, size, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, pe + 24 + optional_size + 40 * index)
    if rva <= entry < rva + min(size, raw_size):
        offset = raw + entry - rva
        data[offset:offset + len(patch)] = patch
        open(out, "wb").write(data)
        sys.exit(0)
sys.exit("entry point in no section")
PY
}

# A copy of a source with the fault in: the sed script given, which must change it.
faulty_copy() { # <source file> <sed script>
  sed -E -- "$2" "$source_dir/$1" >"$scratch/$(basename "$1")"
  if cmp -s "$source_dir/$1" "$scratch/$(basename "$1")"; then
    echo "FAIL the fault can no longer be put in: sed '$2' changes nothing in $1"
    exit 1
  fi
}

# The image linked again from the build's objects with one source compiled from a copy
# in which the lines matching a pattern are removed.
rebuild_without() { # <source file> <pattern> <output>
  local source=$1 pattern=$2 output=$3
  faulty_copy "$source" "/$pattern/d"
  local commands object
  commands=$(ninja -C "$build" -t commands "$image" 2>/dev/null) || exit 2
  object="$build/image/obj-image/$(echo "$source" | tr / _).obj"
  local compile link
  compile=$(grep -F -- "-c $source_dir/$source -o $object" <<<"$commands" | head -n 1 |
    sed 's/^.* && \([^&]*clang[^&]*\) && .*$/\1/; s/^.* && \([^&]*clang[^&]*\)$/\1/')
  # The link and what follows it in the same command (the symbol table cut off).
  link=$(grep -F -- "/out:$image" <<<"$commands" | tail -n 1 | sed 's/^cd [^&]* && //')
  [ -n "$compile" ] && [ -n "$link" ] || { echo "FAIL the build's commands for the image not found"; exit 2; }
  # Same flags, the copy's source (its includes are relative to the original folder).
  compile=${compile//"-c $source_dir/$source"/"-I$source_dir/$(dirname "$source") -c $scratch/$(basename "$source")"}
  compile=${compile//"-o $object"/"-o $scratch/fault.obj"}
  compile=${compile//"-MD -MF $object.d"/}
  link=${link//" $object"/" $scratch/fault.obj"}
  link=${link//"$image"/"$output"}
  (cd "$source_dir" && eval "$compile") || { echo "FAIL compiling the copy of $source"; exit 2; }
  eval "$link" || { echo "FAIL linking the faulty image"; exit 2; }
}

# The host suite linked again from the build's objects with one driver source compiled
# from its faulty copy (faulty_copy), the copy's debug information naming the source's
# own path, as when the source itself has the fault.
rebuild_host_tests() { # <source file> <output>
  local source=$1 output=$2 commands compile link
  commands=$(ninja -C "$build" -t commands host_tests 2>/dev/null) || exit 2
  compile=$(grep -F -- "-c $source_dir/$source" <<<"$commands" | grep -F "prdxe_driver.dir/" | head -n 1)
  link=$(tail -n 1 <<<"$commands" | sed 's/^: && //; s/ && :$//')
  [ -n "$compile" ] && [[ "$link" == *" -o host_tests "* ]] ||
    { echo "FAIL the build's commands for the host suite not found"; exit 2; }
  local folder="$source_dir/$(dirname "$source")"
  compile=$(sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+//; s/ -o [^ ]+ -c [^ ]+$//' <<<"$compile")
  (cd "$build" && $compile -I"$folder" -fdebug-prefix-map="$scratch=$folder" \
    -o "$scratch/fault.o" -c "$scratch/$(basename "$source")") ||
    { echo "FAIL compiling the copy of $source"; exit 2; }
  (cd "$build" && eval "${link/ -o host_tests / -o $output $scratch/fault.o }") ||
    { echo "FAIL linking the faulty host suite"; exit 2; }
}

# One host test of a host suite, run as `make test` runs it: through CTest with the
# build's properties of that test (its timeout), then the failure summary, from the
# source folder. Its output is the report.
run_host_test() { # <test> <host suite>
  mkdir -p "$scratch/ctest"
  ctest --test-dir "$build" --show-only=json-v1 -R "^$1\$" | python3 -c "$(cat <<'PY'
import json, sys
test = json.load(sys.stdin)["tests"][0]
command = [sys.argv[1]] + test["command"][1:]
quote = lambda text: "[==[%s]==]" % text
print("add_test(%s %s)" % (quote(test["name"]), " ".join(quote(word) for word in command)))
for p in test.get("properties", []):
    value = p["value"] if isinstance(p["value"], list) else [p["value"]]
    print("set_tests_properties(%s PROPERTIES %s %s)" % (
        quote(test["name"]), p["name"], quote(";".join(str(v) for v in value))))
PY
)" "$2" >"$scratch/ctest/CTestTestfile.cmake" || exit 2
  (cd "$source_dir" && tools/run-tests.sh "$scratch/ctest" --test-dir "$scratch/ctest") \
    >"$report" 2>&1
}

# The test's premise for a host fault: the test passes without it.
host_premise() { # <test>
  "$build/host_tests" --gtest_filter="$1" >/dev/null 2>&1 ||
    { echo "FAIL premise: $1 fails without the fault too: $1 shows the real failure"; exit 1; }
}

report="$scratch/report.txt"
export FIRMWARE_VOLUME="$scratch/volume" FIRMWARE_RUN_DIR="$scratch/runs"
export OS_RUN_DIR="$scratch/os/run"
started=$SECONDS
case "$fault" in
  crash)
    patch_entry cc "$scratch/fault.efi"
    volume_with "$scratch/fault.efi"
    bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" '^firmware dispatched: FAIL: crashed after' <(head -n 1 "$report")
    expect "the exception" 'CRASH .*exception 3 \(#BP - Breakpoint\) at RIP 0x[0-9a-f]+' "$report"
    expect "the function and offset" \
      'CRASH in PlatformRuntimeDxe.efi loaded at 0x[0-9a-f]+: RVA 0x[0-9a-f]+ = DriverEntryPoint\+0x1' "$report"
    expect "the breakpoint itself" 'CRASH the breakpoint instruction .* at DriverEntryPoint\+0x0' "$report"
    limit=30
    ;;
  hang)
    patch_entry ebfe "$scratch/fault.efi"
    volume_with "$scratch/fault.efi"
    # Long enough for the boot to reach the driver while the rest of the suite loads the
    # machine (8 s was not, with a dozen QEMUs running beside it).
    hang_after=25
    # The watcher's early stop for the driver's code is off: this is the timeout's report.
    FIRMWARE_DRIVER_STALL=0 FIRMWARE_BOOT_TIMEOUT=$hang_after \
      bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" "^firmware dispatched: FAIL: timed out after ${hang_after}s" <(head -n 1 "$report")
    expect "the hang" "HANG no end of the boot after ${hang_after}s" "$report"
    expect "where the processor was" \
      'HANG the processor was at RIP 0x[0-9a-f]+, in PlatformRuntimeDxe.efi loaded at 0x[0-9a-f]+: RVA 0x[0-9a-f]+ = DriverEntryPoint\+0x0' "$report"
    expect "the last line the test programs printed" \
      "HANG +INFO companion: the driver's image loaded at 0x" "$report"
    limit=$((hang_after + 25))
    ;;
  stall)
    patch_entry ebfe "$scratch/fault.efi"
    volume_with "$scratch/fault.efi"
    bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" "^firmware dispatched: FAIL: hung in the driver's code, stopped after [0-9]+s" \
      <(head -n 1 "$report")
    expect "the hang" "HANG the processor stayed in the driver's code for 1[0-9]s" "$report"
    expect "where the processor was" \
      'HANG the processor was at RIP 0x[0-9a-f]+, in PlatformRuntimeDxe.efi loaded at 0x[0-9a-f]+: RVA 0x[0-9a-f]+ = DriverEntryPoint\+0x0' "$report"
    expect "the last line the test programs printed" \
      "HANG +INFO companion: the driver's image loaded at 0x" "$report"
    # The boot's own time to the driver under a loaded machine, the 10 s, and the volume's.
    limit=55
    ;;
  entry-fails)
    # mov rax, EFI_NOT_FOUND; ret
    patch_entry 48b80e00000000000080c3 "$scratch/fault.efi"
    volume_with "$scratch/fault.efi"
    bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" '^firmware dispatched: FAIL: .*dispatch\.loaded-image' <(head -n 1 "$report")
    expect "the failed check" 'FAIL dispatch.loaded-image: 0 loaded image' "$report"
    expect "the dependency held" 'why: its dependency expression names PLATFORM_BACKEND_PROTOCOL .*: installed' "$report"
    expect "the reason, with the status" \
      'why: the dispatcher loaded the image at 0x[0-9A-F]+ .*its entry point returned an error, EFI_NOT_FOUND \(0x800000000000000E\)' "$report"
    limit=60
    ;;
  not-in-volume)
    volume_with -
    bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" '^firmware dispatched: FAIL: .*dispatch\.file-in-volume' <(head -n 1 "$report")
    expect "the reason" "why: no firmware volume holds the driver's file" "$report"
    limit=60
    ;;
  missing-protocol)
    depex="$scratch/driver.depex"
    python3 "$tools/depex.py" --include "$source_dir/include" PCD_PROTOCOL AUX_PROTOCOL_A \
      -o "$depex" || exit 2
    volume_with "$image"
    bash "$here/run-boot.sh" "$build" Dispatched --quiet >"$report" 2>&1
    status=$?
    expect "verdict first" '^firmware dispatched: FAIL: .*dispatch\.loaded-image' <(head -n 1 "$report")
    expect "the protocol installed" 'why: its dependency expression names PCD_PROTOCOL [0-9A-F-]+: installed' "$report"
    expect "the protocol nobody installs, by its name" \
      'why: its dependency expression names AUX_PROTOCOL_A FD480A76-B134-4EF7-ADFE-B0E054639807: never installed' "$report"
    limit=60
    ;;
  wrong-answer)
    rebuild_without platform_service/PlatformService.cpp 'Info->InfoByte = Data->InfoByte;' \
      "$scratch/fault.efi"
    volume_with "$scratch/fault.efi"
    bash "$here/run-report.sh" "$build" >"$report" 2>&1
    status=$?
    # The failed checks under the verdict; the kernel boot's as one name.
    failed=$(sed -n '2,/^$/s/^  FAIL \([^:]*\):.*/\1/p' "$report")
    head -n 1 "$report" | grep -q '; the kernel boot: ' && failed+=$'\nthe kernel boot'
    case "$failed" in
      *"the kernel boot"*) shows=os.LinuxBoot ;;
      *) shows=firmware.Dispatched ;;
    esac
    premise 'service\.GetPlatformInfo\.InfoByte' "$failed" "$shows"
    expect "verdict first" '^make run: FAIL: 1 of [0-9]+ checks failed; the dispatched driver: 1 of [0-9]+ checks failed: service.GetPlatformInfo.InfoByte$' <(head -n 1 "$report")
    expect "the FAIL line with what was expected and what came back" \
      '^  FAIL service.GetPlatformInfo.InfoByte: expected 0x5C, got 0x' <(head -n 4 "$report")
    expect "FAIL again on the last line" '^make run: FAIL: 1 of' <(tail -n 1 "$report")
    limit=150
    ;;
  reference-wrong-answer)
    rebuild_without platform_service/PlatformService.cpp 'Info->InfoByte = Data->InfoByte;' \
      "$scratch/fault.efi"
    # The reference build's firmware with the faulty image in place of the driver's PE32
    # section in its DXE volume (the image keeps its size: one store less).
    python3 - "$tools" "$build/reference-build/OvmfPkgX64/answered/OVMF_CODE.fd" "$scratch/fault.efi" \
      "$(sed -n 's/^file-guid=//p' "$build/package/BUILD_INFO")" "$scratch/reference.fd" <<'PY' || exit 2
import sys
sys.path.insert(0, sys.argv[1])
import ffs, fv
base, faulty, guid, out = sys.argv[2:6]
image = open(base, "rb").read()
located = fv.CompressedDxe(image)
dxe = bytearray(located.dxe)
driver = next((f for f in fv.Volume(bytes(dxe)).files if f.guid == guid.upper()), None)
if driver is None:
    sys.exit("no file %s in the reference firmware's DXE volume" % guid)
pe32 = open(faulty, "rb").read()
data = bytearray(driver.data)
sections = [s for s in driver.sections() if s[1] == ffs.SECTION_PE32]
if len(sections) != 1 or len(sections[0][3]) != len(pe32):
    sys.exit("the driver's file has no PE32 section of the faulty image's size")
offset, _, header, _ = sections[0]
data[offset + header:offset + header + len(pe32)] = pe32
dxe[driver.offset:driver.offset + driver.size] = ffs.file_bytes(
    driver.name, driver.type, driver.attributes, bytes(data), driver.raw_state)
open(out, "wb").write(located.rebuild(image, bytes(dxe)))
PY
    REFERENCE_FIRMWARE="$scratch/reference.fd" REFERENCE_RUN_DIR="$scratch/runs/reference" \
      bash "$source_dir/tests/reference-build/run-boot.sh" "$build" OvmfPkgX64 dispatched >"$report" 2>&1
    status=$?
    # The checks the verdict names: the runner's own, then the app's. Any failure of the
    # app fails the first three.
    verdict=$(head -n 1 "$report")
    failed=$(sed -n 's/^reference-build OvmfPkgX64 dispatched: FAIL: [0-9]* of [0-9]* checks failed: //p' <<<"$verdict" |
      sed 's/; failed checks of the app: /, /' | tr ',' '\n' | sed 's/^ *//')
    premise 'app\.(exit|all-pass|no-fail)|service\.GetPlatformInfo\.InfoByte' "$failed" \
      reference-build.Dispatched
    expect "verdict first, naming the app's failed check" \
      '^reference-build OvmfPkgX64 dispatched: FAIL: 3 of [0-9]+ checks failed: app.exit, app.all-pass, app.no-fail; failed checks of the app: service.GetPlatformInfo.InfoByte$' \
      <(head -n 1 "$report")
    expect "the app's FAIL line under it, with what was expected and what came back" \
      '^  FAIL service.GetPlatformInfo.InfoByte: expected 0x5C, got 0x' <(head -n 2 "$report")
    expect "the verdict again on the last line" '^reference-build OvmfPkgX64 dispatched: FAIL: .*\(logs in ' \
      <(tail -n 1 "$report")
    limit=120
    ;;
  host-loop)
    test=StartUp.TearDownClosesNeverCreatedEventsOnlyWhereItsListSays
    host_premise "$test"
    # The event a load never created is skipped with a continue; in a while it loops.
    loop='if \(Row\.Close != CloseAsItIs && \*Event == nullptr\) \{'
    faulty_copy driver/DriverEntry.cpp "s/$loop/while (Row.Close != CloseAsItIs \&\& *Event == nullptr) {/"
    line=$(grep -n -E "$loop" "$source_dir/driver/DriverEntry.cpp" | cut -d: -f1)
    rebuild_host_tests driver/DriverEntry.cpp "$scratch/host_tests"
    started=$SECONDS
    run_host_test "$test" "$scratch/host_tests"
    status=$?
    expect "the test, stopped as hung before CTest's timeout" \
      "^$test \(Failed: hung, stopped by the watchdog\)$" "$report"
    expect "the watchdog's line" "^    HANG $test still running after [0-9]+ s" "$report"
    expect "the loop's function, file and line, innermost" \
      "^      #0 CloseEvents\(.*\) at driver/DriverEntry.cpp:($line|$((line + 1))):[0-9]+$" "$report"
    expect "the frames that led there" "^      #[0-9]+ TearDownSequence at driver/DriverEntry.cpp:[0-9]+" "$report"
    # Stopped before CTest's timeout of the test would have ended it.
    timeout=$(ctest --test-dir "$build" --show-only=json-v1 -R "^$test\$" |
      python3 -c 'import json, sys; print(int([p["value"] for p in json.load(sys.stdin)["tests"][0]["properties"] if p["name"] == "TIMEOUT"][0]))')
    limit=$((timeout - 1))
    ;;
  host-flat-address)
    test=BusBoxHandlers.FunctionSpreadWithTheExtendedUnitLayout
    host_premise "$test"
    faulty_copy register_access/BusBoxHandlers.cpp 's|DeviceOf\(DevFn\) \+ Instance / 4U - 1,|DeviceOf(DevFn) + Instance / 4U,|'
    rebuild_host_tests register_access/BusBoxHandlers.cpp "$scratch/host_tests"
    started=$SECONDS
    run_host_test "$test" "$scratch/host_tests"
    status=$?
    expect "the failed test in the summary" "^$test \(Failed\)$" "$report"
    # The first failed comparison in the summary: both flat addresses in 16 hex digits,
    # and the bits that differ, one bit, which is what they differ in.
    values=$(sed -n 's/^ *Which is: \(0x[0-9A-F]\{16\}\)$/\1/p' "$report" | head -n 2 | paste -sd' ' -)
    bits=$(sed -n 's/^ *(they differ in bits \(0x[0-9A-F]\{16\}\))$/\1/p' "$report" | head -n 1)
    read -r actual wanted <<<"$values"
    if [ -z "${wanted:-}" ] || [ -z "$bits" ] || [ $((actual ^ wanted)) -ne $((bits)) ] ||
      [ $((bits & (bits - 1))) -ne 0 ]; then
      echo "FAIL the comparison: no two flat addresses in hex differing in the one bit named (got '$values', bits '$bits')"
      failures=$((failures + 1))
    else
      echo "PASS the comparison: $actual against $wanted, bits $bits"
    fi
    limit=60
    ;;
  *)
    echo "fault-test: unknown fault $fault"
    exit 2
    ;;
esac
seconds=$((SECONDS - started))
if [ "$status" -eq 0 ]; then
  echo "FAIL the report exited 0 with the fault in"
  failures=$((failures + 1))
fi
if [ "$seconds" -gt "$limit" ]; then
  echo "FAIL the report took ${seconds}s (at most ${limit}s)"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "---- the report ($fault, exit $status, ${seconds}s)"
  cat "$report"
  echo "fault $fault: FAIL: $failures check(s) of the report failed"
  exit 1
fi
[ -n "${FAULT_TEST_SHOW:-}" ] && cat "$report"
echo "fault $fault: named in ${seconds}s, exit $status"
