#!/usr/bin/env python3
"""The image's size budgets: the memory it takes once loaded (SizeOfImage) and its size
compressed with LZMA in the "alone" layout a compressed firmware volume section holds.
The file size itself is not budgeted: it follows the file alignment.

  image-budget.py IMAGE

One line per budget, tab-separated: figure, measured, budget, "met" or "NOT MET".
Exits 1 when a budget is not met, 2 when the file is no PE32+ image.
"""
import lzma
import struct
import sys

SIZE_OF_IMAGE_BUDGET = 0xB000
LZMA_BUDGET = 14 * 1024


def size_of_image(data):
    """SizeOfImage of the PE32+ optional header."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 24 + 60:
        raise ValueError("no PE header")
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    return struct.unpack_from("<I", data, optional + 56)[0]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as image:
        data = image.read()
    try:
        loaded = size_of_image(data)
    except ValueError as error:
        print(f"{sys.argv[1]}: {error}", file=sys.stderr)
        return 2
    compressed = len(lzma.compress(data, format=lzma.FORMAT_ALONE))
    rows = [
        ("SizeOfImage, bytes", loaded, SIZE_OF_IMAGE_BUDGET, f"0x{loaded:X}", "0xB000"),
        ("LZMA-compressed image, bytes", compressed, LZMA_BUDGET, str(compressed), "14336 (14 KiB)"),
    ]
    met = True
    for figure, measured, budget, measured_text, budget_text in rows:
        verdict = "met" if measured <= budget else "NOT MET"
        met = met and measured <= budget
        print(f"{figure}\t{measured_text}\t<= {budget_text}\t{verdict}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
