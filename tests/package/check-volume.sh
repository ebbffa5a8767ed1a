#!/usr/bin/env bash
# Rebuilds a firmware image with the driver's FFS by fv.py and has UEFIExtract check it.
#   check-volume.sh TOOLS BASE.fd OUT.fd GUID UI FFS EFI
set -euo pipefail
tools=$1 base=$2 out=$3 guid=$4 ui=$5 ffs=$6 efi=$7
[ -f "$base" ] || { echo "no firmware image $base (package ovmf)"; exit 1; }
python3 "$tools/fv.py" insert --base "$base" --out "$out" "$ffs"
[ "$(stat -c %s "$out")" = "$(stat -c %s "$base")" ] || { echo "FAIL the image changed size"; exit 1; }
bash "$tools/check-uefiextract.sh" --guid "$guid" --ui "$ui" "$out" "$efi"
