#!/usr/bin/env bash
# tools/ensure-deps.sh on machines it cannot be tried on here: a fresh one (nothing
# installed, no package lists until apt-get update), as root and not, with and without
# sudo, one with a compiler already installed, and apt-get failing. apt-get, apt-cache,
# dpkg-query, id, sudo and the compiler are stand-ins that log what they were asked; the
# clang package is made to bring clang-19, and apt-get prints dpkg's progress as the real
# one does. Everything the test writes stays in its temporary folder.
#   ensure-deps-test.sh SOURCE_DIR
set -euo pipefail
script="$1/tools/ensure-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"

cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
exit 1
STUB
# apt-get fails with the message of a missing package when $work/fail-<subcommand> exists.
cat >"$bin/apt-get" <<STUB
#!/bin/bash
echo "apt-get \$*" >>"$work/log"
if [ -e "$work/fail-\$1" ]; then
  echo "E: Unable to locate package nosuch-package"
  exit 100
fi
[ "\$1" = update ] && touch "$work/lists"
if [ "\$1" = install ]; then
  echo "Selecting previously unselected package clang."
  echo "(Reading database ... 40000 files and directories currently installed.)"
  echo "Unpacking clang (1:19.0-1) ..."
  echo "Setting up clang (1:19.0-1) ..." >&2
fi
exit 0
STUB
cat >"$bin/apt-cache" <<STUB
#!/bin/bash
[ -e "$work/lists" ] && printf 'clang\n  Depends: clang-19\n  Breaks: <clang-3.2>\n'
exit 0
STUB
cat >"$bin/id" <<STUB
#!/bin/bash
cat "$work/uid"
STUB
cat >"$work/sudo" <<'STUB'
#!/bin/bash
exit 0
STUB
cat >"$work/clang++" <<'STUB'
#!/bin/bash
[ "$1" = -dumpversion ] && echo 16.0.6
STUB
# Only the stand-ins are made executable; the real tools are linked in afterwards, so no
# mode change can reach them through a link.
chmod +x "$bin"/* "$work/sudo" "$work/clang++"
for tool in bash sed head grep cat touch; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done

failures=0
case_failed=0
name=""
bad() {
  echo "FAIL $name: $1"
  failures=$((failures + 1))
  case_failed=1
}
show() {
  echo "  script printed:"
  sed 's/^/  | /' "$work/out"
  echo "  stand-ins were called:"
  sed 's/^/  | /' "$work/log" 2>/dev/null || true
}
run() { # name uid lists|none failing-subcommand|none: runs the script for "test"
  finish
  name=$1
  local uid=$2 lists=$3 failing=$4
  case_failed=0
  rm -f "$work/log" "$work/lists" "$work"/fail-*
  touch "$work/log"
  echo "$uid" >"$work/uid"
  [ "$lists" = lists ] && touch "$work/lists"
  [ "$failing" = none ] || touch "$work/fail-$failing"
  status=0
  PATH="$bin" bash "$script" test >"$work/out" 2>&1 || status=$?
}
finish() { # the verdict of the case run last
  [ -n "$name" ] || return 0
  if [ "$case_failed" -eq 0 ]; then echo "ok   $name"; else show; fi
  name=""
}
# The script's whole output, line by line, each line matching its pattern (extended
# regular expressions, whole line).
output_is() {
  local lines expected index=0
  mapfile -t lines <"$work/out"
  [ "${#lines[@]}" -eq "$#" ] || bad "printed ${#lines[@]} lines, expected $#"
  for expected in "$@"; do
    [[ "${lines[index]:-}" =~ ^($expected)$ ]] || bad "line $((index + 1)): expected: $expected"
    index=$((index + 1))
  done
}
called() { # each pattern matches a whole line of the stand-ins' call log
  local expected
  for expected in "$@"; do
    grep -qxE -- "$expected" "$work/log" || bad "no call: $expected"
  done
}
calls_are() { # the number of apt-get calls
  local count
  count=$(grep -c '^apt-get ' "$work/log" || true)
  [ "$count" -eq "$1" ] || bad "$count apt-get calls, expected $1"
}
status_is() {
  [ "$status" -eq "$1" ] || bad "exit status $status, expected $1"
}

# Other packages may join the lists; what is checked is the call, its flags, the first
# package and the sanitizer runtime.
install="apt-get install -y --no-install-recommends"
packages="clang( [a-z0-9.+-]+)* qemu-system-x86( [a-z0-9.+-]+)*"
with_runtime="$packages libclang-rt-19-dev( [a-z0-9.+-]+)*"

run "root, fresh machine, no package lists yet: one line a step, no dpkg progress" 0 none none
status_is 0
output_is "ensure-deps: updating the package lists" "ensure-deps: installing $with_runtime"
called "apt-get update -qq" "$install -qq $with_runtime"
calls_are 2

run "root, the install fails: its command and its output" 0 lists install
status_is 1
output_is "ensure-deps: updating the package lists" "ensure-deps: installing $with_runtime" \
  "ensure-deps: FAILED \(exit 100\): $install -qq $with_runtime" \
  "  \| E: Unable to locate package nosuch-package"

run "root, the update fails: nothing installed" 0 none update
status_is 1
output_is "ensure-deps: updating the package lists" \
  "ensure-deps: FAILED \(exit 100\): apt-get update -qq" \
  "  \| E: Unable to locate package nosuch-package"
calls_are 1

run "not root, no sudo, package lists present" 1000 lists none
status_is 1
output_is "Missing packages: $with_runtime" \
  "Run as root:  su root -c 'apt-get update && $install $with_runtime'"
calls_are 0

run "not root, no package lists" 1000 none none
status_is 1
output_is "Missing packages: $packages and the sanitizer runtime of the clang apt installs" \
  "Run as root:  su root -c '$script test'"

ln -s "$work/sudo" "$bin/sudo"
run "not root, sudo installed" 1000 lists none
status_is 1
output_is "Missing packages: $with_runtime" \
  "Run as root:  sudo sh -c 'apt-get update && $install $with_runtime'"
run "not root, sudo installed, no package lists" 1000 none none
status_is 1
output_is "Missing packages: .*" "Run as root:  sudo sh -c '$script test'"

# A compiler already installed decides the runtime, whatever the lists offer.
ln -s "$work/clang++" "$bin/clang++"
run "root, clang 16 installed" 0 lists none
status_is 0
called "$install -qq $packages libclang-rt-16-dev( [a-z0-9.+-]+)*"
finish

[ "$failures" -eq 0 ] && echo "ALL PASS"
exit "$failures"
