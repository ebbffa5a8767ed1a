#!/usr/bin/env bash
# Has UEFIExtract (uefitool-cli), a parser written apart from the package tools, read a
# firmware image or a single .ffs and fails on anything it reports (checksum, alignment, parse
# problems), or unless the file named --guid is there once, with one DXE dependency, one
# PE32 and one UI section (and one VERSION section with --version) and nothing else but
# pad (RAW) sections, and each section that the options give the expected content of has
# it byte for byte as UEFIExtract extracts it: the PE32 body EXPECTED_PE32, the dependency
# the bytes of --depex (also printed as the protocols it names), the UI the name --ui, the
# VERSION the string --version and the build number --build (0 when not given).
#   check-uefiextract.sh --guid GUID [--ui NAME] [--depex X.depex] [--version STR]
#                        [--build N] [--include DIR] FILE [EXPECTED_PE32]
# --include: the headers the dependency's GUIDs are named from (default: the tree's).
# A .ffs is read inside a volume of its own (fv.py volume); such a volume has no volume
# top file, which UEFIExtract mentions and which is fine there.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools="$here/../../tools/package"
usage="usage: check-uefiextract.sh --guid GUID [--ui NAME] [--depex X.depex] [--version STR] [--build N] [--include DIR] FILE [EXPECTED_PE32]"
guid="" ui="" depex="" version="" build="" include="$here/../../include"
while [ $# -gt 0 ]; do
  case "$1" in
    --guid) guid=${2^^}; shift 2 ;;
    --ui) ui=$2; shift 2 ;;
    --depex) depex=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --include) include=$2; shift 2 ;;
    -*) echo "check-uefiextract: unknown option $1"; echo "$usage"; exit 2 ;;
    *) break ;;
  esac
done
file=${1:?$usage}
expected=${2:-}
[ -n "$guid" ] || { echo "check-uefiextract: --guid is required"; exit 2; }
[ -f "$file" ] || { echo "check-uefiextract: no file $file"; exit 2; }
[ -z "$depex" ] || [ -f "$depex" ] || { echo "check-uefiextract: no file $depex"; exit 2; }
[ -z "$build" ] || [ -n "$version" ] || { echo "check-uefiextract: --build needs --version"; exit 2; }
command -v UEFIExtract >/dev/null || { echo "check-uefiextract: UEFIExtract not found (uefitool-cli)"; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

allowed='^$'
case "$file" in
  *.ffs)
    python3 "$tools/fv.py" volume --out "$work/image.fd" "$file" || { echo "FAIL fv.py volume"; exit 1; }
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
  kinds=("DXE dependency" "PE32 image" "UI")
  [ -z "$version" ] || kinds+=("Version")
  for kind in "${kinds[@]}"; do
    n=$(grep -c "^SECTION $kind\$" "$work/driver")
    [ "$n" = 1 ] || bad "file $guid has $n $kind sections, expected one"
  done
  others=$(grep '^SECTION ' "$work/driver" | sed 's/^SECTION //' | grep -v -x -F -e Raw \
    "${kinds[@]/#/-e}" | paste -sd, -)
  [ -z "$others" ] || bad "file $guid has sections it should not have: $others"
  if [ -n "$ui" ] && [ "${file_line#*|}" != "$ui" ]; then
    bad "file $guid: UI name \"${file_line#*|}\", expected \"$ui\""
  fi
fi

ucs2z() { python3 -c 'import sys; sys.stdout.buffer.write((sys.argv[1] + "\0").encode("utf-16-le"))' "$1"; }

# same WHAT TYPE MODE EXPECTED_FILE: UEFIExtract's extraction (MODE body or header) of the
# file's section of TYPE (hex) is EXPECTED_FILE byte for byte.
same() {
  local what=$1 type=$2 mode=$3 want=$4 out="$work/extract-$2-$3"
  (cd "$work" && UEFIExtract image.fd "$guid" -o "$out" -m "$mode" -t "$type") >"$out.log" 2>&1
  if [ ! -f "$out/$mode.bin" ]; then
    bad "UEFIExtract gave no $what for $guid"
    sed 's/^/    /' "$out.log"
  elif cmp -s "$out/$mode.bin" "$want"; then
    echo "$what extracted by UEFIExtract is as expected byte for byte ($(stat -c %s "$want") bytes)"
  else
    bad "the $what UEFIExtract extracted differs from what was expected:"
    echo "    extracted: $(head -c 64 "$out/$mode.bin" | od -An -tx1 | tr -s ' \n' ' ')"
    echo "    expected:  $(head -c 64 "$want" | od -An -tx1 | tr -s ' \n' ' ')"
  fi
}

if [ "$count" = 1 ]; then
  [ -z "$expected" ] || same "PE32 body ($expected)" 10 body "$expected"
  if [ -n "$depex" ]; then
    names=$(python3 "$tools/depex.py" --include "$include" --decode "$depex") ||
      bad "depex.py cannot read $depex"
    echo "DXE dependency of $depex: $names"
    same "DXE dependency" 13 body "$depex"
    if [ -f "$work/extract-13-body/body.bin" ] && ! cmp -s "$work/extract-13-body/body.bin" "$depex"; then
      echo "    in the file: $(python3 "$tools/depex.py" --include "$include" --decode "$work/extract-13-body/body.bin" 2>&1)"
    fi
  fi
  if [ -n "$ui" ]; then
    ucs2z "$ui" >"$work/ui.bin"
    same "UI string \"$ui\"" 15 body "$work/ui.bin"
  fi
  if [ -n "$version" ]; then
    ucs2z "$version" >"$work/version.bin"
    same "VERSION string \"$version\"" 14 body "$work/version.bin"
    # The header UEFIExtract gives is the 4-byte section header and the build number.
    (cd "$work" && UEFIExtract image.fd "$guid" -o version-header -m header -t 14) >/dev/null 2>&1
    got=$(od -An -tu2 -j4 -N2 "$work/version-header/header.bin" 2>/dev/null | tr -d ' ')
    if [ "$got" = "${build:-0}" ]; then
      echo "VERSION build number $got as expected"
    else
      bad "VERSION build number ${got:-missing}, expected ${build:-0}"
    fi
  fi
fi

[ "$fail" -eq 0 ] && echo "PASS $file"
exit $fail
