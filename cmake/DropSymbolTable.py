#!/usr/bin/env python3
"""Drops the COFF symbol table lld-link appends to an image linked with /debug:dwarf.

  DropSymbolTable.py IMAGE

An image with a debugging copy is linked with /debug:dwarf from objects without debugging
information, so that it carries the same debug directory (a CodeView record and the repro
entry) as the copy and every section lies at the same RVA in both. The link also appends a
symbol table after the last section's raw data, which no loader reads: this cuts the file
there and clears the two header fields that point at it.
"""
import struct
import sys


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: not a PE image")
    count, _, table, symbols = struct.unpack_from("<HIII", data, pe + 6)
    if table == 0:
        return 0
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    end = 0
    for index in range(count):
        header = pe + 24 + optional_size + 40 * index
        raw_size, raw = struct.unpack_from("<II", data, header + 16)
        end = max(end, raw + raw_size)
    if table < end:
        raise SystemExit(f"{path}: the symbol table at 0x{table:x} lies inside the sections "
                         f"(their raw data ends at 0x{end:x})")
    struct.pack_into("<II", data, pe + 12, 0, 0)
    with open(path, "wb") as f:
        f.write(data[:table])
    return 0


if __name__ == "__main__":
    sys.exit(main())
