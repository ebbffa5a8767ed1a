#!/usr/bin/env bash
# tools/bench-budgets.sh, the judge of `make bench`, on counts made up to sit exactly on
# each budget (all met, exit 0) and then one figure at a time a step over it (exit 1,
# that figure and no other named NOT MET).
#   bench-budgets-test.sh SOURCE_DIR IMAGE
set -uo pipefail
judge="$1/tools/bench-budgets.sh"
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ops=1000

# The counts file of one run: per-record figures given as instructions per operation.
#   counts [KEY=ENGINE-PER-RECORD...]: every translation on its budget unless overridden
counts() {
  declare -A engine=([type-0]=30 [type-1]=30 [type-3]=15 [type-4]=32 [type-5]=52
    [csr-core]=59 [box-17/2]=89 [sideband-25/1]=150 [sideband-36/6]=182)
  declare -A compose=([type-0]=11 [type-1]=11 [type-3]=5 [type-4]=16 [type-5]=33
    [csr-core]=4 [box-17/2]=22 [sideband-25/1]=10 [sideband-36/6]=10)
  local entry=150000 setting
  for setting in "$@"; do
    case "$setting" in
      entry=*) entry=${setting#entry=} ;;
      *=-) unset "engine[${setting%%=*}]" "compose[${setting%%=*}]" ;;
      *) engine[${setting%%=*}]=${setting#*=} ;;
    esac
  done
  echo "frame loop $ops $((5 * ops)) $((5 * ops))"
  local key
  for key in "${!engine[@]}"; do
    echo "engine $key $ops $((engine[$key] * ops)) $((engine[$key] * ops))"
    echo "compose $key $ops $((compose[$key] * ops)) 0"
  done
  echo "entry DriverEntryPoint 1 900000 $entry"
  echo "fill MemoryFill 1 105618 105618"
}

failures=0
check() { # name expected-status expected-NOT-MET-figure|- engine-calls-line image [counts settings]
  local name=$1 expected=$2 figure=$3 calls=$4 file=$5 status=0 last
  shift 5
  counts "$@" >"$work/counts"
  echo "$calls" >"$work/out"
  bash "$judge" "$work/counts" "$work/out" "$file" >"$work/table" 2>&1 || status=$?
  last=$(tail -n 1 "$work/table")
  local ok=1
  [ "$status" -eq "$expected" ] || ok=0
  if [ "$figure" = - ]; then
    [ "$last" = "All budgets met." ] || ok=0
    ! grep -q 'NOT MET' "$work/table" || ok=0
  else
    [[ "$last" == "NOT MET: $figure"* ]] && [[ "$last" != *";"* ]] || ok=0
    [ "$(grep -c '| NOT MET |$' "$work/table")" -eq 1 ] || ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit $status (expected $expected), expected NOT MET: $figure"
    sed 's/^/  | /' "$work/table"
    failures=$((failures + 1))
  fi
}

# Copies of the built image whose SizeOfImage is exactly on the budget, and a page over.
sized() { # file size-of-image
  cp "$image" "$1"
  python3 - "$1" "$2" <<'PATCH'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    data = f.read()
    f.seek(struct.unpack_from("<I", data, 0x3C)[0] + 24 + 56)
    f.write(struct.pack("<I", int(sys.argv[2], 0)))
PATCH
}
sized "$work/fits.efi" 0xB000
sized "$work/large.efi" 0xC000

fine="engine-calls 0 0"
check "every figure on its budget" 0 - "$fine" "$work/fits.efi"
check "type 0 one over" 1 "type-0 translation" "$fine" "$work/fits.efi" type-0=31
check "type 1 one over" 1 "type-1 translation" "$fine" "$work/fits.efi" type-1=31
check "type 4 one over" 1 "type-4 translation" "$fine" "$work/fits.efi" type-4=33
check "type 3 one over" 1 "type-3 translation" "$fine" "$work/fits.efi" type-3=16
check "type 5 one over" 1 "type-5 translation" "$fine" "$work/fits.efi" type-5=53
check "the CSR core one over" 1 "CSR core alone" "$fine" "$work/fits.efi" csr-core=60
check "box 17 block 2 one over" 1 "CSR translation, box 17 block 2" "$fine" "$work/fits.efi" box-17/2=90
check "the dearest sideband row one over" 1 "sideband translation, port unchanged (dearest row: 36/6)" \
  "$fine" "$work/fits.efi" sideband-36/6=183
check "another sideband row becomes the dearest" 1 \
  "sideband translation, port unchanged (dearest row: 25/1)" "$fine" "$work/fits.efi" sideband-25/1=220
check "a translation the bench did not count" 1 "type-4 translation" "$fine" "$work/fits.efi" type-4=-
check "the entry one instruction over" 1 "driver code run by DriverEntryPoint" "$fine" "$work/fits.efi" \
  entry=150001
check "a firmware call on an engine path" 1 "engine paths" "engine-calls 1 0" "$work/fits.efi"
check "SizeOfImage a page over" 1 "SizeOfImage" "$fine" "$work/large.efi"

[ "$failures" -eq 0 ] && echo "ALL PASS"
exit "$failures"
