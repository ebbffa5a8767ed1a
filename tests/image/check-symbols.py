#!/usr/bin/env python3
"""The image's debugging copy holds the image's code and data at the image's addresses.

  check-symbols.py IMAGE SYMBOLS

The debugger and the crash reports place addresses of the running image with the copy
(PlatformRuntimeDxe.debug.efi), so every section of the image must be in the copy at the
same RVA with the same bytes, with the same entry point and exports. The two are linked
alike (cmake/EfiImage.cmake), so their debug directories are the same size; the one
difference allowed is in the debug directory, whose entries carry a time stamp taken from
each file's own contents, and which lld-link puts in front of the export directory:
.rdata is compared up to it, and the exports by name and RVA.
"""
import struct
import sys

# Data directory indexes of the optional header.
EXPORT, DEBUG = 0, 6


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit(f"{path}: not a PE image")
        count = struct.unpack_from("<H", data, pe + 6)[0]
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise SystemExit(f"{path}: not PE32+")
        self.entry = struct.unpack_from("<I", data, optional + 16)[0]
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(directories)]
        self.sections = {}
        for index in range(count):
            header = optional + optional_size + 40 * index
            name, virtual_size, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, header)
            body = data[raw:raw + min(virtual_size, raw_size)]
            # Bytes past the raw data read as zeros when loaded.
            body += bytes(max(0, virtual_size - raw_size))
            self.sections[name.rstrip(b"\0").decode()] = (rva, body)

    def read(self, rva, size):
        for start, body in self.sections.values():
            if start <= rva and rva + size <= start + len(body):
                return body[rva - start:rva - start + size]
        raise SystemExit(f"RVA 0x{rva:x} is in no section")

    def cstring(self, rva):
        out = b""
        while True:
            byte = self.read(rva + len(out), 1)
            if byte == b"\0":
                return out.decode()
            out += byte

    def exports(self):
        rva, size = self.directories[EXPORT]
        if size == 0:
            return {}
        header = self.read(rva, 40)
        base, functions, names, function_table, name_table, ordinal_table = struct.unpack_from(
            "<IIIIII", header, 16)
        result = {}
        for index in range(names):
            name = self.cstring(struct.unpack("<I", self.read(name_table + 4 * index, 4))[0])
            ordinal = struct.unpack("<H", self.read(ordinal_table + 2 * index, 2))[0]
            result[name] = struct.unpack("<I", self.read(function_table + 4 * ordinal, 4))[0]
        return result


def main():
    image_path, symbols_path = sys.argv[1:3]
    image, symbols = Pe(image_path), Pe(symbols_path)
    failures = []

    def check(ok, what):
        print(f"{'PASS' if ok else 'FAIL'} {what}")
        if not ok:
            failures.append(what)

    check(image.entry == symbols.entry,
          f"entry point RVA 0x{image.entry:x} in the image, 0x{symbols.entry:x} in the copy")
    check(image.image_base == symbols.image_base,
          f"ImageBase 0x{image.image_base:x} in the image, 0x{symbols.image_base:x} in the copy")
    debug_rva, debug_size = symbols.directories[DEBUG]
    if debug_size == 0:
        debug_rva = 0xFFFFFFFF
    for name, (rva, body) in image.sections.items():
        if name not in symbols.sections:
            check(False, f"section {name} of the image is missing from the copy")
            continue
        copy_rva, copy_body = symbols.sections[name]
        compared = body
        if copy_rva <= debug_rva < copy_rva + len(copy_body):
            compared = body[:debug_rva - copy_rva]
        same = copy_rva == rva and copy_body[:len(compared)] == compared
        first = next((i for i in range(min(len(compared), len(copy_body)))
                      if compared[i] != copy_body[i]), None)
        check(same, f"section {name}: RVA 0x{rva:x}, 0x{len(compared):x} bytes "
              + ("the same in the copy" if same else
                 f"differ (copy at RVA 0x{copy_rva:x}, first difference at +0x{first or 0:x})"))
    image_exports, symbol_exports = image.exports(), symbols.exports()

    def listed(exports):
        return ", ".join(f"{name} 0x{rva:x}" for name, rva in sorted(exports.items())) or "none"

    check(image_exports == symbol_exports and bool(image_exports),
          f"exports {listed(image_exports)} the same in the copy"
          if image_exports == symbol_exports else
          f"exports differ: image {listed(image_exports)}; copy {listed(symbol_exports)}")
    if failures:
        print(f"FAIL {len(failures)} difference(s) between {image_path} and {symbols_path}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
