#!/usr/bin/env bash
# Puts one fault into a scratch copy of the driver (or of the rebuilt firmware), boots it
# as `make run` and the firmware tests do, and checks that the report names the fault and
# where, quickly, with a non-zero exit.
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

# The image linked again from the build's objects with one source compiled from a copy
# in which the lines matching a pattern are removed.
rebuild_without() { # <source file> <pattern> <output>
  local source=$1 pattern=$2 output=$3
  if ! grep -q -E -- "$pattern" "$source_dir/$source"; then
    echo "FAIL no line of $source matches /$pattern/: the fault can no longer be put in"
    exit 1
  fi
  grep -v -E -- "$pattern" "$source_dir/$source" >"$scratch/$(basename "$source")"
  local commands object
  commands=$(ninja -C "$build" -t commands "$image" 2>/dev/null) || exit 2
  object="$build/image/obj-image/$(echo "$source" | tr / _).obj"
  local compile link
  compile=$(grep -F -- "-c $source_dir/$source -o $object" <<<"$commands" | head -n 1 |
    sed 's/^.* && \([^&]*clang[^&]*\) && .*$/\1/; s/^.* && \([^&]*clang[^&]*\)$/\1/')
  link=$(grep -F -- "/out:$image" <<<"$commands" | tail -n 1 | sed 's/^.* && //')
  [ -n "$compile" ] && [ -n "$link" ] || { echo "FAIL the build's commands for the image not found"; exit 2; }
  # Same flags, the copy's source (its includes are relative to the original folder).
  compile=${compile//"-c $source_dir/$source"/"-I$source_dir/$(dirname "$source") -c $scratch/$(basename "$source")"}
  compile=${compile//"-o $object"/"-o $scratch/fault.obj"}
  compile=${compile//"-MD -MF $object.d"/}
  link=${link//" $object"/" $scratch/fault.obj"}
  link=${link//"/out:$image"/"/out:$output"}
  link=${link//"/map:$image.map"/"/map:$output.map"}
  (cd "$source_dir" && eval "$compile") || { echo "FAIL compiling the copy of $source"; exit 2; }
  eval "$link" || { echo "FAIL linking the faulty image"; exit 2; }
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
    expect "verdict first" '^make run: FAIL: 1 of [0-9]+ checks failed; the dispatched driver: 1 of [0-9]+ checks failed: service.GetPlatformInfo.InfoByte$' <(head -n 1 "$report")
    expect "the FAIL line with what was expected and what came back" \
      '^  FAIL service.GetPlatformInfo.InfoByte: expected 0x5C, got 0x' <(head -n 4 "$report")
    expect "FAIL again on the last line" '^make run: FAIL: 1 of' <(tail -n 1 "$report")
    limit=150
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
