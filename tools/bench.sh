#!/usr/bin/env bash
# Benchmarks and budgets of the driver, from a build made with `cmake --preset bench`:
# times from Google Benchmark, then instruction counts from one callgrind run of the
# same binary (repeatable on a noisy machine), and the budget table.
#   tools/bench.sh BUILD_DIR
# Exits 1 when a budget is not met.
set -euo pipefail
build="${1:?usage: tools/bench.sh BUILD_DIR}"
bin="$build/benchmarks/prdxe_bench"
image="$build/image/PlatformRuntimeDxe.efi"
[ -x "$bin" ] || { echo "no $bin: is Google Benchmark installed (libbenchmark-dev)?" >&2; exit 1; }
[ -f "$image" ] || { echo "no image at $image" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed for the instruction counts" >&2; exit 1; }

echo "== Times (Google Benchmark, this machine, not repeatable)"
"$bin" --benchmark_min_time=0.05

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Collection is switched on only around each measured stretch (client requests in the
# binary); every stretch is dumped into a file of its own.
valgrind --tool=callgrind --collect-atstart=no --dump-instr=yes \
  --callgrind-out-file="$work/cg" "$bin" --count >"$work/out" 2>"$work/valgrind.log" || {
  cat "$work/out" "$work/valgrind.log" >&2
  exit 1
}
read -r _ text_lo text_hi < <(grep '^text ' "$work/out")

# One line per dump: kind figure operations total-Ir driver-Ir, where driver-Ir counts
# only instructions inside the driver's code (the prdxe_text section of the host build).
for dump in "$work"/cg.*; do
  trigger=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
  [ -n "$trigger" ] || continue
  echo "$trigger $(awk -v LO="$text_lo" -v HI="$text_hi" '
    function hex(s,  i, v) {
      v = 0; s = tolower(s); sub(/^0x/, "", s)
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    # Positions are absolute (0x...), relative (+n, -n) or the same as before (*).
    function position(s) {
      if (s == "*") return last
      if (s ~ /^\+/) return last + substr(s, 2)
      if (s ~ /^-/) return last - substr(s, 2)
      return hex(s)
    }
    BEGIN { lo = hex(LO); hi = hex(HI) }
    # The cost line after calls= is the inclusive cost of the call: not counted here,
    # the callee counts its own instructions.
    /^calls=/ { call = 1; next }
    /^(0x|\+|-|\*)/ {
      last = position($1)
      if (call) { call = 0; next }
      total += $NF
      if (last >= lo && last < hi) driver += $NF
    }
    END { printf "%d %d", total, driver }' "$dump")"
done >"$work/counts"

# per KIND FIGURE: instructions per operation (all of them, or the driver's alone)
per() { awk -v k="$1" -v f="$2" '$1 == k && $2 == f { printf "%.1f", $4 / $3 }' "$work/counts"; }
per_driver() { awk -v k="$1" -v f="$2" '$1 == k && $2 == f { printf "%.0f", $5 / $3 }' "$work/counts"; }

failed=0
rows=()
row() { # figure measured limit ratio budget verdict
  rows+=("$(printf '| %s | %s | %s | %s | %s | %s |' "$@")")
  [ "$6" = "met" ] || failed=1
}
ratio_row() { # figure key budget-ratio
  local engine compose ratio verdict
  engine=$(per engine "$2")
  compose=$(per compose "$2")
  ratio=$(awk -v a="$engine" -v b="$compose" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(awk -v r="$ratio" -v m="$3" 'BEGIN { print (r <= m ? "met" : "NOT MET") }')
  row "$1" "$engine" "$compose" "${ratio}x" "<= ${3}x" "$verdict"
}

ratio_row "type-2 translation, box 17 block 2" "box-17/2" 4
for type in 0 1 3 4 5; do
  ratio_row "type-$type translation" "type-$type" 2
done
# The sideband figure is the dearest row of the sideband window with its port unchanged.
worst=$(awk '$1 == "engine" && $2 ~ /^sideband-/ { v = $4 / $3; if (v > max) { max = v; key = $2 } }
             END { print key }' "$work/counts")
ratio_row "sideband translation, port unchanged (dearest row: ${worst#sideband-})" "$worst" 6

entry=$(per_driver entry DriverEntryPoint)
row "driver code run by DriverEntryPoint, instructions" "$entry" "76800 (pool fill)" \
  "$(awk -v a="$entry" 'BEGIN { printf "%.2fx", a / 76800 }')" "<= 150000" \
  "$([ "$entry" -le 150000 ] && echo met || echo "NOT MET")"

size=$(stat -c %s "$image")
row "image file size, bytes" "$size" "-" "-" "<= 32768" "$([ "$size" -le 32768 ] && echo met || echo "NOT MET")"

read -r _ calls allocations < <(grep '^engine-calls ' "$work/out")
row "engine paths: allocations / firmware calls" "$allocations / $calls" "-" "-" "0 / 0" \
  "$([ "$calls" -eq 0 ] && [ "$allocations" -eq 0 ] && echo met || echo "NOT MET")"

echo
echo "== Budgets (instructions from callgrind; a translation is counted per record, in the"
echo "   same loop over eight records on both sides, through the routine table or inline)"
echo "| figure | measured | limit | ratio | budget | verdict |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"

echo
echo "Loop frame alone: $(per frame loop) instructions per record, included on both sides."
echo "MemoryFill of the 614,400-byte pool: $(per_driver fill MemoryFill) instructions."
echo "Sideband rows (instructions per translation, port unchanged; composition $(per compose "$worst")):"
awk '$1 == "engine" && $2 ~ /^sideband-/ { printf "  box %s: %.1f\n", substr($2, 10), $4 / $3 }' \
  "$work/counts"
exit $failed
