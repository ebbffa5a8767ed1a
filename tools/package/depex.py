#!/usr/bin/env python3
"""A DXE dependency expression in the PI encoding: every protocol pushed (PUSH 0x02 and
its 16-byte GUID), ANDed together (AND 0x03 after each pair), then END 0x08. The GUIDs come
from the `#define <NAME>_GUID { ... }` macros of the public headers, so none is written
twice.

  depex.py --include include PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL ... -o X.depex
"""
import argparse
import glob
import os
import re
import struct
import sys

DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

# #define NAME_GUID { 0x..., 0x..., 0x..., { 0x.., x8 } } with line continuations allowed.
_MACRO = re.compile(
    r"#\s*define\s+(\w+)_GUID\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*"
    r"(0x[0-9A-Fa-f]+)\s*,\s*\{((?:\s*0x[0-9A-Fa-f]+\s*,){7}\s*0x[0-9A-Fa-f]+\s*)\}\s*\}")


class DepexError(Exception):
    pass


def read_guids(include_dir):
    """NAME -> 16 GUID bytes for every <NAME>_GUID macro in include_dir/*.h."""
    guids = {}
    headers = sorted(glob.glob(os.path.join(include_dir, "*.h")))
    if not headers:
        raise DepexError("no headers in %s" % include_dir)
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
        for match in _MACRO.finditer(text):
            name = match.group(1)
            data1, data2, data3 = (int(match.group(i), 16) for i in (2, 3, 4))
            data4 = [int(x, 16) for x in match.group(5).split(",")]
            if data1 > 0xFFFFFFFF or data2 > 0xFFFF or data3 > 0xFFFF or max(data4) > 0xFF:
                raise DepexError("%s: %s_GUID has a field out of range" % (path, name))
            value = struct.pack("<IHH", data1, data2, data3) + bytes(data4)
            if name in guids and guids[name] != value:
                raise DepexError("%s_GUID is defined twice with different values" % name)
            guids[name] = value
    return guids


def encode(guids):
    """PUSH each GUID, AND after every one but the first, END. No GUIDs: TRUE END."""
    if not guids:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for index, guid in enumerate(guids):
        out.append(DEPEX_PUSH)
        out += guid
        if index:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def build(include_dir, names):
    known = read_guids(include_dir)
    missing = [name for name in names if name not in known]
    if missing:
        raise DepexError("no <NAME>_GUID macro in %s/*.h for: %s" % (include_dir,
                                                                     " ".join(missing)))
    return encode([known[name] for name in names])


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a DXE dependency expression.")
    parser.add_argument("--include", required=True, help="folder of the public headers")
    parser.add_argument("names", nargs="+", help="protocols, as the NAME of NAME_GUID")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    names = [n for arg in args.names for n in arg.split()]
    try:
        data = build(args.include, names)
    except (OSError, DepexError) as error:
        print("depex.py: %s" % error, file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
