#!/usr/bin/env bash
# Benchmarks and budgets of the driver, from a build made with `cmake --preset bench`:
# times from Google Benchmark, then instruction counts from one callgrind run of the
# same binary (repeatable on a noisy machine), and the budget table.
#   tools/bench.sh BUILD_DIR
# With PROFILE=1 in the environment it also prints where the instructions of one
# translation go, function by function and line by line, for the CSR core alone, box 17
# block 2 and the sideband rows 36/6, 44/0 and 10/3 (tools/bench-profile.py).
# Exits 0 when every budget is met, 1 when one is not (tools/bench-budgets.sh judges).
set -euo pipefail
build="${1:?usage: tools/bench.sh BUILD_DIR}"
bin="$build/benchmarks/prdxe_bench"
image="$build/image/PlatformRuntimeDxe.efi"
[ -x "$bin" ] || { echo "no $bin: is Google Benchmark installed (libbenchmark-dev)?" >&2; exit 1; }
[ -f "$image" ] || { echo "no image at $image" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed for the instruction counts" >&2; exit 1; }

echo "== Times (Google Benchmark, this machine, not repeatable)"
# The library's own warning that it was built as DEBUG is followed by a word on what it
# concerns.
"$bin" --benchmark_min_time=0.05 2>&1 | awk '{ print } /Library was built as DEBUG/ {
  print "(The benchmark library'"'"'s DEBUG build concerns these wall-clock times only, not the instruction counts below.)" }'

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

if [ "${PROFILE:-0}" = 1 ]; then
  echo
  echo "== Where the instructions of one translation go (callgrind, instructions per translation)"
  python3 "$(dirname "$0")/bench-profile.py" "$work" "$work/out" "$bin" "$(dirname "$0")/.." \
    csr-core box-17/2 sideband-36/6 sideband-44/0 sideband-10/3
fi

# The budget table, judged from the counts.
"$(dirname "$0")/bench-budgets.sh" "$work/counts" "$work/out" "$image"
