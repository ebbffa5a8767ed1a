#!/usr/bin/env bash
# Rebuilds a firmware image with the driver's FFS by fv.py and has UEFIExtract check it,
# every section of the driver's file against what the package was built from.
#   check-volume.sh TOOLS BASE.fd OUT.fd FFS EFI [check-uefiextract.sh options]
set -euo pipefail
tools=$1 base=$2 out=$3 ffs=$4 efi=$5
shift 5
[ -f "$base" ] || { echo "no firmware image $base (package ovmf)"; exit 1; }
python3 "$tools/fv.py" insert --base "$base" --out "$out" "$ffs"
[ "$(stat -c %s "$out")" = "$(stat -c %s "$base")" ] || { echo "FAIL the image changed size"; exit 1; }
bash "$(dirname "$0")/check-uefiextract.sh" "$@" "$out" "$efi"
