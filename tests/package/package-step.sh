#!/usr/bin/env bash
# The package step's promises, on stand-ins so that nothing is compiled and nothing of the
# tree's own build folder is touched:
#  - cmake/Package.cmake's rules, in a scratch project that has them build the package
#    around stand-in images (files the test writes, copied in as the image targets would
#    make them): SHA256SUMS lists every file but itself and is never written in place, nor
#    is a stale temporary of its name; BUILD_INFO is replaced only together with the
#    removal of SHA256SUMS and only once the FFS file of its dependency set is built; a
#    refused dependency set after a good build leaves neither the digests nor the FFS file
#    of the set before; each of several sets is named alike in BUILD_INFO and the
#    dependency expression, its digests true;
#  - the Makefile's targets that configure and build the package, in a scratch folder
#    with a copy of the Makefile and stand-ins for cmake and the scripts it calls: the
#    digests are gone before the configure and before the build, and a run stopped in
#    either leaves the folder without them.
#   package-step.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
work=$(realpath -m "${2:?work dir}")
fail=0
check() { # name condition-result [detail]
  if [ "$2" = 0 ]; then echo "PASS $1"; else echo "FAIL $1${3:+: $3}"; fail=1; fi
}
rm -rf "$work"
mkdir -p "$work"

# ---- The package rules ----------------------------------------------------------------------
proj="$work/project"
mkdir -p "$proj/stand-in"
for item in cmake tools include modules PlatformRuntimeDxePkg.dec; do
  ln -s "$src/$item" "$proj/$item"
done
# What cmake/Package.cmake takes from the top-level CMakeLists.txt: the project's version,
# the two images and the targets that make them.
cat >"$proj/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(PlatformRuntimeDxe VERSION 1.0 LANGUAGES NONE)
foreach(name PlatformRuntimeDxe PlatformRuntimeDxeDebug)
  set(image "${CMAKE_BINARY_DIR}/image/${name}.efi")
  add_custom_command(OUTPUT "${image}"
                     COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/stand-in/${name}.efi" "${image}"
                     DEPENDS "${CMAKE_SOURCE_DIR}/stand-in/${name}.efi" VERBATIM)
  list(APPEND images "${image}")
endforeach()
list(GET images 0 PRDXE_IMAGE)
list(GET images 1 PRDXE_DEBUG_IMAGE)
add_custom_target(image DEPENDS "${PRDXE_IMAGE}")
add_custom_target(image-debug DEPENDS "${PRDXE_DEBUG_IMAGE}")
include(cmake/Package.cmake)
CMAKE
stand_in() { # name size: a stand-in image, enough of a PE32+ image for ffs.py
  python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import test_tools
open(sys.argv[2], "wb").write(test_tools.fake_pe(0x1000, int(sys.argv[3], 0)))' \
    "$src/tests/package" "$proj/stand-in/$1.efi" "$2"
}
stand_in PlatformRuntimeDxe 0x2000
stand_in PlatformRuntimeDxeDebug 0x2400

b="$work/build"
out="$b/package"
configure() { # [cmake options]: the output goes to configure.log
  cmake -S "$proj" -B "$b" -G Ninja "$@" >"$work/configure.log" 2>&1
}
build() { # [ninja target]: keeps going past a failed step, so that every step that does
  # not depend on it runs; the output goes to build.log
  cmake --build "$b" --target "${1:-package}" -- -k 0 >"$work/build.log" 2>&1
}
field() { sed -n "s/^$1=//p" "$out/BUILD_INFO"; }
sums_hold() { (cd "$out" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); }
decoded() { python3 "$src/tools/package/depex.py" --include "$src/include" --decode "$out/PlatformRuntimeDxe.depex"; }
ffs_version() { python3 "$src/tools/package/fv.py" list "$out/PlatformRuntimeDxe.ffs" >/dev/null &&
  python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import ffs
e = ffs.FfsFile(open(sys.argv[2], "rb").read())
print(next(ffs.ucs2_text(b[2:], "") for _, t, _, b in e.sections() if t == ffs.SECTION_VERSION))' \
  "$src/tools/package" "$out/PlatformRuntimeDxe.ffs"; }
stop() { echo "FAIL $1"; tail -n 30 "$work/configure.log" "$work/build.log"; exit 1; }

configure -DPRDXE_DEPEX= || stop "configure the scratch project"
build || stop "build the package"
default_set=$(field depex)
[ -n "$default_set" ] && [ "$(decoded)" != "TRUE END" ] && sums_hold
check "a good build: BUILD_INFO names the default set ($default_set), digests true" $?

# Every file but SHA256SUMS itself, each once, sorted, with its digest.
listed=$(awk '{ print $2 }' "$out/SHA256SUMS")
present=$(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" = "$present" ]; check "SHA256SUMS lists every file of the package but itself" $? \
  "listed: $(echo $listed)"

# The digests' rule, run again over a folder where SHA256SUMS and a stale SHA256SUMS.tmp
# are links to other files: both are replaced, neither is written through.
echo "digests of another package" >"$work/old-sums" && ln -f "$work/old-sums" "$out/SHA256SUMS"
echo "another file" >"$work/stale" && ln -f "$work/stale" "$out/SHA256SUMS.tmp"
cmake -DDIR="$out" -P "$src/cmake/Sha256Sums.cmake" >"$work/sums.log" 2>&1
[ "$(cat "$work/old-sums")" = "digests of another package" ] &&
  [ "$(cat "$work/stale")" = "another file" ] && sums_hold && [ ! -e "$out/SHA256SUMS.tmp" ] &&
  ! grep -q 'SHA256SUMS' "$out/SHA256SUMS"
check "SHA256SUMS and a stale SHA256SUMS.tmp are replaced, not written through" $? \
  "$(cat "$work/old-sums" "$work/stale" "$work/sums.log" 2>&1 | head -n 5)"

# A new version: BUILD_INFO built alone, as a build stopped right after it would leave it.
sed -i 's/VERSION 1.0 /VERSION 1.1 /' "$proj/CMakeLists.txt"
configure || stop "configure version 1.1"
build package/BUILD_INFO || stop "build BUILD_INFO alone"
[ "$(field version)" = 1.1 ] && [ ! -e "$out/SHA256SUMS" ] &&
  [ "$(ffs_version)" = "$(field version-string)" ]
check "BUILD_INFO of a new version enters with its FFS file and without the digests" $? \
  "version $(field version), FFS $(ffs_version), $(ls "$out" | paste -sd' ')"
build || stop "build version 1.1"
sums_hold; check "the build after it seals the package again" $?

# Another set whose FFS file cannot be built (its image is refused): BUILD_INFO keeps
# naming the set of the last good build, and no digests are left.
cp "$proj/stand-in/PlatformRuntimeDxe.efi" "$work/good.efi"
echo "not an image" >"$proj/stand-in/PlatformRuntimeDxe.efi"
configure -DPRDXE_DEPEX="PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL" || stop "configure a new set"
if build; then
  check "a refused image fails the build" 1
else
  [ "$(field depex)" = "$default_set" ] && [ ! -e "$out/SHA256SUMS" ] &&
    [ ! -e "$out/PlatformRuntimeDxe.ffs" ] && grep -q "not a PE image" "$work/build.log"
  check "BUILD_INFO waits for the FFS file of its set: the set before stays named, no digests" $? \
    "depex=$(field depex), $(ls "$out" | paste -sd' ')"
fi
cp "$work/good.efi" "$proj/stand-in/PlatformRuntimeDxe.efi"
build || stop "build the new set"
[ "$(field depex)" = "PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL" ] &&
  [ "$(decoded)" = "PUSH PCD_PROTOCOL PUSH PLATFORM_BACKEND_PROTOCOL AND END" ] && sums_hold
check "the set built: named in BUILD_INFO and the dependency expression alike, digests true" $?

# A refused set after that good build: nothing of the set before passes for it.
configure -DPRDXE_DEPEX="PCD_PROTOCOL NO_SUCH_PROTOCOL" || stop "configure a refused set"
if build; then
  check "a refused set fails the build" 1
else
  grep -q "NO_SUCH_PROTOCOL (no NO_SUCH_PROTOCOL_GUID macro)" "$work/build.log" &&
    [ ! -e "$out/SHA256SUMS" ] && [ ! -e "$out/PlatformRuntimeDxe.ffs" ] &&
    [ ! -e "$out/PlatformRuntimeDxe.depex" ] && [ "$(field depex)" != "PCD_PROTOCOL NO_SUCH_PROTOCOL" ]
  check "a refused set leaves neither the digests nor the FFS file of the set before" $? \
    "$(ls "$out" | paste -sd' ')"
fi
configure -DPRDXE_DEPEX="PLATFORM_BACKEND_PROTOCOL ADDRESS_MAP_PROTOCOL" || stop "configure a third set"
build || stop "build the third set"
[ "$(field depex)" = "PLATFORM_BACKEND_PROTOCOL ADDRESS_MAP_PROTOCOL" ] &&
  [ "$(decoded)" = "PUSH PLATFORM_BACKEND_PROTOCOL PUSH ADDRESS_MAP_PROTOCOL AND END" ] && sums_hold
check "then another set builds whole" $?

# ---- The Makefile's targets ------------------------------------------------------------------
mk="$work/make"
bin="$work/bin"
mkdir -p "$mk/tools" "$mk/tests/firmware" "$bin"
cp "$src/Makefile" "$mk/Makefile"
for script in tools/ensure-deps.sh tools/run-tests.sh tests/firmware/run-report.sh; do
  printf '#!/bin/bash\nexit 0\n' >"$mk/$script"
  chmod +x "$mk/$script"
done
# cmake: notes each call and whether the digests were there when it came; the build
# writes them again, as the package's last step does. STOP_IN=configure|build makes
# that call fail, as a stopped or failed one does.
cat >"$bin/cmake" <<STUB
#!/bin/bash
kind=configure
[ "\$1" = --build ] && kind=build
there=absent
[ -e build/package/SHA256SUMS ] && there=present
echo "\$kind \$there" >>"$work/cmake-calls"
[ "\${STOP_IN:-}" = "\$kind" ] && exit 1
if [ "\$kind" = build ]; then mkdir -p build/package && echo "sums" >build/package/SHA256SUMS; fi
exit 0
STUB
chmod +x "$bin/cmake"
for target in package build test run; do
  for stop_in in none configure build; do
    mkdir -p "$mk/build/package"
    echo "digests of the build before" >"$mk/build/package/SHA256SUMS"
    rm -f "$work/cmake-calls"
    (cd "$mk" && PATH="$bin:$PATH" STOP_IN=$stop_in make -s "$target" >"$work/make.log" 2>&1)
    status=$?
    calls=$(paste -sd, "$work/cmake-calls" 2>/dev/null)
    case $stop_in in
      none) want="configure absent,build absent" run="whole" ;;
      configure) want="configure absent" run="stopped in the configure" ;;
      build) want="configure absent,build absent" run="stopped in the build" ;;
    esac
    if [ "$stop_in" = none ]; then
      [ "$status" = 0 ] && [ "$calls" = "$want" ]
    else
      [ "$status" != 0 ] && [ "$calls" = "$want" ] && [ ! -e "$mk/build/package/SHA256SUMS" ]
    fi
    check "make $target, $run: the digests gone before the configure and the build" $? \
      "exit $status, cmake calls: $calls"
  done
done
(cd "$mk" && echo "digests of the build before" >build/package/SHA256SUMS && PATH="$bin:$PATH" make -s package 2>&1) | grep -qx sums
check "make package ends by printing the new digests" $?

[ "$fail" -eq 0 ] && rm -rf "$work"
exit $fail
