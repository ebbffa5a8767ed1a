#!/usr/bin/env bash
# Compiles every public header of include/ on its own, as C99, C11 and C++20, for the host
# and for the firmware (Windows x64) target, warnings as errors; then a C11 consumer of
# all of them together, a C99 module that finds the routine tables and builds records,
# and an integrator's unit that brings its own base types; and checks that every GUID
# macro has the one form the packaging tools read.
#   check-headers.sh CLANG INCLUDE_DIR
set -uo pipefail
clang="$1"
include="$2"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=checks.sh
. "$here/checks.sh"

warnings=(-Wall -Wextra -Werror -Wpedantic)
targets=(host x86_64-unknown-windows)
target_flag() { [ "$1" = host ] || echo "--target=$1"; }

headers=("$include"/*.h)
[ -e "${headers[0]}" ] || { echo "FAIL no headers in $include"; exit 1; }

for t in "${targets[@]}"; do
  tf=$(target_flag "$t")
  for h in "${headers[@]}"; do
    n=$(basename "$h")
    for std in c99 c11; do
      check "$n alone, ${std^^}, $t" "$clang" $tf -std=$std -ffreestanding -fsyntax-only \
        "${warnings[@]}" -I "$include" -x c "$h"
    done
    check "$n alone, C++20, $t" "$clang" $tf -std=c++20 -ffreestanding -fsyntax-only \
      "${warnings[@]}" -I "$include" -x c++ "$h"
  done
  check "all headers in one C11 unit, $t" "$clang" $tf -std=c11 -ffreestanding -c \
    "${warnings[@]}" -I "$include" -x c "$here/AllHeaders.c" -o "$out/all.o"
  check "a C99 module that finds the tables, $t" "$clang" $tf -std=c99 -ffreestanding -c \
    "${warnings[@]}" -I "$include" -x c "$here/TableConsumer.c" -o "$out/consumer.o"
  check "integrator's own base types, $t" "$clang" $tf -std=c11 -ffreestanding -c \
    "${warnings[@]}" -I "$include" -x c "$here/ExternalBaseTypes.c" -o "$out/external.o"
done

# Every header is in the consumer unit.
for h in "${headers[@]}"; do
  n=$(basename "$h")
  check "$n included by AllHeaders.c" grep -q "^#include \"$n\"" "$here/AllHeaders.c"
done

# GUID macros: `#define NAME_GUID \` and `{ 0x........, 0x...., 0x...., { 0x.., ... } }`, or the
# same on one line; each value once; the names a dependency expression needs all present.
check "GUID macros in the agreed form" python3 - "${headers[@]}" <<'PY'
import re, sys
form = re.compile(r'^#define (\w+_GUID)[ \t]*(?:\\\n[ \t]*)?'
                  r'(\{ 0x[0-9A-F]{8}, 0x[0-9A-F]{4}, 0x[0-9A-F]{4}, '
                  r'\{ (?:0x[0-9A-F]{2}, ){7}0x[0-9A-F]{2} \} \})[ \t]*$', re.M)
seen, bad = {}, []
for path in sys.argv[1:]:
    text = open(path).read()
    for name in re.findall(r'^#define (\w+_GUID)\b', text, re.M):
        m = [g for g in form.finditer(text) if g.group(1) == name]
        if len(m) != 1:
            bad.append(f'{path}: {name} is not in the agreed form')
            continue
        value = m[0].group(2)
        if value in seen:
            bad.append(f'{name} repeats the value of {seen[value]}')
        seen[value] = name
for need in ('PCD_PROTOCOL', 'PLATFORM_BACKEND_PROTOCOL', 'ADDRESS_MAP_PROTOCOL',
             'REGISTER_INDEX_PROTOCOL', 'PLATFORM_SERVICE_PROTOCOL', 'SILICON_DATA_PROTOCOL'):
    if need + '_GUID' not in seen.values():
        bad.append(f'{need}_GUID missing')
print('\n'.join(bad) if bad else f'{len(seen)} GUID macros')
sys.exit(1 if bad else 0)
PY

# A GUID of include/ is typed once: the driver's sources, the example module, the token
# answer module and the tools take it from the macro, so a second literal copy (which could
# drift from the public value) is refused. Tests and the host model may type one again as a deliberate
# independent check.
sources="$(cd "$include/.." && pwd)"
check "no GUID of include/ typed again in the driver's, the modules' or the tools' sources" python3 - "$sources" "${headers[@]}" <<'PY'
import os, re, sys
root, headers = sys.argv[1], sys.argv[2:]
values = {}
for path in headers:
    for name, data1 in re.findall(r'^#define (\w+_GUID)[ \t]*\\?\n?[ \t]*\{ (0x[0-9A-F]{8}),',
                                  open(path).read(), re.M):
        values[data1.lower()] = name
bad = []
for folder in ('driver', 'platform_service', 'silicon_data', 'register_access', 's3_boot_script',
               'firmware', 'examples', 'modules', 'tools'):
    for base, _, files in os.walk(os.path.join(root, folder)):
        for f in files:
            if not f.endswith(('.cpp', '.h', '.c')):
                continue
            path = os.path.join(base, f)
            for data1 in re.findall(r'\{\s*(0x[0-9A-Fa-f]{8})\s*,', open(path).read()):
                if data1.lower() in values:
                    bad.append('%s: %s typed again' % (os.path.relpath(path, root),
                                                       values[data1.lower()]))
print('\n'.join(bad) if bad else '%d GUIDs, each typed once' % len(values))
sys.exit(1 if bad else 0)
PY

exit $fail
