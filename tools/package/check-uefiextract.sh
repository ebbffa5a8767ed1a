#!/usr/bin/env bash
# Has UEFIExtract (uefitool-cli), a parser written apart from these tools, read a firmware
# image or a single .ffs and fails on anything it reports (checksum, alignment, parse
# problems), or unless the file named --guid is there once, with its DXE dependency, PE32
# and UI sections (and the UI name --ui), and its PE32 body is EXPECTED_PE32 byte for byte.
#   check-uefiextract.sh --guid GUID [--ui NAME] FILE [EXPECTED_PE32]
# A .ffs is read inside a volume of its own (fv.py volume); such a volume has no volume
# top file, which UEFIExtract mentions and which is fine there.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guid="" ui=""
while [ $# -gt 0 ]; do
  case "$1" in
    --guid) guid=${2^^}; shift 2 ;;
    --ui) ui=$2; shift 2 ;;
    *) break ;;
  esac
done
file=${1:?usage: check-uefiextract.sh --guid GUID [--ui NAME] FILE [EXPECTED_PE32]}
expected=${2:-}
[ -n "$guid" ] || { echo "check-uefiextract: --guid is required"; exit 2; }
[ -f "$file" ] || { echo "check-uefiextract: no file $file"; exit 2; }
command -v UEFIExtract >/dev/null || { echo "check-uefiextract: UEFIExtract not found (uefitool-cli)"; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

allowed='^$'
case "$file" in
  *.ffs)
    python3 "$here/fv.py" volume --out "$work/image.fd" "$file" || { echo "FAIL fv.py volume"; exit 1; }
    allowed='^parse: not a single Volume Top File is found, the image may be corrupted$'
    ;;
  *) cp "$file" "$work/image.fd" ;;
esac

(cd "$work" && UEFIExtract image.fd report) >"$work/messages" 2>&1
status=$?
[ "$status" -eq 0 ] || bad "UEFIExtract report exited with $status"
messages=$(grep -v -E "$allowed" "$work/messages" | grep -v '^[[:space:]]*$')
if [ -n "$messages" ]; then
  bad "UEFIExtract reported:"
  echo "$messages" | sed 's/^/    /'
fi
report="$work/image.fd.report.txt"
[ -s "$report" ] || { bad "no report written"; exit 1; }
[ -n "$messages" ] || echo "UEFIExtract: $(($(grep -c . "$report") - 1)) items read, no problem reported"

# The report is a table: Type | Subtype | Base | Size | CRC32 | Name, the depth of an item
# given by the dashes before its name. A file's sections are the items below it one level
# deeper.
awk -F'|' -v guid="$guid" '
  function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
  function depth(s) { s = trim(s); match(s, /^-+/); return RLENGTH }
  trim($1) == "File" && index(toupper($6), guid) { files++; level = depth($6); inside = 1;
                                                  print "FILE " trim($2) "|" trim($7); next }
  inside && depth($6) > level { if (depth($6) == level + 1 && trim($1) == "Section") print "SECTION " trim($2); next }
  { inside = 0 }
  END { print "COUNT " files + 0 }
' "$report" >"$work/driver"

count=$(awk '/^COUNT/{print $2}' "$work/driver")
if [ "$count" != 1 ]; then
  bad "file $guid found $count times"
else
  file_line=$(grep '^FILE ' "$work/driver" | sed 's/^FILE //')
  echo "file $guid: ${file_line%%|*}, UI \"${file_line#*|}\", sections: $(grep '^SECTION' "$work/driver" | sed 's/^SECTION //' | paste -sd, -)"
  for kind in "DXE dependency" "PE32 image" "UI"; do
    grep -q "^SECTION $kind\$" "$work/driver" || bad "file $guid has no $kind section"
  done
  if [ -n "$ui" ] && [ "${file_line#*|}" != "$ui" ]; then
    bad "file $guid: UI name \"${file_line#*|}\", expected \"$ui\""
  fi
fi

if [ -n "$expected" ]; then
  (cd "$work" && UEFIExtract image.fd "$guid" -o body -m body -t 10) >"$work/extract.log" 2>&1
  if [ ! -f "$work/body/body.bin" ]; then
    bad "UEFIExtract gave no PE32 body for $guid"
    sed 's/^/    /' "$work/extract.log"
  elif cmp -s "$work/body/body.bin" "$expected"; then
    echo "PE32 body extracted by UEFIExtract is $expected byte for byte ($(stat -c %s "$expected") bytes)"
  else
    bad "the PE32 body UEFIExtract extracted differs from $expected"
  fi
fi

[ "$fail" -eq 0 ] && echo "PASS $file"
exit $fail
