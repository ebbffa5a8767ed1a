#!/usr/bin/env bash
# The token answer module (build/package/PlatformRuntimeTokenDxe) built by the reference
# firmware's build alone, in a platform description of the base package's library classes,
# with the PCDs it answers from set as a description would set them: each of a wrong type
# stops the build with an error that names the PCD, each right one builds.
#   tests/reference-build/pcd-types.sh BUILD_DIR [THREADS]
# Logs stay in BUILD_DIR/reference-build/pcd-types/.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:?usage: pcd-types.sh BUILD_DIR [THREADS]}")
threads=${2:-6}
package="$build/package"
root="$build/reference-build/pcd-types"
ws="$build/reference-build/workspace-pcd-types"
[ -f "$package/PlatformRuntimeTokenDxe/PlatformRuntimeTokenDxe.inf" ] ||
  { echo "pcd-types: missing $package (cmake --build build first)"; exit 2; }
src=$("$repo/tools/reference-build/prepare.sh" "$build") || exit 2

rm -rf "$root" "$ws/PlatformRuntimeDxePkg" "$ws/PcdTypes"
mkdir -p "$root" "$ws/PcdTypes" "$ws/Conf"
cp -r "$package" "$ws/PlatformRuntimeDxePkg"
base='[Defines]
  PLATFORM_NAME                  = PcdTypes
  PLATFORM_GUID                  = 9D7C3E7A-2B58-4F1A-8C3E-5A6B7C8D9E01
  PLATFORM_VERSION               = 1.0
  DSC_SPECIFICATION              = 0x00010005
  OUTPUT_DIRECTORY               = Build/PcdTypes
  SUPPORTED_ARCHITECTURES        = X64
  BUILD_TARGETS                  = DEBUG
  SKUID_IDENTIFIER               = DEFAULT

[LibraryClasses]
  BaseLib|MdePkg/Library/BaseLib/BaseLib.inf
  BaseMemoryLib|MdePkg/Library/BaseMemoryLib/BaseMemoryLib.inf
  DebugLib|MdePkg/Library/BaseDebugLibNull/BaseDebugLibNull.inf
  PcdLib|MdePkg/Library/DxePcdLib/DxePcdLib.inf
  RegisterFilterLib|MdePkg/Library/RegisterFilterLibNull/RegisterFilterLibNull.inf
  UefiBootServicesTableLib|MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.inf
  UefiDriverEntryPoint|MdePkg/Library/UefiDriverEntryPoint/UefiDriverEntryPoint.inf

[Components.X64]
  PlatformRuntimeDxePkg/PlatformRuntimeTokenDxe/PlatformRuntimeTokenDxe.inf
'
space=gPlatformRuntimeTokenSpaceGuid
module=Build/PcdTypes/DEBUG_GCC5/X64/PlatformRuntimeDxePkg/PlatformRuntimeTokenDxe/PlatformRuntimeTokenDxe/DEBUG/AutoGen.h
failures=0
# name|lines added to the description|"builds" or the error text the build must stop with
cases=(
  "no line: every PCD at its declaration's default||builds"
  "the strings as CHAR16 strings, fixed and dynamic|[PcdsFixedAtBuild]
  $space.PcdPlatformString1|L\"Example Board Inc.\"
[PcdsDynamicExDefault]
  $space.PcdPlatformString2|L\"EX-1234 Rev 2\"|VOID*|64|builds"
  "token 22 from a PCD the description names|[PcdsFixedAtBuild]
  gEfiMdePkgTokenSpaceGuid.PcdPciExpressBaseAddress|0xC0000000
  $space.PcdMmcfgBase|gEfiMdePkgTokenSpaceGuid.PcdPciExpressBaseAddress|builds"
  "an ASCII string for a fixed string PCD|[PcdsFixedAtBuild]
  $space.PcdPlatformString1|\"Example Board Inc.\"|$space.PcdPlatformString1 is no CHAR16 string"
  "bytes for a patchable string PCD|[PcdsPatchableInModule]
  $space.PcdPlatformString2|{0x45, 0x00, 0x00, 0x00}|$space.PcdPlatformString2 is no CHAR16 string"
  "an S3 record's PCD made fixed|[PcdsFixedAtBuild]
  $space.PcdS3PrivateDxe|0|PCD [$space.PcdS3PrivateDxe] in DSC file doesn't match the type"
)
for entry in "${cases[@]}"; do
  # The case's lines hold '|' themselves: the name is up to the first, the expectation
  # after the last.
  name=${entry%%|*}
  rest=${entry#*|}
  expected=${rest##*|}
  lines=${rest%|*}
  printf '%s\n%s\n' "$base" "$lines" >"$ws/PcdTypes/PcdTypes.dsc"
  log="$root/$(tr -c 'A-Za-z0-9\n' - <<<"$name" | head -n 1).log"
  (
    set +u
    export WORKSPACE="$ws" PACKAGES_PATH="$src:$ws" EDK_TOOLS_PATH="$src/BaseTools"
    export PYTHON_COMMAND=python3
    cd "$src"
    . ./edksetup.sh BaseTools >/dev/null
    build -p PcdTypes/PcdTypes.dsc -a X64 -t GCC5 -b DEBUG -n "$threads"
  ) >"$log" 2>&1
  status=$?
  errors=$(grep -a -E 'error [0-9]+:|: error:' "$log" | grep -v 'error 7000: Failed to execute command')
  if [ "$expected" = builds ]; then
    [ "$status" -eq 0 ] && [ -z "$errors" ]
    ok=$?
    detail="built ($log)"
    # The named PCD's value is the one the module answers token 22 with.
    if [ "$ok" -eq 0 ] && [[ $name == *"names"* ]]; then
      grep -q '^#define _PCD_VALUE_PcdMmcfgBase  3221225472ULL' "$ws/$module"
      ok=$?
      detail="built, PcdMmcfgBase is PcdPciExpressBaseAddress's 0xC0000000 in its AutoGen.h"
    fi
  else
    [ "$status" -ne 0 ] && grep -q -F -- "$expected" <<<"$errors"
    ok=$?
    detail="stopped: $(grep -m 1 -F -- "$expected" <<<"$errors" | sed 's/^.*error/error/' | cut -c1-200)"
  fi
  if [ "$ok" -eq 0 ]; then
    echo "PASS $name: $detail"
  else
    echo "FAIL $name: expected ${expected/builds/a build}, status $status: $(head -n 3 <<<"$errors")"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || { echo "pcd-types: $failures case(s) failed (logs in $root)"; exit 1; }
echo "pcd-types: every case as expected"
