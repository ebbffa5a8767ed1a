#!/usr/bin/env python3
"""Writes the hand-made seeds of the engine fuzzers into corpus/RegisterEngine and
corpus/CpuIdentification: every CSR box type and function block, every address type, and
identification queries on each known processor; and a few HOB lists at the list's end
into corpus/HobWalk. The harnesses read their inputs with
FuzzedDataProvider: byte strings from the front, integers from the back (the last byte
is the most significant byte of the first integer), so the board's values are packed at
the end in reverse order of consumption."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def tail(*fields):
    """Integers in consumption order, each (value, bytes), packed for the back."""
    out = b""
    for value, size in fields:
        out = value.to_bytes(size, "little") + out
    return out


def board(flags=0, cpuid=0x000806F5, platform_id=0, die=0, pcd22=0xE0000000, map_patches=()):
    # EngineBoard: flags, CPUID, two MSRs, token 22, then the address-map patches
    # (offset, byte), three empty patch lists and no device words.
    fields = [(flags, 2), (cpuid, 4), (platform_id, 8), (die, 8), (pcd22, 8),
              (len(map_patches), 1)]
    for offset, value in map_patches:
        fields += [(offset, 2), (value, 1)]
    return fields + [(0, 1), (0, 1), (0, 1), (0, 1)]


def record(address, extra, attributes, operation):
    return struct.pack("<III", address, extra, attributes) + bytes([operation])


def csr(box, block, instance=0, socket=0, mode=0, offset=0x40, width=2):
    address = (box << 24) | (block << 20) | (width << 16) | offset
    extra = instance | socket << 8 | mode << 16
    return record(address, extra, 2, 2)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def guid_bytes(data1, data2, data3, data4):
    return struct.pack("<IHH", data1, data2, data3) + bytes(data4)


PLATFORM_INFO = guid_bytes(0xF57999FB, 0x8A39, 0x4D3E, [0xBE, 0x5E, 0x86, 0xDF, 0xC7, 0x9D, 0xCA, 0x0D])


def hob(kind, body, length=None):
    return struct.pack("<HHI", kind, 8 + len(body) if length is None else length, 0) + body


def handoff(end_offset, length=56):
    return hob(1, struct.pack("<II", 9, 0) + bytes(32) + struct.pack("<Q", end_offset), length)


def hob_walk_seeds():
    info = hob(4, PLATFORM_INFO + bytes(range(28)))
    # The list's own handoff HOB naming the end-of-list HOB (56 + 8 + 52), and one that
    # names an end inside the platform information HOB.
    write("HobWalk", "handoff-own-end", handoff(56 + 8 + len(info)) + hob(3, b"") + info)
    write("HobWalk", "handoff-end-inside-last-hob", handoff(56 + 8 + len(info) - 1) + hob(3, b"") + info)
    # A length that jumps over the end-of-list HOB the harness appends.
    write("HobWalk", "jump-over-the-end", info + hob(3, b"", 16))
    # A handoff HOB too short to name the end: the list is bounded by its end-of-list HOB.
    write("HobWalk", "handoff-too-short", hob(1, bytes(40)) + info)


def main():
    hob_walk_seeds()
    # Every slot of the box table, eight box types a seed, with a few instance and mode
    # choices.
    for first in range(0, 57, 8):
        for instance, mode, socket in ((0, 0, 0), (1, 0, 1), (9, 1, 0), (0xA3, 0, 0)):
            records = b"".join(csr(box, block, instance, socket, mode)
                               for box in range(first, min(first + 8, 57))
                               for block in range(8))
            name = "csr-boxes-%02d-%02d-instance-%02x-mode-%d-socket-%d" % (
                first, min(first + 7, 56), instance, mode, socket)
            write("RegisterEngine", name, records + tail(*board()))
    # An indexed reference through the sample board's table (box 17, block 0, entry 1).
    write("RegisterEngine", "csr-indexed", record(0x11080001, 0, 2, 2) + tail(*board()))
    # The other address types, at every width code.
    others = b""
    for width in range(8):
        op_width = width << 3
        others += record(0x00108010, 1, 0, 0 | op_width)
        others += record(0x00108010, 1, 1, 1 | op_width)
        others += record(0x80000843, 0, 3, 3 | op_width | 0x40)
        others += record(0x10, 0x00010300, 4, 4 | op_width)
        others += record(0x20, (31 << 7) | (3 << 15) | (1 << 23) | 1, 5, 5 | op_width)
    write("RegisterEngine", "address-types", others + tail(*board()))
    write("RegisterEngine", "address-types-unusable-mmcfg-no-map",
          others + tail(*board(flags=0x40)))
    # No PCD protocol at all and an unusable MmcfgBase (offset 301): the token-22
    # fallback has nothing to read.
    write("RegisterEngine", "no-pcd-protocol-mmcfg-fallback",
          others + tail(*board(flags=0x18, map_patches=[(301 + i, 0) for i in range(4)])))

    # Identification: each known processor, stepping 0 to 8, asked the handlers' three
    # questions and the per-socket ones, before and after boot services end.
    signatures = (0x806F0, 0xA06D0, 0xA06F0, 0xB0660, 0xC06F0, 0xA06E0)
    queries = [(0, 6, 0x1FF), (0, 11, 0x1FF), (0, 6, 0x5F), (0, 8, 0x10), (1, 0, 0), (1, 1, 0),
               (2, 1, 0), (3, 0, 3), (3, 1, 12), (1, 4, 0)]
    for index, signature in enumerate(signatures):
        for stepping in (0, 1, 5, 8):
            for flags, record_kind in ((0, "hob"), (0x01, "ended"), (0x04, "null-record")):
                fields = board(flags=flags, cpuid=signature | stepping,
                               platform_id=4 << 50, die=1 << 63)
                fields += [(1, 1), (index, 1), (stepping, 1), (3, 1)]
                for kind, a, b in queries:
                    fields += [(kind, 1), (a, 1), (b, 2)]
                name = "cpu-%05x-stepping-%d-%s" % (signature, stepping, record_kind)
                write("CpuIdentification", name, tail(*fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
