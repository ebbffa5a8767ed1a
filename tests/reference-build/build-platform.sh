#!/usr/bin/env bash
# Builds a test platform with the reference firmware's own build: a copy of one of its
# platform descriptions (OvmfPkgX64, OvmfPkgIa32X64 with SMM, MicrovmX64) and of its flash
# description, with the lines and rules of docs/integrators.md, taken from there (its
# marked blocks, tests/reference-build/doc-blocks.sh), the example consumer
# (examples/RegisterConsumerDxe) from source and the test companion as a binary module.
#   tests/reference-build/build-platform.sh BUILD_DIR PLATFORM [THREADS]
# The platform's variants are built one after another in one workspace, each an
# incremental build of the one before:
#   without   the driver's PlatformRuntimeDxe.inf, no token answer module: the companion
#             answers the driver's tokens (for the check of the token numbers)
#   answered  the token answer module from source and PlatformRuntimeDxeTokenAnswer.inf:
#             the module answers from the description's PCDs; the companion waits for it
#   debug     (OvmfPkgX64) the module and the debug image, whose dependency leaves out the
#             backend, with status codes on the serial port; no companion, no consumer
# Each variant's firmware is in BUILD_DIR/reference-build/PLATFORM/VARIANT/, and of the
# first two the files of the build output the token check reads, in
# .../VARIANT/output/DEBUG_GCC5/. All is built again only when an input changed: the
# package, the companion, the consumer's sources, the page, this script or the source's
# version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:?usage: build-platform.sh BUILD_DIR PLATFORM [THREADS]}")
platform=${2:?usage: build-platform.sh BUILD_DIR PLATFORM [THREADS]}
threads=${3:-6}
# shellcheck source=doc-blocks.sh
. "$here/doc-blocks.sh"
docs=$doc_blocks_page

fail() { echo "reference-build $platform: FAIL: $*" >&2; exit 1; }

# The platforms: the page's block with the build command, the variants, the firmware files.
case "$platform" in
  OvmfPkgX64) variants="without answered debug" images="OVMF_CODE.fd OVMF_VARS.fd" ;;
  OvmfPkgIa32X64Smm) variants="answered" images="OVMF_CODE.fd OVMF_VARS.fd" ;;
  MicrovmX64) variants="without answered" images="MICROVM.fd" ;;
  *) fail "no platform $platform (OvmfPkgX64, OvmfPkgIa32X64Smm, MicrovmX64)" ;;
esac
root="$build/reference-build/$platform"
ws="$build/reference-build/workspace-$platform"
stamp="$root/inputs"

package="$build/package"
companion_efi="$build/firmware-test/PlatformRuntimeCompanion.efi"
companion_depex="$build/firmware-volume/PlatformRuntimeCompanion.depex"
companion_answered_depex="$build/firmware-volume/PlatformRuntimeCompanionAnswered.depex"
consumer="$repo/examples/RegisterConsumerDxe"

block() { doc_block "$1" || fail "no $1 block in $docs"; }
command_line=$(doc_command "build-$platform") || fail "no build-$platform block in $docs"
dsc_lines=$(block dsc)
fdf_lines=$(block fdf)
answer_dsc=$(block answer-dsc)
answer_pcds=$(block answer-pcds)
answer_fdf=$(block answer-fdf)
rule_lines=$(block rule)
libraries=$(block libraries)
companion_inf=$(block companion-inf)
companion_rule=$(block companion-rule)
serial_pcd=$(block status-codes-serial)
for pair in "dsc:[Components.X64]" "answer-dsc:[Components.X64]" "fdf:[FV.DXEFV]" \
  "answer-fdf:[FV.DXEFV]" "companion-rule:[Rule.Common.DXE_DRIVER.BINARY]"; do
  key=${pair%%:*} head=${pair#*:}
  [ "$(block "$key" | head -n 1)" = "$head" ] || fail "the $key block of $docs is no $head section"
done
# build -p <description> <options>: the description to copy and the options to keep.
read -r -a words <<<"$command_line"
[ "${words[0]:-}" = build ] && [ "${words[1]:-}" = -p ] && [ -n "${words[2]:-}" ] ||
  fail "the build-$platform block of $docs is no \"build -p DESCRIPTION ...\" line"
description=${words[2]}
options=("${words[@]:3}")
for f in "$package/PlatformRuntimeDxe.inf" "$package/PlatformRuntimeDxeTokenAnswer.inf" \
  "$package/PlatformRuntimeDxePkg.dec" "$package/SHA256SUMS" "$companion_efi" \
  "$companion_depex" "$companion_answered_depex"; do
  [ -f "$f" ] || fail "missing $f (cmake --build build first)"
done

src=$("$repo/tools/reference-build/prepare.sh" "$build")
[ -f "$src/$description" ] || fail "the build-$platform block names $description, not in $src"

# What the firmware is made of; the same digest means the same firmware. Of the package,
# that is its files less BUILD_INFO and the INFs' comments, which name the commit: a new
# commit that leaves the module as it was rebuilds nothing.
inputs=$(
  {
    echo "source $(basename "$src") platform $platform"
    sha256sum "$0" "$here/doc-blocks.sh" "$docs" "$companion_efi" "$companion_depex" \
      "$companion_answered_depex" "$consumer"/* "$repo/tools/package/depex.py" |
      sed "s|  $repo/|  |; s|  $build/|  |"
    (cd "$package" && sha256sum PlatformRuntimeDxe.efi PlatformRuntimeDxeDebug.efi \
      PlatformRuntimeDxe.depex PlatformRuntimeDxeTokenAnswer.depex PlatformRuntimeDxePkg.dec \
      include/*.h PlatformRuntimeTokenDxe/*)
    grep -hv '^[[:space:]]*#' "$package/PlatformRuntimeDxe.inf" \
      "$package/PlatformRuntimeDxeTokenAnswer.inf" | sha256sum
    (cd "$package" && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1 && echo "package intact") ||
      echo "package changed since SHA256SUMS"
  } | sha256sum | cut -d' ' -f1
)
if [ "$(cat "$stamp" 2>/dev/null)" = "$inputs" ]; then
  echo "reference-build $platform: firmware up to date ($root)"
  exit 0
fi
rm -rf "$root"
mkdir -p "$root"

# ---- The workspace: the integrator's package folder, the test package --------------------
mkdir -p "$ws"
rm -rf "$ws/PlatformRuntimeDxePkg" "$ws/PlatformRuntimeTestPkg"
# build/package is the package folder as integrators place it.
cp -r "$package" "$ws/PlatformRuntimeDxePkg"
test_pkg="$ws/PlatformRuntimeTestPkg"
mkdir -p "$test_pkg/Companion" "$test_pkg/DebugDriver"
cp -r "$consumer" "$test_pkg/RegisterConsumerDxe"
cp "$companion_efi" "$test_pkg/Companion/PlatformRuntimeCompanion.efi"
cat >"$test_pkg/PlatformRuntimeTestPkg.dec" <<'EOF'
## @file
#  The test platforms of PlatformRuntimeDxe on the reference build.
##
[Defines]
  DEC_SPECIFICATION              = 0x00010005
  PACKAGE_NAME                   = PlatformRuntimeTestPkg
  PACKAGE_GUID                   = 2B0E5C3A-6F1D-4E8B-9C27-5D4A1F3E8B60
  PACKAGE_VERSION                = 1.0
EOF
# The companion's INF is the one of docs/integrators.md, whose FILE_GUID must be the one
# the companion is built with (the app finds it by that name).
companion_guid=$(sed -n 's/^set(COMPANION_FILE_GUID "\(.*\)")$/\1/p' "$repo/tests/firmware/CMakeLists.txt")
[ -n "$companion_guid" ] || fail "no COMPANION_FILE_GUID in tests/firmware/CMakeLists.txt"
doc_guid=$(printf '%s\n' "$companion_inf" | sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p')
[ "$doc_guid" = "$companion_guid" ] ||
  fail "the companion-inf block of $docs names FILE_GUID ${doc_guid:-none}, the companion is built as $companion_guid"
printf '%s\n' "$companion_inf" >"$test_pkg/Companion/PlatformRuntimeCompanion.inf"
# The debug image as a binary module of the same name, with a dependency that leaves out
# the backend, so that it is dispatched on a platform without one and says so.
driver_guid=$(sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p' "$package/PlatformRuntimeDxe.inf")
cp "$package/PlatformRuntimeDxeDebug.efi" "$test_pkg/DebugDriver/"
python3 "$repo/tools/package/depex.py" --include "$package/include" PCD_PROTOCOL \
  TOKEN_ANSWER_PROTOCOL -o "$test_pkg/DebugDriver/PlatformRuntimeDxeDebug.depex"
cat >"$test_pkg/DebugDriver/PlatformRuntimeDxeDebug.inf" <<EOF
[Defines]
  INF_VERSION                    = 0x00010005
  BASE_NAME                      = PlatformRuntimeDxe
  FILE_GUID                      = $driver_guid
  MODULE_TYPE                    = DXE_RUNTIME_DRIVER
  VERSION_STRING                 = 1.0

[Packages]
  MdePkg/MdePkg.dec
  PlatformRuntimeDxePkg/PlatformRuntimeDxePkg.dec

[Binaries.X64]
  PE32|PlatformRuntimeDxeDebug.efi|*
  DXE_DEPEX|PlatformRuntimeDxeDebug.depex|*
EOF

# The lines of each variant: its components (and the flash description's INF lines, the
# same paths), its PCD sections, the companion's dependency.
body() { printf '%s\n' "$1" | tail -n +2; }
variant_components() {
  case "$1" in
    without)
      body "$dsc_lines"
      echo "  PlatformRuntimeTestPkg/Companion/PlatformRuntimeCompanion.inf"
      echo "  PlatformRuntimeTestPkg/RegisterConsumerDxe/RegisterConsumerDxe.inf"
      ;;
    answered)
      body "$answer_dsc"
      echo "  PlatformRuntimeTestPkg/Companion/PlatformRuntimeCompanion.inf"
      echo "  PlatformRuntimeTestPkg/RegisterConsumerDxe/RegisterConsumerDxe.inf"
      ;;
    debug)
      body "$answer_dsc" | sed 's|PlatformRuntimeDxePkg/PlatformRuntimeDxeTokenAnswer.inf|PlatformRuntimeTestPkg/DebugDriver/PlatformRuntimeDxeDebug.inf|'
      ;;
  esac
}
variant_volume() {
  case "$1" in
    without) body "$fdf_lines" ;;
    answered) body "$answer_fdf" ;;
    debug) body "$answer_fdf" | sed 's|PlatformRuntimeDxePkg/PlatformRuntimeDxeTokenAnswer.inf|PlatformRuntimeTestPkg/DebugDriver/PlatformRuntimeDxeDebug.inf|' ;;
  esac | sed 's/^[[:space:]]*//'
  case "$1" in
    without | answered)
      echo "INF  PlatformRuntimeTestPkg/Companion/PlatformRuntimeCompanion.inf"
      echo "INF  PlatformRuntimeTestPkg/RegisterConsumerDxe/RegisterConsumerDxe.inf"
      ;;
  esac
}

# The platform description: the original with the test's output folder and flash
# description, the two library classes Debian's shell asks for even without secure boot,
# the variant's components and PCDs. The copies are written with plain line ends.
write_description() {
  local variant=$1 out="$test_pkg/PlatformRuntimeTest.dsc"
  tr -d '\r' <"$src/$description" |
    sed -e 's|^\(  OUTPUT_DIRECTORY *=\).*|\1 Build/PlatformRuntimeTest|' \
      -e 's|^\(  FLASH_DEFINITION *=\).*|\1 PlatformRuntimeTestPkg/PlatformRuntimeTest.fdf|' |
    awk -v libraries="$libraries" '
      { print }
      $0 == "  AuthVariableLib|MdeModulePkg/Library/AuthVariableLibNull/AuthVariableLibNull.inf" {
        print libraries
        done = 1
      }
      END { if (!done) exit 1 }
    ' >"$out" || fail "no AuthVariableLibNull line in $description to add the library classes of $docs after"
  if [ "$variant" = debug ]; then
    # The serial port's status-code handler, as the page's block sets it.
    local pcd=${serial_pcd#"${serial_pcd%%[![:space:]]*}"}
    grep -q "^  ${pcd%%|*}|" "$out" || fail "no ${pcd%%|*} line in $description to set"
    sed -i "s#^  ${pcd%%|*}|.*#  $pcd#" "$out"
  fi
  {
    echo
    echo "[Components.X64]"
    variant_components "$variant"
    if [ "$variant" != without ]; then
      printf '\n%s\n' "$answer_pcds"
    fi
  } >>"$out"
}

# The flash description: the variant's modules in the DXE volume, after the runtime core,
# and the binary rules. Its includes named relative to OvmfPkg/ are named from the workspace.
write_flash_description() {
  local variant=$1 fdf
  fdf=$(sed -n 's/^ *FLASH_DEFINITION *= *\([^ ]*\).*/\1/p' "$src/$description" | tr -d '\r')
  [ -f "$src/$fdf" ] || fail "$description names the flash description $fdf, not in $src"
  awk -v modules="$(variant_volume "$variant")" '
    /^!include [^\/]+$/ { sub(/^!include /, "!include OvmfPkg/") }
    { print }
    /^\[FV\.DXEFV\]/ { in_dxe = 1 }
    in_dxe && !done && /^INF +MdeModulePkg\/Core\/RuntimeDxe\/RuntimeDxe\.inf/ {
      print modules
      done = 1
    }
    END { if (!done) exit 1 }
  ' <(tr -d '\r' <"$src/$fdf") >"$test_pkg/PlatformRuntimeTest.fdf" ||
    fail "no RuntimeDxe.inf line in [FV.DXEFV] of $fdf"
  printf '\n%s\n\n%s\n' "$rule_lines" "$companion_rule" >>"$test_pkg/PlatformRuntimeTest.fdf"
}

# The files of the build output the token check reads (tools/reference-build/check-tokens.py):
# the token numbers, the PCD databases and the AutoGen.h files, the volumes' file lists and
# the dependency sections.
keep_output() {
  local from=$1 to=$2
  mkdir -p "$to"
  (cd "$from" && find . -path ./PcdTokenNumber -o -path './FV/*.inf' -o \
    -path '*/OUTPUT/*PcdDataBase.raw' -o -path '*/DEBUG/AutoGen.h' -o -path './FV/Ffs/*.dpx' |
    tar -cf - -T -) | (cd "$to" && tar -xf -)
}

# ---- The builds --------------------------------------------------------------------------
started=$SECONDS
for variant in $variants; do
  write_description "$variant"
  write_flash_description "$variant"
  if [ "$variant" = answered ]; then
    cp "$companion_answered_depex" "$test_pkg/Companion/PlatformRuntimeCompanion.depex"
  else
    cp "$companion_depex" "$test_pkg/Companion/PlatformRuntimeCompanion.depex"
  fi
  log="$root/build-$variant.log"
  echo "reference-build $platform: building the $variant variant (log: $log)" >&2
  variant_started=$SECONDS
  if ! (
    set +u
    export WORKSPACE="$ws" PACKAGES_PATH="$src:$ws" EDK_TOOLS_PATH="$src/BaseTools"
    export PYTHON_COMMAND=python3
    mkdir -p "$ws/Conf"
    cd "$src"
    . ./edksetup.sh BaseTools >/dev/null
    build -p PlatformRuntimeTestPkg/PlatformRuntimeTest.dsc "${options[@]}" -n "$threads" -s
  ) >"$log" 2>&1; then
    grep -a -E "error|Error|ERROR" "$log" | head -n 30 >&2 || true
    tail -n 30 "$log" >&2
    fail "the $variant build failed"
  fi
  output=$(find "$ws/Build/PlatformRuntimeTest" -mindepth 1 -maxdepth 1 -type d -name '*_*' | head -n 1)
  mkdir -p "$root/$variant"
  for image in $images; do
    cp "$output/FV/$image" "$root/$variant/$image"
  done
  if [ "$variant" != debug ]; then
    keep_output "$output" "$root/$variant/output/$(basename "$output")"
  fi
  if [ "$variant" = answered ]; then
    # The driver's FFS file as the build made it from the INF and the rule, with its
    # sections, for the rebase by GenFv (reference-build.GenFvRebases).
    mkdir -p "$root/answered/driver-ffs"
    cp "$output/FV/Ffs/$driver_guid"*/"$driver_guid".ffs "$output/FV/Ffs/$driver_guid"*/*.dpx \
      "$output/FV/Ffs/$driver_guid"*/*.pe32 "$output/FV/Ffs/$driver_guid"*/*.ui \
      "$output/FV/Ffs/$driver_guid"*/*.ver "$root/answered/driver-ffs/"
  fi
  echo "reference-build $platform: $variant built in $((SECONDS - variant_started))s" >&2
done
echo "$inputs" >"$stamp"
echo "reference-build $platform: built $variants in $((SECONDS - started))s ($root)"
