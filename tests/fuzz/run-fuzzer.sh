#!/usr/bin/env bash
# One time-limited fuzz run: the committed seeds are read, new inputs go to a working
# corpus and crashing inputs to an artifacts directory, both under WORK_DIR.
#   run-fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS [extra libFuzzer options]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
