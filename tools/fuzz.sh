#!/usr/bin/env bash
# Runs every fuzzer of a build for the same time, as the build's fuzz.* tests run them
# (same seeds, same working corpus), at most JOBS at once, and prints each one's number
# of executions; a crash names its input and the log. Exits 1 when a fuzzer failed.
#   tools/fuzz.sh BUILD_DIR SECONDS [JOBS]
# Logs: BUILD_DIR/fuzz-logs/<test>.log
set -uo pipefail
build="${1:?usage: tools/fuzz.sh BUILD_DIR SECONDS [JOBS]}"
seconds="${2:?usage: tools/fuzz.sh BUILD_DIR SECONDS [JOBS]}"
jobs="${3:-4}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a positive number, not '$seconds'"; exit 2; }
logs="$build/fuzz-logs"
mkdir -p "$logs"

# The fuzz.* tests' commands: run-fuzzer.sh FUZZER SEEDS WORK SECONDS [options], one per
# line, tab-separated, with the test's name first.
list=$(ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command", [])
    if test["name"].startswith("fuzz.") and len(command) >= 6 and command[1].endswith("run-fuzzer.sh"):
        print("\t".join([test["name"]] + command[1:5] + command[6:]))
') || { echo "fuzz: cannot read the tests of $build (ctest --show-only)"; exit 2; }
[ -n "$list" ] || { echo "fuzz: no fuzz.* tests in $build (are the fuzzers built? they need clang)"; exit 2; }

echo "fuzz: $(wc -l <<<"$list") fuzzers, ${seconds}s each, up to $jobs at once; logs in $logs"
names=()
while IFS=$'\t' read -r name runner fuzzer seeds work options; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  # shellcheck disable=SC2086 # the options are separate words
  bash "$runner" "$fuzzer" "$seeds" "$work" "$seconds" $options >"$logs/$name.log" 2>&1 &
  names+=("$name")
  echo "$!" >"$logs/$name.pid"
done <<<"$list"

failed=0
for name in "${names[@]}"; do
  pid=$(cat "$logs/$name.pid")
  rm -f "$logs/$name.pid"
  wait "$pid"
  status=$?
  log="$logs/$name.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "$name: ${executions:-?} executions in ${seconds}s, ${added:-0} new inputs"
    continue
  fi
  failed=1
  crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | head -n 1)
  echo "$name: FAILED (exit $status) after ${executions:-?} executions; log: $log"
  grep -m 1 -E '^==[0-9]+== ?ERROR|runtime error:|^SUMMARY: ' "$log" | sed 's/^/    /'
  [ -z "$crash" ] || echo "    input: $crash"
done
exit "$failed"
