#!/usr/bin/env bash
# tools/fuzz.sh (make fuzz) on a scratch build of two fuzz.* tests: each fuzzer runs for
# the seconds given, not the test's own; the quiet one is reported with its number of
# executions, the crashing one as FAILED with the sanitizer's report and the crashing
# input; the run exits 1; a test that is no fuzzer is not run.
#   fuzz-test.sh SOURCE_DIR WORK_DIR QUIET_FUZZER CRASHING_FUZZER
set -uo pipefail
source_dir=$1 work=$2 quiet=$3 crashes=$4
rm -rf "$work"
mkdir -p "$work/seeds/quiet" "$work/seeds/crashes"
printf 'seed' >"$work/seeds/quiet/one"
printf 'BOOM' >"$work/seeds/crashes/boom"
cmake -S "$source_dir/tests/tools/fuzz" -B "$work/build" -DQUIET="$quiet" -DCRASHES="$crashes" \
  -DSEEDS="$work/seeds" -DRUNNER="$source_dir/tests/fuzz/run-fuzzer.sh" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
started=$SECONDS
"$source_dir/tools/fuzz.sh" "$work/build" 2 >"$work/out" 2>&1
status=$?
took=$((SECONDS - started))

failures=0
bad() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
has() { # description extended-regex
  grep -qE -- "$2" "$work/out" || bad "$1 (no line matching: $2)"
}
[ "$status" -eq 1 ] || bad "exit status $status with a crashing fuzzer, expected 1"
has "the heading" "^fuzz: 2 fuzzers, 2s each, up to [0-9]+ at once; logs in .*/fuzz-logs$"
has "the quiet fuzzer's executions" "^fuzz\.Quiet: [1-9][0-9]* executions in 2s, [0-9]+ new inputs$"
has "the crash" "^fuzz\.Crashes: FAILED \(exit [1-9][0-9]*\) after .* executions; log: .*/fuzz-logs/fuzz\.Crashes\.log$"
has "the sanitizer's report" "^    ==[0-9]+==ERROR: AddressSanitizer: .*"
input=$(sed -n 's/^    input: //p' "$work/out")
[ -n "$input" ] && [ "$(cat "$input" 2>/dev/null)" = BOOM ] || bad "the crashing input is not named, or is not the seed (${input:-none})"
[ ! -e "$work/build/other-ran" ] || bad "a test that is no fuzzer was run"
# The quiet fuzzer ran the 2 seconds given, not the test's 25.
[ "$took" -lt 20 ] || bad "the run took ${took}s: the fuzzers did not run for the seconds given"
"$source_dir/tools/fuzz.sh" "$work/build" 0 >"$work/zero" 2>&1 && bad "0 seconds was accepted"

if [ "$failures" -ne 0 ]; then
  echo "---- tools/fuzz.sh printed:"
  cat "$work/out"
  exit 1
fi
echo "PASS make fuzz's runner on a quiet and a crashing fuzzer ($took s)"
