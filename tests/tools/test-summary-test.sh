#!/usr/bin/env bash
# The summary at the end of a failed test run (tools/run-tests.sh), on a scratch project
# of deliberately failing tests (summary/CMakeLists.txt): the run fails; the summary names
# each failing test once, with why it ended, its first failing check with the expected
# and the actual value, and a log file holding the test's whole output; the passing test
# is not in it, a sanitizer's report shows its first frame and summary, a test the
# watchdog stopped shows where it was, later checks are left to the log, it stays short,
# and its last line says FAIL.
#   test-summary-test.sh SOURCE_DIR WORK_DIR FAILING_CHECKS
set -uo pipefail
source_dir=$1 work=$2 failing_checks=$3
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir/tests/tools/summary" -B "$work/build" -DFAILING_CHECKS="$failing_checks" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
(cd "$work" && "$source_dir/tools/run-tests.sh" build --test-dir build -j 5) >"$work/out" 2>&1
status=$?

failures=0
bad() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
# The summary: from its first ==== line to the end.
summary=$(sed -n '/^==== /,$p' "$work/out")
has() { # description extended-regex: a line of the summary
  grep -qE -- "$2" <<<"$summary" || bad "summary: $1 (no line matching: $2)"
}
lacks() {
  ! grep -qE -- "$2" <<<"$summary" || bad "summary: $1 (a line matches: $2)"
}
logged() { # test-log description extended-regex: a line of that test's log, as named
  local file
  file=$(grep -A 30 -E "^$1 \(" <<<"$summary" | sed -n 's/^  the rest: \([^ ]*\) .*/\1/p' | head -n 1)
  if [ -z "$file" ]; then
    bad "$1: the summary names no log file"
  elif [ ! -f "$work/$file" ]; then
    bad "$1: no log file at $file"
  elif ! grep -qE -- "$3" "$work/$file"; then
    bad "$1: its log $file lacks $2 (no line matching: $3)"
  fi
}

[ "$status" -ne 0 ] || bad "the run of failing tests exited 0"
[ -n "$summary" ] || bad "no summary"
has "the count" "^==== 7 of 8 tests failed; ctest's whole output: build/Testing/ctest-output.log$"
for test in gtest.FirstCheckFails gtest.ReadsPastItsBuffer gtest.NeverEnds script.FailLine boot.Verdict python.AssertEqual slow.Timeout; do
  [ "$(grep -cE "^$test \(" <<<"$summary")" -eq 1 ] || bad "summary: $test not named exactly once"
done
lacks "the passing test" "pass\.Quiet"
has "why the GoogleTest failed" "^gtest\.FirstCheckFails \(Failed\)$"
has "the check's place" "^    .*FailingChecks\.cpp:[0-9]+: Failure$"
has "the expected value" "^      Answer\(\)$"
has "the actual value" "^ +Which is: 41$"
has "the check's message" "^    the first check$"
lacks "the later check" "a later check"
logged gtest.FirstCheckFails "the later check" "a later check"
logged gtest.FirstCheckFails "the progress" "^progress line 199$"
has "the sanitizer's report" "^    ==[0-9]+==ERROR: AddressSanitizer: heap-buffer-overflow on address .*"
has "the sanitizer's first frame" "^    +#0 0x[0-9a-f]+ in .*FailingChecks\.cpp:[0-9]+"
has "the sanitizer's summary" "^    SUMMARY: AddressSanitizer: .*FailingChecks\.cpp:[0-9]+"
logged gtest.ReadsPastItsBuffer "the stack" "^ +#1 0x[0-9a-f]+ in "
has "why the looping test ended" "^gtest\.NeverEnds \(Failed: hung, stopped by the watchdog\)$"
has "the watchdog's line" "^    HANG Summary\.NeverEnds still running after 1 s .*: stopped; where it was, innermost first:$"
has "the loop's frame, function and line" "^      #0 .*Spin\(bool volatile\*\) at \S*FailingChecks\.cpp:[0-9]+:[0-9]+$"
has "the test's frame" "^      #1 .*Summary_NeverEnds_Test::TestBody\(\) at \S*FailingChecks\.cpp:[0-9]+"
lacks "frames outside the project's code" "^      #[0-9]+ testing::"
has "the first FAIL line" "^    FAIL checksum: expected 0x1234, got 0x1235$"
has "the FAIL line's detail" "^      \| the block read back$"
lacks "the PASS lines" "PASS step"
lacks "the second FAIL line" "FAIL length"
logged script.FailLine "the PASS lines" "^PASS step 299$"
logged script.FailLine "the second FAIL line" "^FAIL length: expected 16, got 15$"
has "a boot's verdict, naming every failed check" \
  "^    firmware dispatched: FAIL: 2 of 380 checks failed: csr.6/0 \(boot\), csr.6/0 \(after the switch\)$"
has "the boot's failed checks under it" "^      FAIL csr.6/0 \(after the switch\): flat 0x1DE84044; expected flat 0x1DE7C044$"
lacks "the log after them" "^    FAIL csr.6/0 \(boot\)"
has "the failing Python test" "^    FAIL: test_size \(__main__\.Sizes"
has "its assertion" "^    AssertionError: 9 != 10 : the packed size$"
has "the timeout" "^slow\.Timeout \(Timeout\)$"
has "what the timed-out test printed last" "^    waiting for the guest$"
has "that it timed out" "^    \(timed out; the last lines it printed:\)$"
lines=$(wc -l <<<"$summary")
[ "$lines" -le 40 ] || bad "the summary takes $lines lines; the output it sums up $(wc -l <"$work/out")"
[[ "$(tail -n 1 "$work/out")" =~ ^====\ FAIL ]] || bad "the last line does not say FAIL: $(tail -n 1 "$work/out")"

if [ "$failures" -ne 0 ]; then
  echo "---- what the run printed ($work/out), from the summary on:"
  echo "$summary"
  exit 1
fi
echo "PASS the summary of 7 failing tests out of 8 ($lines lines, from $(wc -l <"$work/out") printed)"
