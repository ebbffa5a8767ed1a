#!/usr/bin/env bash
# Compiles the public headers as a C module of the reference firmware's build compiles
# them: gcc with its GCC5 tool chain's X64 flags, the base package's MdePkg/Include and
# MdePkg/Include/X64 on the include path, and a generated AutoGen.h forced in first
# (the base package's Uefi.h or PiDxe.h, then the extern EFI_GUID of every GUID the
# module's INF lists, as the build's AutoGen.h has them). Each header alone, then all of
# them in the consumer unit of tests/headers, a C99 module that finds the routine tables
# (tests/headers/TableConsumer.c), the consumer unit with the base package's own PCD and
# graphics output protocol headers before and after, with and without
# PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES; and the AutoGen.c side: every GUID object
# defined from its macro, as the build defines them.
#   headers-after-base-package.sh BUILD_DIR INCLUDE_DIR
set -uo pipefail
build_dir="$1"
include="$2"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

src=$(bash "$root/tools/reference-build/prepare.sh" "$build_dir") || {
  echo "FAIL could not prepare the reference firmware's source"
  exit 1
}
# shellcheck source=../headers/checks.sh
. "$root/tests/headers/checks.sh"

# The GCC5 X64 compile flags of the build's tools_def (GCC_ALL, GCC48_ALL and GCC48_X64),
# DEBUG; -include AutoGen.h is the generated one below.
flags=(-g -Os -fshort-wchar -fno-builtin -fno-strict-aliasing -Wall -Werror -Wno-array-bounds
  -fno-common -ffunction-sections -fdata-sections -fno-stack-protector -m64 -march=x86-64
  "-DEFIAPI=__attribute__((ms_abi))" -maccumulate-outgoing-args -mno-red-zone -Wno-address
  -mcmodel=small -fpie -fno-asynchronous-unwind-tables)
incs=(-I "$src/MdePkg/Include" -I "$src/MdePkg/Include/X64" -I "$include")

# The C name of a GUID macro: PLATFORM_SERVICE_PROTOCOL_GUID -> gPlatformServiceProtocolGuid.
# PCD_PROTOCOL_GUID is the base package's own (gPcdProtocolGuid, Protocol/Pcd.h).
mapfile -t macros < <(sed -n 's/^#define \([A-Z0-9_]*_GUID\)\b.*/\1/p' "$include"/*.h | sort -u)
[ ${#macros[@]} -gt 0 ] || { echo "FAIL no GUID macros in $include"; exit 1; }
c_name() {
  local word name=g
  for word in $(tr '_' ' ' <<<"${1%_GUID}"); do
    name+="${word:0:1}$(tr 'A-Z' 'a-z' <<<"${word:1}")"
  done
  echo "${name}Guid"
}

for entry in Uefi.h PiDxe.h; do
  autogen="$out/${entry%.h}/AutoGen.h"
  mkdir -p "$(dirname "$autogen")"
  {
    echo "#include <$entry>"
    for m in "${macros[@]}"; do echo "extern EFI_GUID $(c_name "$m");"; done
  } >"$autogen"
  module=(gcc "${flags[@]}" -include "$autogen" "${incs[@]}" -c -x c)

  for h in "$include"/*.h; do
    n=$(basename "$h")
    printf '#include "%s"\n' "$n" >"$out/alone.c"
    check "$n after $entry" "${module[@]}" "$out/alone.c" -o "$out/alone.o"
    check "$n after $entry, PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES" "${module[@]}" \
      -DPLATFORM_RUNTIME_EXTERNAL_BASE_TYPES "$out/alone.c" -o "$out/alone.o"
  done

  # The consumer unit, with the base package's PCD and graphics output headers on
  # either side of the public ones.
  check "all headers after $entry" "${module[@]}" "$root/tests/headers/AllHeaders.c" \
    -o "$out/all.o"
  # A module whose INF lists none of the GUIDs has only the headers' declarations.
  check "all headers after $entry, no GUID in the AutoGen.h" gcc "${flags[@]}" -include "$entry" \
    "${incs[@]}" -c -x c "$root/tests/headers/AllHeaders.c" -o "$out/all.o"
  {
    echo '#include <Protocol/Pcd.h>'
    echo '#include <Protocol/GraphicsOutput.h>'
    echo "#include \"$root/tests/headers/AllHeaders.c\""
  } >"$out/before.c"
  check "all headers after $entry and the base package's Pcd.h and GraphicsOutput.h" \
    "${module[@]}" "$out/before.c" -o "$out/before.o"
  {
    echo "#include \"$root/tests/headers/AllHeaders.c\""
    echo '#include <Protocol/Pcd.h>'
    echo '#include <Protocol/GraphicsOutput.h>'
    echo 'EFI_GRAPHICS_OUTPUT_PROTOCOL *gGop;'
    echo 'EFI_GUID *gPcd = &gPcdProtocolGuid;'
  } >"$out/after.c"
  check "all headers after $entry, the base package's Pcd.h and GraphicsOutput.h after them" \
    "${module[@]}" "$out/after.c" -o "$out/after.o"
  check "all headers after $entry, PLATFORM_RUNTIME_EXTERNAL_BASE_TYPES" "${module[@]}" \
    -DPLATFORM_RUNTIME_EXTERNAL_BASE_TYPES "$root/tests/headers/AllHeaders.c" -o "$out/all.o"
  # The lookup of the routine tables in a C99 module, which names no GUID in its INF.
  check "a C99 module that finds the tables, after $entry, no GUID in the AutoGen.h" \
    gcc "${flags[@]}" -std=c99 -include "$entry" "${incs[@]}" -c -x c \
    "$root/tests/headers/TableConsumer.c" -o "$out/consumer.o"

  # AutoGen.c: each object defined from its macro, after every header's declaration.
  {
    for h in "$include"/*.h; do echo "#include \"$(basename "$h")\""; done
    for m in "${macros[@]}"; do
      [ "$m" = PCD_PROTOCOL_GUID ] && continue
      echo "GLOBAL_REMOVE_IF_UNREFERENCED EFI_GUID $(c_name "$m") = $m;"
    done
  } >"$out/autogen.c"
  check "GUID objects defined from their macros after $entry" "${module[@]}" "$out/autogen.c" \
    -o "$out/autogen.o"
done

# No standard C header is pulled into such a module (some of the build's tool chains
# have none): only the base package's headers and the public ones are read, besides the
# compiler's own predefinitions.
for h in "$include"/*.h; do echo "#include \"$(basename "$h")\""; done >"$out/deps.c"
check "only the base package's headers and include/ are read" bash -c '
  gcc "$@" -M "'"$out/deps.c"'" | tr " \\\\" "\n\n" | sed "/^$/d;/:$/d" |
    grep -v -e "^'"$src"'/MdePkg/Include/" -e "^'"$include"'/" -e "^'"$out"'/" \
      -e "/stdc-predef.h$" && exit 1 || exit 0
' _ "${flags[@]}" -include "$out/PiDxe/AutoGen.h" "${incs[@]}" -x c

exit $fail
