#!/usr/bin/env bash
# Shows that a change leaves the engine's and the driver's behaviour as they were: builds a base
# a scratch worktree, with this tree's dump programs copied in) and the working tree, and
# compares byte for byte what each writes:
#   answers: engine-answers, every record of its sweep before and after the address switch
#            with every step the model saw (tests/engine-dump/EngineAnswers.cpp);
#   logs:    the processor model's log of every host test the base has (PRDXE_ACCESS_LOG,
#            tests/host/AccessLogListener.cpp); tests the change adds are left out;
#   calls, calls-debug: driver-calls and driver-calls-debug, the firmware calls of the
#            release and the debug driver on every board variant, loaded, through
#            ExitBootServices and SetVirtualAddressMap, and again with each fallible call
#            failing in turn, both ways (tests/engine-dump/DriverCalls.cpp).
#   tests/engine-dump/compare.sh BASE-REVISION [JOBS]     (KEEP=1: the scratch folder stays)
# Exits 0 when every file is identical, 1 when one differs (its first difference shown, the
# whole diff in the scratch folder with KEEP=1), 2 when a side does not build. A base the
# dump programs of this tree do not build with (they name a variable, function or event
# the change adds) dumps with its own.
set -euo pipefail
base="${1:?usage: tests/engine-dump/compare.sh BASE-REVISION [JOBS]}"
jobs="${2:-6}"
here=$(git rev-parse --show-toplevel)
work=$(mktemp -d)
cleanup() {
  git -C "$here" worktree remove --force "$work/base" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && { echo "kept $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT

git -C "$here" worktree add --quiet --detach "$work/base" "$base"
cp -r "$here/tests/engine-dump" "$work/base/tests/"
cp "$here/tests/host/AccessLogListener.cpp" "$here/tests/host/FailureStatuses.h" "$work/base/tests/host/"
grep -q 'add_subdirectory(tests/engine-dump)' "$work/base/CMakeLists.txt" ||
  sed -i 's|^  add_subdirectory(tests/tools)$|&\n  add_subdirectory(tests/engine-dump)|' \
    "$work/base/CMakeLists.txt"
ln -s "$here" "$work/new"

build() { # side
  cmake -S "$work/$1" -B "$work/$1-build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DPRDXE_SANITIZE=ON >/dev/null &&
    cmake --build "$work/$1-build" -j "$jobs" \
      --target engine-answers driver-calls driver-calls-debug host_tests >"$work/$1-build.log" 2>&1
}
for side in base new; do
  echo "== $side: building"
  if build "$side"; then
    continue
  fi
  # A change that adds a driver variable, function or event gives the dump programs names
  # the base does not have: the base then dumps with its own, when it has them.
  if [ "$side" = base ] && git -C "$here" cat-file -e "$base:tests/engine-dump/DriverCalls.cpp" 2>/dev/null; then
    echo "   the base does not build with this tree's dump programs:"
    grep -m 3 'error:' "$work/base-build.log" | sed 's/^/     /'
    echo "   so it dumps with its own (tests/engine-dump of $base)"
    rm -rf "$work/base/tests/engine-dump"
    git -C "$here" archive "$base" tests/engine-dump | tar -x -C "$work/base"
    build base && continue
  fi
  echo "FAIL building the $side side; the end of its build output:"
  tail -n 20 "$work/$side-build.log"
  exit 2
done
# The host tests of the base, by full name.
filter=$("$work/base-build/host_tests" --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  / { printf "%s%s%s", sep, suite, $1; sep = ":" }')
for side in base new; do
  # Without address randomisation, so that any host address in a log is the same twice.
  setarch -R "$work/$side-build/tests/engine-dump/engine-answers" "$work/$side.answers"
  for calls in calls calls-debug; do
    runs=$(setarch -R "$work/$side-build/tests/engine-dump/driver-$calls" "$work/$side.$calls")
    echo "$side: $runs"
  done
  # In one process, not one per test as ctest runs them: a test that needs a process of
  # its own may fail here, which does not matter to the logs compared.
  PRDXE_ACCESS_LOG="$work/$side.logs" setarch -R "$work/$side-build/host_tests" \
    --gtest_filter="$filter" >/dev/null || true
done

status=0
for kind in answers logs calls calls-debug; do
  lines=$(wc -l <"$work/new.$kind")
  digest=$(sha256sum <"$work/new.$kind" | cut -c1-16)
  if cmp -s "$work/base.$kind" "$work/new.$kind"; then
    echo "$kind: identical ($lines lines, sha256 $digest...)"
  else
    echo "$kind: DIFFER"
    diff "$work/base.$kind" "$work/new.$kind" >"$work/$kind.diff" || true
    echo "  $(grep -c '^<' "$work/$kind.diff") lines of the base's, $(grep -c '^>' "$work/$kind.diff") of this tree's differ; the first:"
    head -n 40 "$work/$kind.diff"
    status=1
  fi
done
exit $status
