#!/usr/bin/env bash
# `make help` lists every target of the Makefile but the default `all`, one line each
# with its description, and nothing that is not a target.
#   make-help-test.sh SOURCE_DIR
set -uo pipefail
makefile="$1/Makefile"
help=$(make -s -f "$makefile" help) || { echo "FAIL make help exited $?"; exit 1; }
# The targets: the .PHONY list, each of which must be a rule.
mapfile -t targets < <(sed -n 's/^\.PHONY: *//p' "$makefile" | tr ' ' '\n' | grep -v '^all$' | grep .)
failures=0
for target in "${targets[@]}"; do
  grep -q "^$target:" "$makefile" || { echo "FAIL .PHONY names $target, which has no rule"; failures=$((failures + 1)); }
  [ "$(grep -cE "^  make $target +[^ ]" <<<"$help")" -eq 1 ] ||
    { echo "FAIL make help has no line (or more than one) for $target"; failures=$((failures + 1)); }
done
while read -r _ listed _; do
  printf '%s\n' "${targets[@]}" | grep -qx -- "$listed" ||
    { echo "FAIL make help lists $listed, which is no target"; failures=$((failures + 1)); }
done <<<"$help"
[ "$(wc -l <<<"$help")" -eq "${#targets[@]}" ] ||
  { echo "FAIL make help prints $(wc -l <<<"$help") lines for ${#targets[@]} targets"; failures=$((failures + 1)); }
if [ "$failures" -ne 0 ]; then
  echo "---- make help printed:"
  echo "$help"
  exit 1
fi
echo "PASS make help: ${#targets[@]} targets, one line each"
