#!/usr/bin/env bash
# Fetches Debian's source package of the reference firmware (the source of the
# installed ovmf package's version) under the build tree and builds its BaseTools, once
# per version. Prints the source folder on standard output.
#   tools/reference-build/prepare.sh BUILD_DIR
# The system's apt lists stay as they are: the source index lives in a private apt
# configuration under BUILD_DIR/reference-build/apt, made from the system's own deb lines.
set -euo pipefail
build_dir=$(realpath -m "${1:?usage: prepare.sh BUILD_DIR}")
root="$build_dir/reference-build"
apt_dir="$root/apt"

step() { echo "reference-build: $*" >&2; }
fail() { echo "reference-build: FAIL: $*" >&2; exit 1; }
# Runs a command quietly; on failure shows the command and its output.
quiet() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    echo "reference-build: FAIL: $*" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# The source package and version are the ones Debian's ovmf package was built from, so
# the tools and headers match the firmware the other tests boot.
package=$(dpkg-query -W -f='${source:Package}' ovmf 2>/dev/null || true)
version=$(dpkg-query -W -f='${source:Version}' ovmf 2>/dev/null || true)
[ -n "$version" ] || fail "the ovmf package is not installed (tools/ensure-deps.sh test installs it)"
upstream=${version#*:}
upstream=${upstream%%-*}
src="$root/source-$version"

# Tests that need the source call this script each; one of them fetches and builds, the
# others wait for it.
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9

private_apt() {
  apt-get -o Dir::Etc::sourcelist="$apt_dir/sources.list" \
    -o Dir::Etc::sourceparts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    -o Debug::NoLocking=1 "$@"
}

# deb-src lines for every suite the system's own deb lines name (one-line and deb822).
write_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
}

if [ ! -f "$src/.fetched" ]; then
  step "fetching the reference firmware's source package $version"
  rm -rf "$src" "$root/fetch"
  write_sources
  quiet private_apt update
  mkdir -p "$root/fetch"
  (cd "$root/fetch" && quiet private_apt source --only-source "$package=$version")
  unpacked=$(find "$root/fetch" -maxdepth 1 -mindepth 1 -type d | head -n 1)
  [ -n "$unpacked" ] || fail "apt-get source unpacked no folder under $root/fetch"
  mv "$unpacked" "$src"
  rm -rf "$root/fetch"
  touch "$src/.fetched"
fi

# The C tools only: the Python tools run from their sources through the wrappers in
# BaseTools/BinWrappers/PosixLike (with PYTHON_COMMAND naming the interpreter), and the
# BaseTools self-tests that "make -C BaseTools" adds call a "python" that a bare Debian
# machine does not have.
if [ ! -f "$src/.basetools" ]; then
  step "building BaseTools of the reference firmware $upstream"
  quiet make -C "$src/BaseTools/Source/C" -j "$(nproc)"
  touch "$src/.basetools"
fi
echo "$src"
