#!/usr/bin/env bash
# The budget table of tools/bench.sh, judged from its counts: instructions per record of
# each translation over the inline composition, the driver's instructions in
# DriverEntryPoint, the image's size budgets (tools/image-budget.py) and the engine's
# allocations and firmware calls.
#   tools/bench-budgets.sh COUNTS OUT IMAGE
# COUNTS: one line per callgrind dump, "kind figure operations total-Ir driver-Ir";
# OUT: what `prdxe_bench --count` printed (its engine-calls line).
# Exits 0 when every budget is met, 1 when one is not (the last line says which).
set -euo pipefail
counts="${1:?usage: tools/bench-budgets.sh COUNTS OUT IMAGE}"
out="${2:?usage: tools/bench-budgets.sh COUNTS OUT IMAGE}"
image="${3:?usage: tools/bench-budgets.sh COUNTS OUT IMAGE}"

# per KIND FIGURE: instructions per operation (all of them, or the driver's alone)
per() { awk -v k="$1" -v f="$2" '$1 == k && $2 == f { printf "%.1f", $4 / $3 }' "$counts"; }
per_driver() { awk -v k="$1" -v f="$2" '$1 == k && $2 == f { printf "%.0f", $5 / $3 }' "$counts"; }

failed=0
rows=()
row() { # figure measured inline overhead budget verdict
  rows+=("$(printf '| %s | %s | %s | %s | %s | %s |' "$@")")
  [ "$6" = "met" ] || failed=1
}
# A call through a routine table cannot be inlined, so a translation is budgeted as its
# overhead over the inline composition of the same flat address, per record.
overhead_row() { # figure key budget-overhead
  local engine compose overhead verdict
  engine=$(per engine "$2")
  compose=$(per compose "$2")
  # A figure the bench did not measure (a key without its loops in the counts) is no
  # figure met.
  if [ -z "$engine" ] || [ -z "$compose" ]; then
    row "$1" "${engine:-no count of $2}" "${compose:-no count}" "-" "<= +$3" "NOT MET"
    return
  fi
  overhead=$(awk -v a="$engine" -v b="$compose" 'BEGIN { printf "%+.1f", a - b }')
  verdict=$(awk -v o="$overhead" -v m="$3" 'BEGIN { print (o <= m ? "met" : "NOT MET") }')
  row "$1" "$engine" "$compose" "$overhead" "<= +$3" "$verdict"
}

# Each budget is the overhead reached plus a margin of two, so that a change that gives
# the speed back fails here.
overhead_row "type-0 translation" "type-0" 19
overhead_row "type-1 translation" "type-1" 19
overhead_row "type-4 translation" "type-4" 16
overhead_row "type-3 translation" "type-3" 10
overhead_row "type-5 translation" "type-5" 19
# What every CSR translation costs before its handler works: the call, entry 2, the CSR
# core and the call of a handler that answers 0 at once.
overhead_row "CSR core alone (box 32 block 0, a handler that answers 0)" "csr-core" 55
overhead_row "CSR translation, box 17 block 2" "box-17/2" 67
# The sideband figure is the dearest row of the sideband window with its port unchanged.
worst=$(awk '$1 == "engine" && $2 ~ /^sideband-/ { v = $4 / $3; if (v > max) { max = v; key = $2 } }
             END { print key }' "$counts")
overhead_row "sideband translation, port unchanged (dearest row: ${worst#sideband-})" "$worst" 172

entry=$(per_driver entry DriverEntryPoint)
row "driver code run by DriverEntryPoint, instructions" "$entry" "-" "-" "<= 150000" \
  "$([ "$entry" -le 150000 ] && echo met || echo "NOT MET")"

# SizeOfImage and the LZMA-compressed image; the file size follows the file alignment
# and is not budgeted.
budgets=$(python3 "$(dirname "$0")/image-budget.py" "$image") || [ $? -eq 1 ] || exit 1
while IFS=$'\t' read -r figure measured limit verdict; do
  row "$figure" "$measured" "-" "-" "$limit" "$verdict"
done <<<"$budgets"

read -r _ calls allocations < <(grep '^engine-calls ' "$out")
row "engine paths: allocations / firmware calls" "$allocations / $calls" "-" "-" "0 / 0" \
  "$([ "$calls" -eq 0 ] && [ "$allocations" -eq 0 ] && echo met || echo "NOT MET")"

echo
echo "== Budgets (instructions from callgrind; a translation is counted per record, in the"
echo "   same loop over eight records on both sides, through the routine table or inline)"
echo "| figure | measured | inline | overhead | budget | verdict |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"

echo
echo "Loop frame alone: $(per frame loop) instructions per record, included on both sides."
echo "MemoryFill of the 614,400-byte pool: $(per_driver fill MemoryFill) instructions."
echo "Sideband rows (instructions per translation, port unchanged; composition $(per compose "$worst")):"
awk '$1 == "engine" && $2 ~ /^sideband-/ { printf "  box %s: %.1f\n", substr($2, 10), $4 / $3 }' \
  "$counts"
echo
if [ "$failed" -eq 0 ]; then
  echo "All budgets met."
else
  echo "NOT MET: $(printf '%s\n' "${rows[@]}" | awk -F ' [|] ' '/NOT MET/ { sub(/^[|] /, "", $1); printf "%s%s", sep, $1; sep = "; " }')"
fi
exit $failed
