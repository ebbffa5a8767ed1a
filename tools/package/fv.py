#!/usr/bin/env python3
"""Firmware volumes (PI specification, volume 3): reading them, adding FFS files to the
LZMA-compressed DXE volume of a firmware image, and writing the image back whole.

  fv.py insert --base IN.fd --out OUT.fd A.ffs [B.ffs ...]
  fv.py volume --out OUT.fv A.ffs [B.ffs ...]
  fv.py list IMAGE|VOLUME|FILE.ffs

A firmware image holds volumes one after another. The DXE volume of the firmware we boot
is not stored plainly: a volume-image file of the outer volume carries a GUID-defined
section (LZMA), whose decompressed stream holds the PEI and the DXE volumes as volume-image
sections. insert decompresses that stream, writes the new files into the DXE volume's free
space (8-byte file alignment, pad files for larger data alignments), compresses the stream
again and puts it back in the same file of the outer volume. The image keeps its size and
everything after that file keeps its offset (the SEC volume with the reset vector sits at
the top of the image). A file's State is stored in the form the volume's erase polarity
asks for, whichever form the .ffs holds it in.
"""
import argparse
import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ffs  # noqa: E402

FVH_SIGNATURE = b"_FVH"
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT = 0x001F0000
EFI_FVB2_WEAK_ALIGNMENT = 0x80000000
FV_HEADER_MIN = 56  # up to the block map
FVH_REVISION = 2
EXT_HEADER_MIN = 20  # the volume's name and the extended header's size
FILE_ALIGNMENT = 8
LZMA_SECTION_GUID = ffs.guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
LZMA_HEADER_SIZE = 13  # properties byte, dictionary size, uncompressed size
GUID_DEFINED_HEADER = 20  # section definition GUID, DataOffset, Attributes
PAD_NAME = b"\xff" * 16


class FvError(Exception):
    pass


class NoCompressedDxe(FvError):
    pass


def checksum16(data):
    """The 16-bit word that makes the sum of the words of data plus itself zero."""
    total = sum(struct.unpack("<%dH" % (len(data) // 2), data[:len(data) // 2 * 2]))
    return (-total) & 0xFFFF


class Volume:
    """One firmware volume: header fields, its files in order and where free space starts."""

    def __init__(self, raw, offset=0):
        if len(raw) < FV_HEADER_MIN or raw[40:44] != FVH_SIGNATURE:
            raise FvError("no volume signature at 0x%x" % offset)
        self.offset = offset
        (self.length, _, self.attributes, self.header_length, self.checksum,
         self.ext_header_offset, _, self.revision) = struct.unpack_from("<QIIHHHBB", raw, 32)
        if self.length > len(raw):
            raise FvError("volume at 0x%x: length 0x%x out of bounds" % (offset, self.length))
        # A header shorter than its own fields, or longer than the volume, holds no volume
        # (and a volume of no length would be found again at the same place).
        if self.header_length < FV_HEADER_MIN:
            raise FvError("volume at 0x%x: header length 0x%x, shorter than a volume header" % (
                offset, self.header_length))
        if self.header_length > self.length:
            raise FvError("volume at 0x%x: header length 0x%x exceeds its length 0x%x" % (
                offset, self.header_length, self.length))
        # Revision 2 is the only layout of the header and its files that these tools read.
        if self.revision != FVH_REVISION:
            raise FvError("volume at 0x%x: revision %d, not %d" % (offset, self.revision,
                                                                FVH_REVISION))
        self.raw = bytes(raw[:self.length])
        self.file_system = ffs.guid_text(raw[16:32])
        self.erase_polarity = 1 if self.attributes & EFI_FVB2_ERASE_POLARITY else 0
        self.erased = 0xFF if self.erase_polarity else 0x00
        self.files = []
        self.free_offset = self._walk()
        self._check_ext_header()

    @property
    def alignment(self):
        return 1 << ((self.attributes & EFI_FVB2_ALIGNMENT) >> 16)

    def header_problems(self):
        found = []
        if checksum16(self.raw[:self.header_length]) != 0:
            found.append("volume header checksum")
        return found

    def _walk(self):
        offset = ffs.align_up(self.header_length, FILE_ALIGNMENT)
        empty = bytes([self.erased]) * ffs.FILE_HEADER_SIZE
        while offset + ffs.FILE_HEADER_SIZE <= self.length:
            if self.raw[offset:offset + ffs.FILE_HEADER_SIZE] == empty:
                break
            entry = ffs.FfsFile(self.raw[offset:self.length], self.erase_polarity, offset)
            self.files.append(entry)
            offset = ffs.align_up(offset + entry.size, FILE_ALIGNMENT)
        offset = min(offset, self.length)
        if any(b != self.erased for b in self.raw[offset:]):
            raise FvError("volume at 0x%x: free space from 0x%x is not erased" % (self.offset,
                                                                               offset))
        return offset

    def _check_ext_header(self):
        """An extended header lies in the data of the pad file that starts the volume (as
        the firmware's build puts it): the files are then walked from the header's end,
        as the firmware walks them from the extended header's end. One anywhere else
        would have the two readings differ."""
        at = self.ext_header_offset
        if at == 0:
            return
        first = self.files[0] if self.files else None
        inside = (first is not None and first.type == ffs.FV_FILETYPE_FFS_PAD and
                  first.offset + first.header_size <= at and
                  at + EXT_HEADER_MIN <= first.offset + first.size)
        if inside:
            size = struct.unpack_from("<I", self.raw, at + 16)[0]
            inside = EXT_HEADER_MIN <= size <= first.offset + first.size - at
        if not inside:
            raise FvError("volume at 0x%x: extended header at 0x%x is not inside the pad file "
                          "that starts the volume" % (self.offset, at))

    def problems(self):
        found = ["0x%x: %s" % (self.offset, p) for p in self.header_problems()]
        for entry in self.files:
            found += ["file %s at 0x%x: %s" % (entry.guid, entry.offset, p)
                      for p in entry.problems()]
            if entry.type != ffs.FV_FILETYPE_FFS_PAD and (
                    entry.offset + entry.header_size) % entry.alignment:
                found.append("file %s at 0x%x: data not at its alignment 0x%x" % (
                    entry.guid, entry.offset, entry.alignment))
        return found


def pad_file(size, erase_polarity):
    """A pad file of exactly size bytes (at least a header): erased data, no name."""
    if size < ffs.FILE_HEADER_SIZE:
        raise FvError("no pad file is 0x%x bytes long" % size)
    erased = b"\xff" if erase_polarity else b"\0"
    return ffs.build_file(PAD_NAME, ffs.FV_FILETYPE_FFS_PAD,
                          erased * (size - ffs.FILE_HEADER_SIZE), erase_polarity=erase_polarity,
                          checksum=False)


def in_polarity(entry, erase_polarity):
    """The file's bytes with its state stored for the volume's erase polarity."""
    raw = bytearray(entry.raw)
    raw[23] = ffs.stored_state(entry.state, erase_polarity)
    return bytes(raw)


def read_ffs(data, label="file"):
    """An .ffs file with its State in the logical form (as ffs.py writes it) or stored for
    erase polarity 1 (as a file taken out of such a volume has it); checked before it goes
    anywhere. A valid state is valid in one of the two forms only."""
    for polarity in (0, 1):
        try:
            entry = ffs.FfsFile(data, polarity)
        except ffs.FfsError as error:
            raise FvError("%s: %s" % (label, error)) from None
        if not entry.problems():
            if entry.size != len(data):
                raise FvError("%s: 0x%x bytes after the file" % (label, len(data) - entry.size))
            return entry
    raise FvError("%s: %s" % (label, ", ".join(ffs.FfsFile(data, 0).problems())))


def insert_files(raw, new_files):
    """The volume raw with new_files (FfsFile) written after its last file. Files keep
    their data alignment counted from the volume's start; when one needs more than the
    volume says it has, the volume's alignment is raised to it, so whoever places the
    volume (the section stream around it) places it there."""
    volume = Volume(raw)
    out = bytearray(volume.raw)
    names = {entry.name for entry in volume.files if entry.type != ffs.FV_FILETYPE_FFS_PAD}
    attributes = volume.attributes
    at = volume.free_offset
    for entry in new_files:
        if entry.name in names:
            raise FvError("the volume already has a file %s" % entry.guid)
        names.add(entry.name)
        at = ffs.align_up(at, FILE_ALIGNMENT)
        alignment = max(entry.alignment, FILE_ALIGNMENT)
        target = at
        while (target + entry.header_size) % alignment or 0 < target - at < ffs.FILE_HEADER_SIZE:
            target += FILE_ALIGNMENT
        end = target + entry.size
        if end > volume.length:
            raise FvError("%s does not fit: it needs 0x%x bytes from 0x%x, the volume has 0x%x "
                          "free" % (entry.guid, end - at, at, volume.length - at))
        if target > at:
            out[at:target] = pad_file(target - at, volume.erase_polarity)
        out[target:end] = in_polarity(entry, volume.erase_polarity)
        at = end
        if alignment > volume.alignment and not attributes & EFI_FVB2_WEAK_ALIGNMENT:
            attributes = (attributes & ~EFI_FVB2_ALIGNMENT) | (
                (alignment.bit_length() - 1) << 16)
    if attributes != volume.attributes:
        struct.pack_into("<I", out, 44, attributes)
        struct.pack_into("<H", out, 50, 0)
        struct.pack_into("<H", out, 50, checksum16(out[:volume.header_length]))
    return bytes(out)


# ---- Section streams and the compressed section --------------------------------------------


def relayout_stream(sections):
    """A section stream from (type, body) pairs where every volume-image section's volume
    lands at its own alignment counted from the stream's start: the RAW section before it
    is the pad that does that and is made anew (zeros, as the firmware's build writes it).
    The firmware decompresses the stream into pages of its own, so up to 4 KiB that is the
    volume's alignment in memory too; a volume that asks for more is copied to pages
    aligned for it by the firmware's volume-image handling. With the volumes' alignments
    unchanged this gives back the stream as the firmware's build laid it out."""
    parts = []
    for index, (section_type, body) in enumerate(sections):
        nxt = sections[index + 1][0] if index + 1 < len(sections) else None
        if section_type == ffs.SECTION_RAW and nxt == ffs.SECTION_FIRMWARE_VOLUME_IMAGE:
            continue
        alignment = 1
        if section_type == ffs.SECTION_FIRMWARE_VOLUME_IMAGE:
            alignment = max(Volume(body).alignment, FILE_ALIGNMENT)
        parts.append((section_type, body, alignment))
    return ffs.layout_sections(parts)


def lzma_decompress(data):
    if len(data) < LZMA_HEADER_SIZE:
        raise FvError("LZMA data too short")
    size = struct.unpack_from("<Q", data, 5)[0]
    try:
        out = lzma.decompress(data, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as error:
        # liblzma stops at the size the header gives: a stream of another size is corrupt.
        raise FvError("LZMA header says 0x%x bytes, the stream does not decompress to them "
                      "(%s)" % (size, error)) from None
    if size != len(out):
        raise FvError("LZMA header says 0x%x bytes, the stream has 0x%x" % (size, len(out)))
    return out


def lzma_compress(data, like):
    """data in the 'alone' layout with the properties and dictionary size of the header
    like, and the real uncompressed size in the header: the firmware's decompressor sizes
    its buffer from it (Python writes 'unknown', all ones)."""
    props = like[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = struct.unpack_from("<I", like, 1)[0]
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}]
    out = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters))
    struct.pack_into("<Q", out, 5, len(data))
    return bytes(out)


class CompressedDxe:
    """Where the DXE volume sits in an image: the top-level volume, the volume-image file,
    the GUID-defined section, and the decompressed stream's sections."""

    def __init__(self, image):
        for volume in top_level_volumes(image):
            for entry in volume.files:
                if entry.type != ffs.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                    continue
                for s_offset, s_type, s_header, body in entry.sections():
                    if s_type != ffs.SECTION_GUID_DEFINED or body[:16] != LZMA_SECTION_GUID:
                        continue
                    data_offset, s_attributes = struct.unpack_from("<HH", body, 16)
                    stream = lzma_decompress(body[data_offset - s_header:])
                    sections = [(t, b) for _, t, _, b in ffs.parse_sections(stream)]
                    for index, (t, b) in enumerate(sections):
                        if t == ffs.SECTION_FIRMWARE_VOLUME_IMAGE and any(
                                f.type == ffs.FV_FILETYPE_DXE_CORE for f in Volume(b).files):
                            self.volume = volume
                            self.file = entry
                            self.section_offset = s_offset
                            self.guid_header = body[:data_offset - s_header]
                            self.lzma_header = body[data_offset - s_header:][:LZMA_HEADER_SIZE]
                            self.stream = stream
                            self.sections = sections
                            self.dxe_index = index
                            return
        found = "no LZMA-compressed volume with a DXE core in the image"
        if bad_volumes(image):
            found += " (%s)" % "; ".join(bad_volumes(image))
        raise NoCompressedDxe(found)

    @property
    def dxe(self):
        return self.sections[self.dxe_index][1]

    def rebuild(self, image, dxe_raw):
        """The whole image with dxe_raw in place of the DXE volume."""
        sections = list(self.sections)
        sections[self.dxe_index] = (ffs.SECTION_FIRMWARE_VOLUME_IMAGE, dxe_raw)
        stream = relayout_stream(sections)
        compressed = lzma_compress(stream, self.lzma_header)
        # The GUID-defined section: same GUID and attributes, DataOffset for the header
        # that the new size needs, any bytes between the header and the data kept.
        extra = self.guid_header[GUID_DEFINED_HEADER:]
        body_size = GUID_DEFINED_HEADER + len(extra) + len(compressed)
        header = ffs.section_header_size(body_size)
        guid_body = (self.guid_header[:16] +
                     struct.pack("<HH", header + GUID_DEFINED_HEADER + len(extra),
                                 struct.unpack_from("<H", self.guid_header, 18)[0]) + extra)
        old = self.file
        data = bytearray()
        for offset, section_type, header_size, body in old.sections():
            data += b"\0" * (ffs.align_up(len(data), 4) - len(data))
            if offset == self.section_offset:
                data += ffs.section(ffs.SECTION_GUID_DEFINED, guid_body + compressed)
            else:
                data += old.data[offset:offset + header_size + len(body)]
        new_file = ffs.file_bytes(old.name, old.type, old.attributes, bytes(data), old.raw_state)
        return replace_file(image, self.volume, old, new_file)


def replace_file(image, volume, old, new_file):
    """The image with old (a file of the top-level volume) replaced by new_file in the same
    place; what follows keeps its offset."""
    index = volume.files.index(old)
    following = volume.files[index + 1:]
    room_end = following[0].offset if following else volume.length
    room = room_end - old.offset
    if len(new_file) > room:
        raise FvError("the recompressed file needs 0x%x bytes, there are 0x%x before what "
                      "follows it" % (len(new_file), room))
    rest = room - len(new_file)
    filler = bytes([volume.erased]) * rest
    if following and rest:
        # The next file header stays where it is, at an 8-byte boundary: the new file's
        # end is aligned up to one with erased bytes, and a pad file takes what is left.
        gap = ffs.align_up(len(new_file), FILE_ALIGNMENT) - len(new_file)
        filler = bytes([volume.erased]) * gap
        if 0 < rest - gap < ffs.FILE_HEADER_SIZE:
            raise FvError("no room for a pad file after the recompressed file")
        if rest > gap:
            filler += pad_file(rest - gap, volume.erase_polarity)
    out = bytearray(image)
    start = volume.offset + old.offset
    out[start:start + room] = new_file + filler
    return bytes(out)


def scan_volumes(image):
    """The volumes of an image, found by their signature at 16-byte boundaries and
    skipped over whole, and what was wrong with each signature that did not start a
    volume that reads (it may be a stray match in data between volumes, or a volume the
    tools must not write into)."""
    volumes, bad = [], []
    position = 0
    while True:
        found = image.find(FVH_SIGNATURE, position + 40)
        if found < 0:
            return volumes, bad
        start = found - 40
        if start % 16 == 0:
            try:
                volume = Volume(image[start:], start)
            except (FvError, ffs.FfsError) as error:
                bad.append("volume signature at 0x%x: %s" % (start, error))
                volume = None
            if volume is not None:
                volumes.append(volume)
                position = start + volume.length
                continue
        position = start + 1


def top_level_volumes(image):
    return scan_volumes(image)[0]


def bad_volumes(image):
    return scan_volumes(image)[1]


FFS2_FILE_SYSTEM = ffs.guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
BLOCK_SIZE = 0x1000
# Erase polarity 1, read/write/lock capabilities and states, 16-byte alignment (raised by
# insert_files when a file needs more).
NEW_VOLUME_ATTRIBUTES = 0x0004FEFF


def new_volume(ffs_files):
    """A volume of its own holding ffs_files, just large enough (whole 4 KiB blocks): how
    a single FFS is shown to a volume parser."""
    header_length = FV_HEADER_MIN + 16  # one block-map entry and the terminating one
    need = ffs.align_up(header_length, FILE_ALIGNMENT)
    for entry in ffs_files:
        need = ffs.align_up(need, FILE_ALIGNMENT) + entry.size + entry.alignment + (
            ffs.FILE_HEADER_SIZE)
    length = ffs.align_up(need, BLOCK_SIZE)
    header = bytearray(b"\0" * 16 + FFS2_FILE_SYSTEM +
                       struct.pack("<Q4sIHHHBB", length, FVH_SIGNATURE, NEW_VOLUME_ATTRIBUTES,
                                   header_length, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // BLOCK_SIZE, BLOCK_SIZE, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(header))
    raw = bytes(header) + b"\xff" * (length - header_length)
    return insert_files(raw, ffs_files)


def insert(image, ffs_files):
    located = CompressedDxe(image)
    dxe = insert_files(located.dxe, ffs_files)
    return located.rebuild(image, dxe)


def describe_file(entry, indent="  "):
    return ("%sfile %s type 0x%02x size 0x%x %s" % (indent, entry.guid, entry.type, entry.size,
                                                    entry.ui_name() or "")).rstrip()


def describe_volume(volume, title):
    lines = ["%s size 0x%x free 0x%x" % (title, volume.length,
                                         volume.length - volume.free_offset)]
    for entry in volume.files:
        lines.append(describe_file(entry))
    return lines


def describe(image):
    """A listing of an image (its volumes and files, and the compressed DXE volume's files
    when it has one), or of a single .ffs file and its sections, and the problems a
    volume's reader would reject. Anything that does not read is an error, not left
    out."""
    volumes, bad = scan_volumes(image)
    if bad:
        raise FvError("; ".join(bad))
    if not volumes:
        entry = read_ffs(image, "not a volume nor an FFS file")
        lines = [describe_file(entry, "")]
        if entry.has_sections:
            for offset, section_type, header, body in entry.sections():
                lines.append("  section 0x%02x at 0x%x size 0x%x" % (
                    section_type, entry.header_size + offset, header + len(body)))
        return "\n".join(lines), []
    lines, problems = [], []
    for volume in volumes:
        lines += describe_volume(volume, "volume at 0x%x" % volume.offset)
        problems += ["volume at 0x%x: %s" % (volume.offset, p) for p in volume.problems()]
    try:
        located = CompressedDxe(image)
    except NoCompressedDxe:
        return "\n".join(lines), problems
    dxe = Volume(located.dxe)
    lines += describe_volume(dxe, "DXE volume")
    problems += ["DXE volume: %s" % p for p in dxe.problems()]
    return "\n".join(lines), problems


def main(argv=None):
    ffs.exit_on_termination()
    parser = argparse.ArgumentParser(
        description="Firmware volume tool.",
        usage="%(prog)s insert --base IN.fd --out OUT.fd [FILE.ffs ...]\n"
              "       %(prog)s volume --out OUT.fv FILE.ffs [FILE.ffs ...]\n"
              "       %(prog)s list IMAGE|VOLUME|FILE.ffs")
    sub = parser.add_subparsers(dest="command", required=True, prog=parser.prog)
    p_insert = sub.add_parser("insert", help="add FFS files to the DXE volume of an image",
                              usage="%(prog)s --base IN.fd --out OUT.fd [FILE.ffs ...]")
    p_insert.add_argument("--base", required=True)
    p_insert.add_argument("--out", required=True)
    p_insert.add_argument("files", nargs="*")
    p_volume = sub.add_parser("volume", help="write a volume of its own with the FFS files",
                              usage="%(prog)s --out OUT.fv FILE.ffs [FILE.ffs ...]")
    p_volume.add_argument("--out", required=True)
    p_volume.add_argument("files", nargs="+")
    p_list = sub.add_parser("list", help="list the volumes and files of an image",
                            usage="%(prog)s IMAGE|VOLUME|FILE.ffs")
    p_list.add_argument("image", metavar="IMAGE|VOLUME|FILE.ffs",
                        help="a firmware image, a firmware volume or one FFS file")
    args = parser.parse_args(argv)
    try:
        if args.command == "list":
            with open(args.image, "rb") as f:
                text, problems = describe(f.read())
            print(text)
            for problem in problems:
                print("fv.py: %s" % problem, file=sys.stderr)
            return 1 if problems else 0
        files = []
        for path in args.files:
            with open(path, "rb") as f:
                files.append(read_ffs(f.read(), path))
        if args.command == "volume":
            write(args.out, new_volume(files))
            return 0
        with open(args.base, "rb") as f:
            image = f.read()
        out = insert(image, files)
        if len(out) != len(image):
            raise FvError("internal error: the image changed size")
        write(args.out, out)
    except (OSError, FvError, ffs.FfsError, lzma.LZMAError, struct.error) as error:
        print("fv.py: %s" % error, file=sys.stderr)
        return 1
    return 0


def write(path, data):
    ffs.write_output(path, data)


if __name__ == "__main__":
    sys.exit(main())
