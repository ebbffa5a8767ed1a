#!/usr/bin/env bash
# Builds the test platform with the reference firmware's own build: a copy of OvmfPkgX64's
# platform and flash descriptions with the driver's binary module added by the lines and
# the rule of docs/integrators.md, taken from there, the example consumer
# (examples/RegisterConsumerDxe) from source, and the test companion as a binary module by
# the INF, rule and library classes of the same page. GCC5, DEBUG, X64.
#   tests/reference-build/build-platform.sh BUILD_DIR [THREADS]
# Needs BUILD_DIR/package (make package) and the companion's image and dependency
# expression (target firmware_volume). The result is BUILD_DIR/reference-build/OVMF_CODE.fd
# and OVMF_VARS.fd. It is built again only when an input changed: the package, the
# companion, the consumer's sources, this script or the reference source's version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:?usage: build-platform.sh BUILD_DIR [THREADS]}")
threads=${2:-6}
root="$build/reference-build"
ws="$root/platform"
out_code="$root/OVMF_CODE.fd"
out_vars="$root/OVMF_VARS.fd"
stamp="$root/platform.inputs"

fail() { echo "reference-build: FAIL: $*" >&2; exit 1; }

package="$build/package"
companion_efi="$build/firmware-test/PlatformRuntimeCompanion.efi"
companion_depex="$build/firmware-volume/PlatformRuntimeCompanion.depex"
consumer="$repo/examples/RegisterConsumerDxe"
docs="$repo/docs/integrators.md"

# A fenced block of docs/integrators.md, the one after its "<!-- reference-build: KEY"
# marker: the platform takes the driver's lines from the integrators' notes themselves.
doc_block() {
  awk -v key="$1" '
    index($0, "<!-- reference-build: " key " ") == 1 { found = 1; next }
    found && /^```/ { if (inside) { done = 1; exit } inside = 1; next }
    inside { print }
    END { if (!done) exit 1 }
  ' "$docs"
}
dsc_lines=$(doc_block dsc) || fail "no dsc block in $docs"
fdf_lines=$(doc_block fdf) || fail "no fdf block in $docs"
rule_lines=$(doc_block rule) || fail "no rule block in $docs"
libraries=$(doc_block libraries) || fail "no libraries block in $docs"
companion_inf=$(doc_block companion-inf) || fail "no companion-inf block in $docs"
companion_rule=$(doc_block companion-rule) || fail "no companion-rule block in $docs"
case "$dsc_lines" in "[Components.X64]"*) ;; *) fail "the dsc block of $docs is no [Components.X64] section" ;; esac
case "$fdf_lines" in "[FV.DXEFV]"*) ;; *) fail "the fdf block of $docs is no [FV.DXEFV] section" ;; esac
case "$companion_rule" in "[Rule.Common.DXE_DRIVER.BINARY]"*) ;; *) fail "the companion-rule block of $docs is no [Rule.Common.DXE_DRIVER.BINARY]" ;; esac
for f in "$package/PlatformRuntimeDxe.inf" "$package/PlatformRuntimeDxePkg.dec" \
  "$package/SHA256SUMS" "$companion_efi" "$companion_depex"; do
  [ -f "$f" ] || fail "missing $f (cmake --build build first)"
done

src=$("$repo/tools/reference-build/prepare.sh" "$build")

# What the firmware is made of; the same digest means the same firmware. Of the package,
# that is its files less BUILD_INFO and the INF's comments, which name the commit: a new
# commit that leaves the module as it was rebuilds nothing.
inputs=$(
  {
    echo "source $(basename "$src")"
    sha256sum "$0" "$docs" "$companion_efi" "$companion_depex" "$consumer"/* |
      sed "s|  $repo/|  |; s|  $build/|  |"
    (cd "$package" && sha256sum PlatformRuntimeDxe.efi PlatformRuntimeDxe.depex \
      PlatformRuntimeDxePkg.dec include/*.h)
    grep -v '^[[:space:]]*#' "$package/PlatformRuntimeDxe.inf" | sha256sum
    (cd "$package" && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1 && echo "package intact") ||
      echo "package changed since SHA256SUMS"
  } | sha256sum | cut -d' ' -f1
)
if [ -f "$out_code" ] && [ -f "$out_vars" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs" ]; then
  echo "reference-build: firmware up to date ($out_code)"
  exit 0
fi
rm -f "$stamp" "$out_code" "$out_vars"

# ---- The workspace: the integrator's package folder, the test package --------------------
mkdir -p "$ws"
rm -rf "$ws/PlatformRuntimeDxePkg" "$ws/PlatformRuntimeTestPkg"
# build/package is the package folder as integrators place it.
cp -r "$package" "$ws/PlatformRuntimeDxePkg"
test_pkg="$ws/PlatformRuntimeTestPkg"
mkdir -p "$test_pkg/Companion"
cp -r "$consumer" "$test_pkg/RegisterConsumerDxe"
cp "$companion_efi" "$test_pkg/Companion/PlatformRuntimeCompanion.efi"
cp "$companion_depex" "$test_pkg/Companion/PlatformRuntimeCompanion.depex"
cat >"$test_pkg/PlatformRuntimeTestPkg.dec" <<'EOF'
## @file
#  The test platform of PlatformRuntimeDxe on the reference build.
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

# The platform description: OvmfPkgX64.dsc with its own output folder and flash
# description, the two library classes Debian's shell asks for even without secure boot
# and the component lines, both of docs/integrators.md. The copies are written with plain
# line ends.
tr -d '\r' <"$src/OvmfPkg/OvmfPkgX64.dsc" | sed -e 's|^\(  OUTPUT_DIRECTORY *=\).*|\1 Build/PlatformRuntimeTest|' \
  -e 's|^\(  FLASH_DEFINITION *=\).*|\1 PlatformRuntimeTestPkg/PlatformRuntimeTest.fdf|' |
  awk -v libraries="$libraries" '
    { print }
    $0 == "  AuthVariableLib|MdeModulePkg/Library/AuthVariableLibNull/AuthVariableLibNull.inf" {
      print libraries
      done = 1
    }
    END { if (!done) exit 1 }
  ' >"$test_pkg/PlatformRuntimeTest.dsc" ||
  fail "no AuthVariableLibNull line in OvmfPkgX64.dsc to add the library classes of $docs after"
{
  printf '\n%s\n' "$dsc_lines"
  echo "  PlatformRuntimeTestPkg/Companion/PlatformRuntimeCompanion.inf"
  echo "  PlatformRuntimeTestPkg/RegisterConsumerDxe/RegisterConsumerDxe.inf"
} >>"$test_pkg/PlatformRuntimeTest.dsc"

# The flash description: the three modules in the DXE volume, after the runtime core, and
# the binary rules. Its includes named relative to OvmfPkg/ are named from the workspace.
awk -v driver="$(printf '%s\n' "$fdf_lines" | tail -n +2)" '
  /^!include [^\/]+$/ { sub(/^!include /, "!include OvmfPkg/") }
  { print }
  /^\[FV\.DXEFV\]/ { in_dxe = 1 }
  in_dxe && !done && /^INF +MdeModulePkg\/Core\/RuntimeDxe\/RuntimeDxe\.inf/ {
    print driver
    print "INF  PlatformRuntimeTestPkg/Companion/PlatformRuntimeCompanion.inf"
    print "INF  PlatformRuntimeTestPkg/RegisterConsumerDxe/RegisterConsumerDxe.inf"
    done = 1
  }
  END { if (!done) exit 1 }
'  <(tr -d '\r' <"$src/OvmfPkg/OvmfPkgX64.fdf") >"$test_pkg/PlatformRuntimeTest.fdf" ||
  fail "no RuntimeDxe.inf line in [FV.DXEFV] of OvmfPkgX64.fdf"
printf '\n%s\n\n%s\n' "$rule_lines" "$companion_rule" >>"$test_pkg/PlatformRuntimeTest.fdf"

# ---- The build -------------------------------------------------------------------------
log="$root/platform-build.log"
echo "reference-build: building the test platform (log: $log)" >&2
started=$SECONDS
if ! (
  set +u
  export WORKSPACE="$ws" PACKAGES_PATH="$src:$ws" EDK_TOOLS_PATH="$src/BaseTools"
  export PYTHON_COMMAND=python3
  mkdir -p "$ws/Conf"
  cd "$src"
  . ./edksetup.sh BaseTools >/dev/null
  build -p PlatformRuntimeTestPkg/PlatformRuntimeTest.dsc -a X64 -t GCC5 -b DEBUG -n "$threads" -s
) >"$log" 2>&1; then
  grep -a -E "error|Error|ERROR" "$log" | head -n 30 >&2 || true
  tail -n 30 "$log" >&2
  fail "the platform build failed"
fi
fv="$ws/Build/PlatformRuntimeTest/DEBUG_GCC5/FV"
cp "$fv/OVMF_CODE.fd" "$out_code.tmp"
cp "$fv/OVMF_VARS.fd" "$out_vars.tmp"
mv "$out_code.tmp" "$out_code"
mv "$out_vars.tmp" "$out_vars"
echo "$inputs" >"$stamp"
echo "reference-build: built $out_code in $((SECONDS - started))s"
