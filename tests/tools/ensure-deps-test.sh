#!/usr/bin/env bash
# tools/ensure-deps.sh on machines it cannot be tried on here: a fresh one (nothing
# installed, no package lists until apt-get update), as root and not, and one with a
# compiler already installed. apt-get, apt-cache, dpkg-query, id and the compiler are
# stand-ins that log what they were asked; the clang package is made to bring clang-19.
#   ensure-deps-test.sh SOURCE_DIR
set -euo pipefail
script="$1/tools/ensure-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
for tool in bash sed head grep cat touch; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
exit 1
STUB
cat >"$bin/apt-get" <<STUB
#!/bin/bash
echo "apt-get \$*" >>"$work/log"
[ "\$1" = update ] && touch "$work/lists"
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
chmod +x "$bin"/*

failures=0
run() { # name uid lists|none, then patterns (extended regular expressions) that must
  # each match a whole line of what the stand-ins logged and the script printed
  local name=$1 uid=$2 lists=$3
  shift 3
  rm -f "$work/log" "$work/lists"
  echo "$uid" >"$work/uid"
  [ "$lists" = lists ] && touch "$work/lists"
  PATH="$bin" bash "$script" test >"$work/out" 2>&1 || true
  cat "$work/out" >>"$work/log" 2>/dev/null
  local before=$failures
  for expected in "$@"; do
    if ! grep -qxE -- "$expected" "$work/log"; then
      echo "FAIL $name: no line: $expected"
      sed 's/^/  | /' "$work/log"
      failures=$((failures + 1))
    fi
  done
  [ "$failures" -eq "$before" ] && echo "ok   $name"
  return 0
}

# Other packages may join the lists; what is checked is the call, its flags, the first
# package and the sanitizer runtime.
install="apt-get install -y --no-install-recommends"
packages="clang( [a-z0-9.+-]+)* qemu-system-x86( [a-z0-9.+-]+)*"
run "root, fresh machine, no package lists yet" 0 none \
  "apt-get update -qq" "$install -qq $packages libclang-rt-19-dev( [a-z0-9.+-]+)*"
calls=$(grep -c '^apt-get install' "$work/log" || true)
[ "$calls" -eq 1 ] || {
  echo "FAIL: $calls apt-get install calls for a fresh install, not one"
  failures=$((failures + 1))
}
run "not root, package lists present" 1000 lists \
  "Run as root:  sudo sh -c 'apt-get update && $install $packages libclang-rt-19-dev( [a-z0-9.+-]+)*'"
run "not root, no package lists" 1000 none "Run as root:  sudo $script test"

# A compiler already installed decides the runtime, whatever the lists offer.
cat >"$bin/clang++" <<'STUB'
#!/bin/bash
[ "$1" = -dumpversion ] && echo 16.0.6
STUB
chmod +x "$bin/clang++"
run "root, clang 16 installed" 0 lists "$install -qq $packages libclang-rt-16-dev( [a-z0-9.+-]+)*"

[ "$failures" -eq 0 ] && echo "ALL PASS"
exit "$failures"
