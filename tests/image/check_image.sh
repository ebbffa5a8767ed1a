#!/usr/bin/env bash
# Checks the built image as firmware will see it: PE32+ for AMD64, an EFI runtime driver
# with 4 KiB sections laid out in the file as in memory (file alignment = section alignment,
# so a firmware-volume tool can rebase it in place), ImageBase 0, base relocations, no
# imports, no section both writable and executable, DriverEntryPoint as entry, the
# engine's three tables exported by the names the public header gives (RegisterAddress.h,
# *_TABLE_EXPORT_NAME; the build reads them from there), and the size budgets of tools/image-budget.py: SizeOfImage and the
# LZMA-compressed image (not the file size, which follows the file alignment).
#   check_image.sh IMAGE llvm-readobj EXPORT_NAME...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
budget="$here/../../tools/image-budget.py"
image="$1"
readobj="$2"
shift 2
names=("$@")
fail=0
check() { # name condition-result
  if [ "$2" = 0 ]; then echo "PASS $1"; else echo "FAIL $1"; fail=1; fi
}

[ -f "$image" ] || { echo "FAIL no image at $image"; exit 1; }
headers=$("$readobj" --file-headers "$image")
sections=$("$readobj" --sections "$image")
imports=$("$readobj" --coff-imports "$image")
exports=$("$readobj" --coff-exports "$image")
relocs=$("$readobj" --coff-basereloc "$image")

grep -q 'Magic: 0x20B' <<<"$headers"; check "PE32+ optional header" $?
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' <<<"$headers"; check "machine AMD64" $?
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)' <<<"$headers"; check "subsystem 12" $?
grep -q 'SectionAlignment: 4096' <<<"$headers"; check "section alignment 4 KiB" $?
grep -q 'FileAlignment: 4096' <<<"$headers"; check "file alignment 4 KiB, as the sections" $?
grep -q 'ImageBase: 0x0$' <<<"$headers"; check "ImageBase 0" $?
grep -q 'Type: DIR64' <<<"$relocs"; check "base relocations present" $?
! grep -q 'Import {' <<<"$imports"; check "no import directory" $?
grep -q 'ImportTableRVA: 0x0' <<<"$headers"; check "import table empty" $?

# No section may be both writable and executable.
wx=$(awk '/Section {/{w=0;x=0} /IMAGE_SCN_MEM_WRITE/{w=1} /IMAGE_SCN_MEM_EXECUTE/{x=1} /^  }/{if(w&&x)print "wx"}' <<<"$sections")
[ -z "$wx" ]; check "no writable and executable section" $?

# Other modules look the tables up by these names.
[ ${#names[@]} -eq 3 ]; check "three table export names (${names[*]})" $?
for name in "${names[@]}"; do
  grep -q "Name: $name\$" <<<"$exports"; check "exports $name" $?
done

# The entry point is DriverEntryPoint: the linker map gives its address.
entry=$(awk '/AddressOfEntryPoint:/{print $2}' <<<"$headers")
base=$(awk '/ImageBase:/{print $2}' <<<"$headers")
map="$image.map"
symbol=$(awk '$2 == "DriverEntryPoint" {print $3}' "$map" 2>/dev/null)
[ -n "$symbol" ] && [ $((0x$symbol - base)) -eq $((entry)) ]
check "entry point is DriverEntryPoint ($entry)" $?

# The size budgets; SizeOfImage as the budget script reads it is the one llvm-readobj
# reads.
budgets=$(python3 "$budget" "$image")
status=$?
[ "$status" -le 1 ] && [ -n "$budgets" ]; check "size budgets measured" $?
while IFS=$'\t' read -r figure measured limit verdict; do
  [ "$verdict" = met ]; check "$figure: $measured, budget $limit" $?
done <<<"$budgets"
loaded=$(awk -F '\t' '$1 ~ /^SizeOfImage/ {print $2}' <<<"$budgets")
grep -q "SizeOfImage: $((${loaded:-0}))\$" <<<"$headers"; check "SizeOfImage $loaded as llvm-readobj reads it" $?

# The budget script refuses an image over both budgets: one loaded one page larger than
# allowed, with 16 KiB of random bytes after it that no compression shrinks.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$image" "$work/large.efi"
head -c 16384 /dev/urandom >>"$work/large.efi"
python3 - "$work/large.efi" <<'PATCH'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    data = f.read()
    f.seek(struct.unpack_from("<I", data, 0x3C)[0] + 24 + 56)
    f.write(struct.pack("<I", 0xC000))
PATCH
over=$(python3 "$budget" "$work/large.efi")
status=$?
[ "$status" -eq 1 ] && [ "$(grep -c $'\tNOT MET$' <<<"$over")" -eq 2 ]
check "an image over both budgets is refused (exit $status: $(tr '\t' ' ' <<<"$over" | paste -sd ';'))" $?

exit $fail
