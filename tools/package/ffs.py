#!/usr/bin/env python3
"""Firmware file system (FFS) files as the PI specification (volume 3) lays them out:
building a driver's file from its image, dependency expression, name and version, and
reading files and sections back.

  ffs.py --guid G --type driver|dxe-driver --pe32 X.efi [--depex X.depex] --ui NAME
         [--version STR] [--build N] -o X.ffs

A file is a 24-byte header (name GUID, header checksum, data checksum, type, attributes,
3-byte size, state) followed by 4-byte-aligned sections, each a 4-byte header (3-byte size,
type) and a body. Files larger than 16 MiB and sections of 16 MiB or more use the extended
headers with a 32-bit or 64-bit size.

The file's State byte is written in its logical form (0x07: header and data valid), as it
reads in a volume whose erased bytes are 0; the volume tool stores it inverted when it puts
the file in a volume whose erased bytes are 0xFF.

The image's section alignment: the PE32 body is placed at the image's SectionAlignment
(4 KiB for the driver) counted from the start of the file data, the file's data-alignment
attributes say so, and the volume tool puts the file data at that alignment in the volume.
The DXE core does not need it (it copies every image into pages of its own before it runs
it, which is why the firmware's own DXE drivers sit unaligned in its volume), but a volume
built for execute-in-place or a build tool that rebases images in place does, and the cost
is at most one page of padding.
"""
import argparse
import os
import signal
import struct
import sys
import uuid

# File types.
FV_FILETYPE_RAW = 0x01
FV_FILETYPE_FREEFORM = 0x02
FV_FILETYPE_DXE_CORE = 0x05
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0

# File attributes.
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA

# State bits, as they read in a volume whose erased bytes are 0 (erase polarity 0). In a
# volume with erase polarity 1 every state bit is stored inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_MARKED_FOR_UPDATE = 0x08
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
VALID_FILE_STATE = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

# Section types.
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_DXE_DEPEX = 0x13

FILE_HEADER_SIZE = 24
FILE_HEADER2_SIZE = 32
SECTION_HEADER_SIZE = 4
SECTION_HEADER2_SIZE = 8
MAX_SIZE24 = 0xFFFFFF
# Names tried for an output's temporary file, PID first, when stale ones hold the others.
TEMPORARY_NAMES = 100

# Data alignments the 3-bit attribute field can say (index = field value), and the larger
# ones it says with FFS_ATTRIB_DATA_ALIGNMENT_2 set.
_ALIGNMENTS = [1, 16, 128, 512, 1024, 4096, 32768, 65536]
_ALIGNMENTS_2 = [1 << 17, 1 << 18, 1 << 19, 1 << 20, 1 << 21, 1 << 22, 1 << 23, 1 << 24]

FILE_TYPES = {"driver": FV_FILETYPE_DRIVER, "dxe-driver": FV_FILETYPE_DRIVER}


class FfsError(Exception):
    pass


def guid_bytes(text):
    """The 16 bytes of a GUID in its registry form (first three fields little-endian)."""
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def checksum8(data):
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return (-sum(data)) & 0xFF


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def stored_state(state, erase_polarity):
    return (~state & 0xFF) if erase_polarity else state


def logical_state(raw, erase_polarity):
    return (~raw & 0xFF) if erase_polarity else raw


# ---- Sections -----------------------------------------------------------------------------


def section(section_type, body):
    """One section: header and body, with the extended header when the size needs it."""
    size = SECTION_HEADER_SIZE + len(body)
    if size < MAX_SIZE24:
        return size.to_bytes(3, "little") + bytes([section_type]) + body
    size = SECTION_HEADER2_SIZE + len(body)
    return b"\xff\xff\xff" + bytes([section_type]) + struct.pack("<I", size) + body


def ucs2z(text):
    return text.encode("utf-16-le") + b"\0\0"


def ucs2_text(body, what):
    """The text of a UI or VERSION section's string: UCS-2, its terminating NUL dropped."""
    try:
        return body.decode("utf-16-le").rstrip("\0")
    except UnicodeDecodeError as error:
        raise FfsError("%s: not UCS-2 text (%s)" % (what, error.reason)) from None


def ui_section(name):
    return section(SECTION_USER_INTERFACE, ucs2z(name))


def version_section(text, build=0):
    return section(SECTION_VERSION, struct.pack("<H", build) + ucs2z(text))


def section_header_size(body_size):
    """The header a section of body_size bytes gets from section()."""
    return SECTION_HEADER_SIZE if SECTION_HEADER_SIZE + body_size < MAX_SIZE24 else (
        SECTION_HEADER2_SIZE)


def layout_sections(parts):
    """Lays out sections one after another at 4-byte boundaries of the file data.
    parts: (type, body, alignment) with alignment of the body counted from the start of the
    file data (1 for none). A RAW section fills the gap before an aligned body (gaps are
    whole multiples of 4, so any gap holds at least the RAW section's header)."""
    out = bytearray()
    for section_type, body, alignment in parts:
        out += b"\0" * (align_up(len(out), 4) - len(out))
        header = section_header_size(len(body))
        if alignment > 4:
            body_at = align_up(len(out) + header, alignment)
            gap = body_at - header - len(out)
            if gap:
                out += section(SECTION_RAW, b"\0" * (gap - SECTION_HEADER_SIZE))
        out += section(section_type, body)
    return bytes(out)


def parse_sections(data, base=0):
    """The sections of a section stream: list of (offset, type, header size, body)."""
    out = []
    offset = 0
    while offset + SECTION_HEADER_SIZE <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        section_type = data[offset + 3]
        header = SECTION_HEADER_SIZE
        if size == MAX_SIZE24:
            if offset + SECTION_HEADER2_SIZE > len(data):
                raise FfsError("truncated extended section header at 0x%x" % (base + offset))
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = SECTION_HEADER2_SIZE
        if size < header or offset + size > len(data):
            raise FfsError("section at 0x%x: size 0x%x out of bounds" % (base + offset, size))
        out.append((offset, section_type, header, bytes(data[offset + header:offset + size])))
        offset = align_up(offset + size, 4)
    return out


# ---- Files --------------------------------------------------------------------------------


def alignment_attributes(alignment):
    """Attribute bits for a data alignment; the smallest one that holds it."""
    for value, size in enumerate(_ALIGNMENTS):
        if size >= alignment:
            return value << 3, size
    for value, size in enumerate(_ALIGNMENTS_2):
        if size >= alignment:
            return (value << 3) | FFS_ATTRIB_DATA_ALIGNMENT_2, size
    raise FfsError("no FFS data alignment holds 0x%x" % alignment)


def data_alignment(attributes):
    """The file data's alignment that the attribute bits say."""
    value = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        return _ALIGNMENTS_2[value]
    return _ALIGNMENTS[value]


def file_bytes(name, file_type, attributes, data, raw_state):
    """Header and data of a file: the size in the header that fits it (the large-file
    header past 16 MiB), the header checksum and the data checksum (or the fixed 0xAA
    when the attributes ask for none)."""
    attributes &= ~FFS_ATTRIB_LARGE_FILE
    size = FILE_HEADER_SIZE + len(data)
    if size <= MAX_SIZE24:
        size_field, extended = size.to_bytes(3, "little"), b""
    else:
        attributes |= FFS_ATTRIB_LARGE_FILE
        size_field, extended = b"\0\0\0", struct.pack("<Q", FILE_HEADER2_SIZE + len(data))
    header = bytearray(name + bytes([0, 0, file_type, attributes]) + size_field + b"\0" + extended)
    header[16] = checksum8(header)  # with state and data checksum still 0
    header[17] = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = raw_state
    return bytes(header) + data


def build_file(name, file_type, data, alignment=1, erase_polarity=0, checksum=True):
    """A new file in the valid state, its State stored for a volume of the given erase
    polarity (0: the logical form an .ffs holds)."""
    attributes = FFS_ATTRIB_CHECKSUM if checksum else 0
    if alignment > 1:
        attributes |= alignment_attributes(alignment)[0]
    return file_bytes(name, file_type, attributes, data,
                      stored_state(VALID_FILE_STATE, erase_polarity))


class FfsFile:
    """One file read from a volume or an .ffs: the header fields and its data."""

    def __init__(self, raw, erase_polarity=0, offset=0):
        if len(raw) < FILE_HEADER_SIZE:
            raise FfsError("file at 0x%x: truncated header" % offset)
        self.offset = offset
        self.name = bytes(raw[0:16])
        self.header_checksum = raw[16]
        self.data_checksum = raw[17]
        self.type = raw[18]
        self.attributes = raw[19]
        self.raw_state = raw[23]
        self.state = logical_state(raw[23], erase_polarity)
        size = int.from_bytes(raw[20:23], "little")
        self.header_size = FILE_HEADER_SIZE
        if self.attributes & FFS_ATTRIB_LARGE_FILE:
            if len(raw) < FILE_HEADER2_SIZE:
                raise FfsError("file at 0x%x: truncated extended header" % offset)
            size = struct.unpack_from("<Q", raw, 24)[0]
            self.header_size = FILE_HEADER2_SIZE
        if size < self.header_size or size > len(raw):
            raise FfsError("file at 0x%x: size 0x%x out of bounds" % (offset, size))
        self.size = size
        self.header = bytes(raw[:self.header_size])
        self.data = bytes(raw[self.header_size:size])
        self.raw = bytes(raw[:size])

    @property
    def guid(self):
        return guid_text(self.name)

    @property
    def alignment(self):
        return data_alignment(self.attributes)

    def problems(self):
        """What a volume's reader would reject: checksums and state."""
        found = []
        header = bytearray(self.header)
        header[16] = 0
        header[17] = 0
        header[23] = 0
        if checksum8(header) != self.header_checksum:
            found.append("header checksum")
        if self.attributes & FFS_ATTRIB_CHECKSUM:
            if (sum(self.data) + self.data_checksum) & 0xFF:
                found.append("data checksum")
        elif self.data_checksum != FFS_FIXED_CHECKSUM:
            found.append("fixed data checksum is not 0xAA")
        if self.state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID) or (
                self.state & VALID_FILE_STATE) != VALID_FILE_STATE:
            found.append("state 0x%02x" % self.raw_state)
        return found

    def sections(self):
        return parse_sections(self.data)

    @property
    def has_sections(self):
        return self.type not in (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD)

    def ui_name(self):
        if not self.has_sections:
            return None
        for offset, section_type, header, body in self.sections():
            if section_type == SECTION_USER_INTERFACE:
                return ucs2_text(body, "file at 0x%x: UI section at 0x%x" % (
                    self.offset, self.header_size + offset))
        return None


def pe_section_alignment(image):
    """SectionAlignment from a PE32+ image's optional header."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FfsError("not a PE image (no MZ header)")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise FfsError("not a PE image (no PE signature)")
    optional = pe + 24
    if len(image) < optional + 36:
        raise FfsError("not a PE image (its optional header is cut short)")
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in (0x10B, 0x20B):
        raise FfsError("unknown optional header magic 0x%x" % magic)
    return struct.unpack_from("<I", image, optional + 32)[0]


def build_driver(name, file_type, pe32, ui, depex=None, version=None, build=0):
    """A driver's file: DXE_DEPEX (when given), PE32 at the image's section alignment, UI
    and VERSION (when given)."""
    alignment = pe_section_alignment(pe32)
    _, alignment = alignment_attributes(alignment)
    parts = []
    if depex is not None:
        parts.append((SECTION_DXE_DEPEX, depex, 1))
    parts.append((SECTION_PE32, pe32, alignment))
    parts.append((SECTION_USER_INTERFACE, ucs2z(ui), 1))
    if version is not None:
        parts.append((SECTION_VERSION, struct.pack("<H", build) + ucs2z(version), 1))
    return build_file(name, file_type, layout_sections(parts), alignment=alignment)


def write_output(path, data):
    """Writes path whole or not at all: the bytes go to a new temporary file beside it that
    is renamed over it, and removed when the write fails or is interrupted. A file that
    already has the temporary's name (one a killed run left) is never written into, nor
    removed: the next free name is taken."""
    tmp = None
    try:
        # SIGTERM and SIGHUP wait while the temporary is made, so that it is always known
        # when the clean-up below runs.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGHUP})
        try:
            for attempt in range(TEMPORARY_NAMES):
                name = "%s.%d%s.tmp" % (path, os.getpid(), ".%d" % attempt if attempt else "")
                try:
                    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                except FileExistsError:
                    continue
                tmp = name
                break
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if tmp is None:
            raise FfsError("no free name for a temporary file beside %s" % path)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise


def remove_output(path):
    """A refused run leaves no earlier output that could pass for this run's."""
    try:
        os.unlink(path)
    except OSError:
        pass  # none there, or no file (a folder in its place): nothing that passes for it


def exit_on_termination():
    """SIGTERM and SIGHUP unwind like Ctrl-C, so that write_output's clean-up runs."""
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda signum, frame: sys.exit(128 + signum))


def main(argv=None):
    exit_on_termination()
    parser = argparse.ArgumentParser(description="Build an FFS file for a DXE driver.")
    parser.add_argument("--guid", required=True, help="file name GUID")
    parser.add_argument("--type", required=True, choices=sorted(FILE_TYPES))
    parser.add_argument("--pe32", required=True, help="the PE32+ image")
    parser.add_argument("--depex", help="dependency expression (binary)")
    parser.add_argument("--ui", required=True, help="user-interface name")
    parser.add_argument("--version", help="version string")
    parser.add_argument("--build", type=int, default=0, help="build number of the version")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        with open(args.pe32, "rb") as f:
            pe32 = f.read()
        depex = None
        if args.depex:
            with open(args.depex, "rb") as f:
                depex = f.read()
        data = build_driver(guid_bytes(args.guid), FILE_TYPES[args.type], pe32, args.ui, depex,
                            args.version, args.build)
    except (OSError, ValueError, FfsError) as error:
        print("ffs.py: %s" % error, file=sys.stderr)
        inputs = [p for p in (args.pe32, args.depex) if p and os.path.exists(p)]
        if os.path.exists(args.output) and not any(os.path.samefile(p, args.output)
                                                   for p in inputs):
            remove_output(args.output)
        return 1
    # A write that fails, as a stop, leaves the output of the run before as it was.
    try:
        write_output(args.output, data)
    except (OSError, FfsError) as error:
        print("ffs.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
