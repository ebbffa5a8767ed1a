# shellcheck shell=bash
# shellcheck disable=SC2034  # fail is read by the scripts that source this file
# Sourced by the header checks: a scratch folder $out removed on exit, and check NAME
# COMMAND... that prints PASS or FAIL with the command's output, setting fail=1 on FAIL.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
fail=0
check() { # name command...
  local name="$1"
  shift
  if "$@" >"$out/log" 2>&1; then
    echo "PASS $name"
  else
    echo "FAIL $name"
    sed 's/^/    /' "$out/log"
    fail=1
  fi
}
