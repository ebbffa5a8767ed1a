#!/usr/bin/env bash
# The package says which build it is: BUILD_INFO names the version and the commit, and
# the FFS file's VERSION section carries the same version string. First the tree's own
# package; then a scratch repository made of the tree's files, built (image and package
# only), where a new commit must show in the next build without an explicit configure,
# a tracked file changed must mark the commit dirty, a configure alone must leave the
# package folder as it was, and a copy outside git names no commit.
#   check-build-info.sh SOURCE_DIR PACKAGE_DIR WORK_DIR [CXX_COMPILER]
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
package=${2:?package dir}
work=$(realpath -m "${3:?work dir}")
cxx=${4:-clang++}
fail=0
check() { # name condition-result [detail]
  if [ "$2" = 0 ]; then echo "PASS $1"; else echo "FAIL $1${3:+: $3}"; fail=1; fi
}
field() { sed -n "s/^$1=//p" "$2/BUILD_INFO"; }
# The text of the VERSION section (type 0x14: a UINT16 build number, then UCS-2).
ffs_version() {
  python3 - "$1/PlatformRuntimeDxe.ffs" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
offset = 24
while offset + 4 <= len(data):
    size = int.from_bytes(data[offset:offset + 3], "little")
    if size < 4:
        break
    if data[offset + 3] == 0x14:
        print(data[offset + 6:offset + size].decode("utf-16-le").rstrip("\0"))
    offset = (offset + size + 3) & ~3
PY
}
# The version string a package of this version and commit carries.
expected_string() { # version commit
  local short=${2:0:12}
  [[ "$2" == *-dirty ]] && short+="-dirty"
  echo "$1 ($short)"
}

version=$(sed -n 's/^project(PlatformRuntimeDxe VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ]; check "the project's version in CMakeLists.txt ($version)" $?

# ---- The tree's own package ----------------------------------------------------------------
[ -f "$package/BUILD_INFO" ]; check "BUILD_INFO in $package" $?
[ "$(field version "$package")" = "$version" ]; check "BUILD_INFO version $version" $? \
  "$(field version "$package")"
commit=$(field commit "$package")
head=$(git -C "$src" rev-parse --verify HEAD 2>/dev/null || echo unknown)
[ "${commit%-dirty}" = "$head" ]; check "BUILD_INFO commit is the tree's HEAD ($head)" $? "$commit"
[ "$(ffs_version "$package")" = "$(expected_string "$version" "$commit")" ] &&
  [ "$(field version-string "$package")" = "$(ffs_version "$package")" ]
check "the FFS VERSION section says $(expected_string "$version" "$commit")" $? \
  "$(ffs_version "$package")"

# ---- A scratch repository of the tree's files ------------------------------------------------
rm -rf "$work"
repo="$work/repo"
mkdir -p "$repo"
(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$repo" 2>/dev/null)
git_() { git -C "$repo" -c user.name="build-info test" -c user.email="build-info@localhost" \
  -c commit.gpgsign=false "$@"; }
git_ init -q && git_ add -A && git_ commit -q -m "scratch" ||
  { echo "FAIL scratch repository"; exit 1; }
jobs=$(($(nproc) > 8 ? 4 : 2))
configure() { # dir source
  cmake -S "$2" -B "$1" -DPRDXE_HOST=OFF -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1
}
build() { # dir
  cmake --build "$1" --target package -j "$jobs" >"$work/build.log" 2>&1
}
if ! configure "$work/build" "$repo" || ! build "$work/build"; then
  echo "FAIL scratch build"
  tail -n 30 "$work/configure.log" "$work/build.log"
  exit 1
fi
out="$work/build/package"
first=$(git_ rev-parse HEAD)
[ "$(field commit "$out")" = "$first" ]; check "a clean checkout names its commit" $? \
  "$(field commit "$out")"
[ "$(ffs_version "$out")" = "$version (${first:0:12})" ]
check "its VERSION section says $version (${first:0:12})" $? "$(ffs_version "$out")"

# A new commit, then only a build: the package names the new commit.
git_ commit -q --allow-empty -m "next"
second=$(git_ rev-parse HEAD)
build "$work/build" || { echo "FAIL rebuild after a commit"; tail -n 30 "$work/build.log"; exit 1; }
[ "$(field commit "$out")" = "$second" ]; check "a build after a new commit names it" $? \
  "$(field commit "$out"), HEAD $second"
[ "$(ffs_version "$out")" = "$version (${second:0:12})" ]
check "and its VERSION section follows" $? "$(ffs_version "$out")"

# A tracked file changed: the commit is marked dirty.
echo "# changed" >>"$repo/README.md"
configure "$work/build" "$repo" && build "$work/build"
[ "$(field commit "$out")" = "$second-dirty" ]; check "changed tracked files mark the commit dirty" $? \
  "$(field commit "$out")"

# Another dependency set configured, and the build not run (refused or stopped): nothing
# in the package folder names the new set yet; the build then names it in BUILD_INFO and
# in the dependency expression alike, with true digests.
sums_hold() { (cd "$out" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); }
set_before=$(field depex "$out")
cmake -S "$repo" -B "$work/build" -DPRDXE_DEPEX="PCD_PROTOCOL" >"$work/configure.log" 2>&1 ||
  { echo "FAIL configure with another dependency set"; tail -n 30 "$work/configure.log"; exit 1; }
[ "$(field depex "$out")" = "$set_before" ]
check "a configure alone leaves BUILD_INFO naming the set of the last build ($set_before)" $? \
  "$(field depex "$out")"
build "$work/build" || { echo "FAIL build with another dependency set"; tail -n 30 "$work/build.log"; exit 1; }
[ "$(field depex "$out")" = PCD_PROTOCOL ] &&
  [ "$(python3 "$repo/tools/package/depex.py" --include "$repo/include" --decode \
    "$out/PlatformRuntimeDxe.depex")" = "PUSH PCD_PROTOCOL END" ] && sums_hold
check "the build after it names the new set in BUILD_INFO and the dependency, digests true" $? \
  "$(field depex "$out")"

# Outside git: no commit, and the build still works.
mkdir -p "$work/plain"
(cd "$repo" && git ls-files -z | xargs -0 cp --parents -t "$work/plain")
if configure "$work/plain-build" "$work/plain" && build "$work/plain-build"; then
  [ "$(field commit "$work/plain-build/package")" = unknown ]
  check "a tree outside git names the commit unknown" $? "$(field commit "$work/plain-build/package")"
else
  check "a tree outside git builds" 1 "$(tail -n 5 "$work/build.log")"
fi

[ "$fail" -eq 0 ] && rm -rf "$work"
exit $fail
