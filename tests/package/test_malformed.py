"""The package tools on malformed input, by property (Hypothesis): bytes of the package's own
FFS file, of volumes holding it and of an image with an LZMA-compressed DXE volume, with
header fields changed, bytes changed, cut or added, their checksums made right again or
not, and arbitrary bytes. Every input is read or refused by the tool's own error (exit
status 1, each line of standard error "fv.py: ..." or "ffs.py: ..."), within a time limit:
never a traceback, a hang or a half-written output. What fv.py reads without a problem
lists the same files and sections as UEFIExtract's reading of it, wherever UEFIExtract
reads it without complaint.

The run is the same every time (derandomized, a bounded number of examples, no example
database); the inputs that once found a fault stay as explicit examples. PACKAGE_EXAMPLES=N
in the environment asks for N examples a property instead of 150."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import unittest

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "package"))
sys.path.insert(0, HERE)
import depex  # noqa: E402
import ffs  # noqa: E402
import fv  # noqa: E402
from test_tools import (DRIVER_GUID, ScratchTest, blank_volume, compressed_image,  # noqa: E402
                        fake_pe, room_for, run_main)

# Seconds one run of a tool may take; the largest input here reads in milliseconds.
TIME_LIMIT = 10
SETTINGS = settings(derandomize=True, database=None, deadline=None,
                    max_examples=int(os.environ.get("PACKAGE_EXAMPLES", "150")),
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def package_ffs():
    """The package's FFS file (CTest names it), else one built here the same way."""
    path = os.environ.get("PRDXE_PACKAGE_FFS")
    if path:
        with open(path, "rb") as f:
            return f.read()
    return ffs.build_driver(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_DRIVER, fake_pe(0x1000),
                            "PlatformRuntimeDxe", depex=b"\x06\x08", version="1.0", build=0)


# ---- Where the header fields are ----------------------------------------------------------

# Each field: (what it holds, offset, width). What it holds: "size" for lengths, sizes and
# offsets, "code" for types, attributes, states, signatures, revisions and checksums,
# "text" for a character of a name or version; a change picks one of the three first, so
# each is tried as often whatever the number of fields of the others.


def file_fields(raw, at):
    """The header fields of the file at `at` and of its sections, and their text."""
    fields = [("code", at + 16, 1), ("code", at + 17, 1), ("code", at + 18, 1),
              ("code", at + 19, 1), ("size", at + 20, 3), ("code", at + 23, 1)]
    entry = ffs.FfsFile(raw[at:])
    if entry.has_sections:
        for offset, section_type, header, body in entry.sections():
            s = at + entry.header_size + offset
            fields += [("size", s, 3), ("code", s + 3, 1)]
            if header == ffs.SECTION_HEADER2_SIZE:
                fields.append(("size", s + 4, 4))
            if section_type in (ffs.SECTION_USER_INTERFACE, ffs.SECTION_VERSION):
                fields += [("text", s + header + i, 2) for i in range(0, len(body) - 1, 2)]
    return fields


def volume_fields(raw):
    """A volume's length, signature, attributes, header length, checksum, extended header
    offset, revision and block map, and the fields of each of its files."""
    fields = [("size", 32, 8), ("code", 40, 4), ("code", 44, 4), ("size", 48, 2),
              ("code", 50, 2), ("size", 52, 2), ("code", 55, 1), ("size", 56, 4),
              ("size", 60, 4)]
    for entry in fv.Volume(raw).files:
        fields += file_fields(raw, entry.offset)
    return fields


def image_fields(raw):
    """The volume's, and in its volume-image file the GUID-defined section's DataOffset
    and attributes and the LZMA header (properties, dictionary size, uncompressed size)."""
    fields = volume_fields(raw)
    located = fv.CompressedDxe(raw)
    section = located.file.offset + located.file.header_size + located.section_offset
    body = section + ffs.SECTION_HEADER_SIZE
    lzma_at = body + fv.GUID_DEFINED_HEADER
    fields += [("size", body + 16, 2), ("code", body + 18, 2), ("code", lzma_at, 1),
               ("size", lzma_at + 1, 4), ("size", lzma_at + 5, 8)]
    return fields


class Base:
    def __init__(self, name, raw, fields):
        self.name, self.raw, self.fields = name, raw, fields


DRIVER = ffs.FfsFile(package_ffs())
VOLUME = fv.new_volume([DRIVER])
VOLUME0 = fv.insert_files(blank_volume(0, room_for(DRIVER)), [DRIVER])
IMAGE = compressed_image(DRIVER)
BASES = [Base("the package's FFS file", DRIVER.raw, file_fields(DRIVER.raw, 0)),
         Base("a volume holding it", VOLUME, volume_fields(VOLUME)),
         Base("a volume of erase polarity 0 holding it", VOLUME0, volume_fields(VOLUME0)),
         Base("an image with a compressed DXE volume", IMAGE, image_fields(IMAGE))]


# ---- Inputs -------------------------------------------------------------------------------


def repair(data):
    """Makes the checksums of the volume header and of the files that can be walked to
    right again, walked here without the tools, so that a changed field reaches the code
    past the checksums."""
    data = bytearray(data)
    files, end = [0], len(data)
    if len(data) >= fv.FV_HEADER_MIN and data[40:44] == fv.FVH_SIGNATURE:
        length, header_length = struct.unpack_from("<Q", data, 32)[0], struct.unpack_from(
            "<H", data, 48)[0]
        end = min(length, len(data))
        if fv.FV_HEADER_MIN <= header_length <= end and header_length % 2 == 0:
            struct.pack_into("<H", data, 50, 0)
            struct.pack_into("<H", data, 50, fv.checksum16(bytes(data[:header_length])))
        files = []
        at = (header_length + 7) & ~7
        erased = bytes([0xFF if struct.unpack_from("<I", data, 44)[0] & 0x800 else 0]) * 24
        while at + 24 <= end and data[at:at + 24] != erased:
            size = int.from_bytes(data[at + 20:at + 23], "little")
            if data[at + 19] & ffs.FFS_ATTRIB_LARGE_FILE and at + 32 <= end:
                size = struct.unpack_from("<Q", data, at + 24)[0]
            if size < 24 or at + size > end:
                break
            files.append(at)
            at = (at + size + 7) & ~7
    for at in files:
        if at + 24 > end:
            continue
        large = data[at + 19] & ffs.FFS_ATTRIB_LARGE_FILE
        header_size = 32 if large else 24
        size = struct.unpack_from("<Q", data, at + 24)[0] if large and at + 32 <= end else (
            int.from_bytes(data[at + 20:at + 23], "little"))
        if size < header_size or at + size > end:
            continue
        header = bytearray(data[at:at + header_size])
        header[16] = header[17] = header[23] = 0
        data[at + 16] = ffs.checksum8(header)
        if data[at + 19] & ffs.FFS_ATTRIB_CHECKSUM:
            data[at + 17] = ffs.checksum8(data[at + header_size:at + size])
    return bytes(data)


# Values a field is set to besides random ones and its own value a little changed: sizes
# around the headers' and the size markers, halves of UTF-16 surrogate pairs for the text.
FIELD_VALUES = [0, 1, 2, 3, 4, 7, 8, 0x10, 0x17, 0x18, 0x1F, 0x20, 0x38, 0x40, 0x48, 0x7F, 0x80,
                0xF8, 0xFE, 0xFF, 0x100, 0xD800, 0xDC00, 0xDFFF, 0xFFFF, 0xFFFFFF, 0x1000000,
                0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF]


class Input:
    """Bytes given to a tool, shown in a failure by how they were made."""

    def __init__(self, how, data):
        self.how, self.data = how, bytes(data)

    def __repr__(self):
        return "Input(%s, %d bytes)" % (self.how, len(self.data))


@st.composite
def mutated(draw, bases=BASES):
    """A base's bytes with a few header fields or bytes changed, cut or lengthened, their
    checksums then made right again or not."""
    base = draw(st.sampled_from(bases))
    data = bytearray(base.raw)
    changes = []
    for _ in range(draw(st.integers(1, 3))):
        what = draw(st.sampled_from(("field", "field", "field", "byte", "cut", "grow")))
        if what == "field":
            kind = draw(st.sampled_from(sorted({k for k, _, _ in base.fields})))
            _, at, width = draw(st.sampled_from([f for f in base.fields if f[0] == kind]))
            if at + width > len(data):
                continue
            now = int.from_bytes(data[at:at + width], "little")
            value = draw(st.one_of(st.sampled_from(FIELD_VALUES),
                                   st.integers(-8, 8).map(lambda delta: now + delta),
                                   st.integers(0, (1 << (8 * width)) - 1)))
            value &= (1 << (8 * width)) - 1
            data[at:at + width] = value.to_bytes(width, "little")
            changes.append("%d bytes at 0x%x = 0x%x" % (width, at, value))
        elif what == "byte" and data:
            at, value = draw(st.integers(0, len(data) - 1)), draw(st.integers(0, 255))
            data[at] = value
            changes.append("byte 0x%x = 0x%02x" % (at, value))
        elif what == "cut":
            data = data[:draw(st.integers(0, len(data)))]
            changes.append("cut to 0x%x bytes" % len(data))
        else:
            fill, count = draw(st.sampled_from((0, 0xFF))), draw(st.integers(1, 64))
            data += bytes([fill]) * count
            changes.append("0x%x bytes of 0x%02x added" % (count, fill))
    if draw(st.booleans()):
        data = repair(data)
        changes.append("checksums made right")
    return Input("%s: %s" % (base.name, "; ".join(changes)), data)


def arbitrary():
    return st.binary(max_size=512).map(lambda data: Input("bytes %s" % data.hex(), data))


def unchanged(base):
    return Input(base.name + ", unchanged", base.raw)


# ---- Running the tools --------------------------------------------------------------------


class TimeLimit(Exception):
    pass


def _stop(signum, frame):
    raise TimeLimit("no answer within %d s" % TIME_LIMIT)


def run_tool(main, argv):
    """A tool's main in this process under the time limit: (exit status, stdout, stderr).
    Any exception but the tool's own exit goes on to the test, as a traceback would."""
    previous = signal.signal(signal.SIGALRM, _stop)
    signal.setitimer(signal.ITIMER_REAL, TIME_LIMIT)
    try:
        return run_main(main, argv)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Scratch(ScratchTest):
    def gone(self, name):
        path = self.path(name)
        if os.path.exists(path):
            os.unlink(path)
        return path

    def assert_own_refusal(self, tool, status, err, what):
        self.assertIn(status, (0, 1), what)
        lines = err.splitlines()
        if status == 1:
            self.assertTrue(lines, "%s: refused without a word" % what)
        for line in lines:
            self.assertTrue(line.startswith(tool + ": "), "%s: %r" % (what, err[-2000:]))

    def written(self, tool, main, argv, out):
        """Runs a tool that writes out: None after its own refusal, which writes nothing,
        else what it wrote; no temporary file is left either way."""
        status, _, err = run_tool(main, argv)
        self.assert_own_refusal(tool, status, err, " ".join([tool] + argv[:1]))
        self.assertEqual([n for n in os.listdir(self.dir.name) if n.endswith(".tmp")], [])
        if status == 1:
            self.assertFalse(os.path.exists(out))
            return None
        with open(out, "rb") as f:
            return f.read()


def changed(base, how, changes, repaired=True):
    """An input made by hand from a base: (offset, width, value) changes, checksums made
    right again."""
    data = bytearray(base.raw)
    for at, width, value in changes:
        data[at:at + width] = value.to_bytes(width, "little")
    return Input(how, repair(data) if repaired else data)


def section_at(entry, section_type):
    """Offset in the file of its first section of the type."""
    return next(entry.header_size + o for o, t, _, _ in entry.sections() if t == section_type)


UI_AT = section_at(DRIVER, ffs.SECTION_USER_INTERFACE)
UI_SIZE = int.from_bytes(DRIVER.raw[UI_AT:UI_AT + 3], "little")
# Inputs that once found a fault, kept: a volume of length 0 with a header length of 0
# (found again at the same place, over and over); a UI section one byte longer than its
# text, and one whose text holds half a surrogate pair (tracebacks); a volume of another
# revision and one whose extended header lies where none can (read, where UEFIExtract reads
# no volume or stops); and one whose header length exceeds its length, which must not read
# as an empty volume.
ZERO_LENGTH_VOLUME = changed(BASES[1], "a volume of length 0 with a header length of 0",
                             [(32, 8, 0), (48, 2, 0)], repaired=False)
LONG_HEADER_VOLUME = changed(BASES[1], "a volume whose header length exceeds its length",
                             [(48, 2, 0xF000)])
ODD_UI = changed(BASES[0], "a UI section one byte longer than its text",
                 [(UI_AT, 3, UI_SIZE + 1)])
SURROGATE_UI = changed(BASES[0], "a UI section whose text holds half a surrogate pair",
                       [(UI_AT + 4, 2, 0xD800)])
REVISION_0 = changed(BASES[1], "a volume of revision 0", [(55, 1, 0)])
EXT_HEADER_1 = changed(BASES[1], "a volume whose extended header is at 1", [(52, 2, 1)])


class ReadOrRefuseTest(Scratch):
    """fv.py list, volume and insert: read, or refused by their own error."""

    def check_list(self, sample):
        status, out, err = run_tool(fv.main, ["list", self.path("input.bin", sample.data)])
        self.assert_own_refusal("fv.py", status, err, "fv.py list")
        if status == 0:
            self.assertTrue(out.strip())
        return status, err

    @SETTINGS
    @example(ODD_UI)
    @example(SURROGATE_UI)
    @given(mutated(BASES[:1]))
    def test_list_of_the_file(self, sample):
        self.check_list(sample)

    @SETTINGS
    @example(ZERO_LENGTH_VOLUME)
    @example(LONG_HEADER_VOLUME)
    @example(REVISION_0)
    @example(EXT_HEADER_1)
    @given(mutated(BASES[1:3]))
    def test_list_of_volumes(self, sample):
        self.check_list(sample)

    @SETTINGS
    @given(mutated(BASES[3:]))
    def test_list_of_the_image(self, sample):
        self.check_list(sample)

    @SETTINGS
    @given(arbitrary())
    def test_list_of_arbitrary_bytes(self, sample):
        self.check_list(sample)

    def test_the_kept_inputs_are_refused(self):
        # Each is malformed: read, it would be accepted silently or not at all.
        for sample in (ZERO_LENGTH_VOLUME, LONG_HEADER_VOLUME, ODD_UI, SURROGATE_UI, REVISION_0,
                      EXT_HEADER_1):
            with self.subTest(sample.how):
                status, err = self.check_list(sample)
                self.assertEqual(status, 1, err)

    @SETTINGS
    @example(ODD_UI)
    @given(mutated(BASES[:1]))
    def test_volume_of_a_file(self, sample):
        data = sample.data
        out = self.gone("out.fv")
        raw = self.written("fv.py", fv.main, ["volume", "--out", out,
                                               self.path("input.ffs", data)], out)
        if raw is None:
            return
        volume = fv.Volume(raw)
        self.assertEqual(volume.problems(), [])
        self.assertEqual(volume.files[-1].raw[:23], data[:23])
        self.assertEqual(volume.files[-1].raw[24:], data[24:])

    @SETTINGS
    @example(ZERO_LENGTH_VOLUME)
    @given(mutated(BASES[1:]))
    def test_insert(self, sample):
        data = sample.data
        out = self.gone("out.fd")
        other = ffs.build_driver(ffs.guid_bytes("12345678-0000-0000-0000-000000000000"),
                                 ffs.FV_FILETYPE_DRIVER, fake_pe(0x20, 0x200), "Other")
        image = self.written("fv.py", fv.main, ["insert", "--base", self.path("base.fd", data),
                                                 "--out", out, self.path("other.ffs", other)],
                             out)
        if image is None:
            return
        self.assertEqual(len(image), len(data))
        names = [e.name for e in fv.Volume(fv.CompressedDxe(image).dxe).files]
        self.assertIn(ffs.guid_bytes("12345678-0000-0000-0000-000000000000"), names)


PE_FIELDS = [(0, 2), (0x3C, 4), (0x80, 4), (0x80 + 24, 2), (0x80 + 24 + 32, 4)]


@st.composite
def images(draw):
    """An image with its PE header fields (MZ, e_lfanew, the PE signature, the optional
    header's magic and SectionAlignment) changed, then maybe cut."""
    image = bytearray(fake_pe(0x1000))
    changes = []
    for _ in range(draw(st.integers(0, 3))):
        at, width = draw(st.sampled_from(PE_FIELDS))
        value = draw(st.one_of(st.sampled_from(FIELD_VALUES), st.integers(0, 1 << 32)))
        value &= (1 << (8 * width)) - 1
        image[at:at + width] = value.to_bytes(width, "little")
        changes.append("%d bytes at 0x%x = 0x%x" % (width, at, value))
    cut = draw(st.integers(0, len(image)))
    if cut < len(image):
        image = image[:cut]
        changes.append("cut to 0x%x bytes" % cut)
    return Input("an image: %s" % ("; ".join(changes) or "unchanged"), image)


class FfsToolTest(Scratch):
    """ffs.py on images whose PE headers are changed or cut: an FFS file that reads, or
    its own refusal and no output."""

    @SETTINGS
    @example(Input("an image of three bytes, MZ and a zero", b"MZ\0"))
    @given(images())
    def test_build(self, sample):
        self.check(sample.data)

    def check(self, image):
        out = self.gone("X.ffs")
        raw = self.written("ffs.py", ffs.main, ["--guid", DRIVER_GUID, "--type", "driver",
                                                 "--pe32", self.path("X.efi", image), "--ui", "X",
                                                 "-o", out], out)
        if raw is None:
            return
        entry = ffs.FfsFile(raw)
        self.assertEqual(entry.problems(), [])
        self.assertEqual([b for _, t, _, b in entry.sections() if t == ffs.SECTION_PE32], [image])


class DepexDecodeTest(Scratch):
    """depex.py --decode on arbitrary bytes and on the package's own expression changed:
    its words, or its own refusal."""

    INCLUDE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "include")

    @SETTINGS
    @example(Input("a PUSH cut short", b"\x02" + bytes(8)))
    @given(st.one_of(arbitrary(), st.binary(max_size=8).map(
        lambda tail: Input("the default set's expression and %s" % tail.hex(),
                           DRIVER.sections()[0][3][:-1] + tail))))
    def test_decode(self, sample):
        status, out, err = run_tool(depex.main, ["--include", self.INCLUDE, "--decode",
                                                 self.path("X.depex", sample.data)])
        self.assert_own_refusal("depex.py", status, err, "depex.py --decode")
        if status == 0:
            self.assertEqual(len(out.splitlines()), 1)


# ---- Against UEFIExtract ------------------------------------------------------------------

FILE_TYPES = {0x01: "Raw", 0x02: "Freeform", 0x05: "DXE core", 0x07: "DXE driver",
              0x0B: "Volume image", 0xF0: "Pad"}
SECTION_TYPES = {0x02: "GUID defined", 0x10: "PE32 image", 0x13: "DXE dependency",
                 0x14: "Version", 0x15: "UI", 0x17: "Volume image", 0x19: "Raw"}
REPORT_LINE = re.compile(r"^\s*(\S[^|]*?)\s*\|\s*([^|]*?)\s*\|[^|]*\|\s*([0-9A-Fa-f]+)\s*\|[^|]*\|"
                         r"\s*(-+)\s*(.*)$")


def uefiextract(image, folder):
    """UEFIExtract's reading of an image: its complaints, and the tree of its report as
    (kind, subtype, size, name, children)."""
    path = os.path.join(folder, "image.fd")
    with open(path, "wb") as f:
        f.write(image)
    report = path + ".report.txt"
    if os.path.exists(report):
        os.unlink(report)
    result = subprocess.run(["UEFIExtract", path, "report"], cwd=folder, capture_output=True,
                            text=True, timeout=TIME_LIMIT, check=False)
    complaints = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()
                  and line != "parse: not a single Volume Top File is found, the image may be "
                  "corrupted"]
    if result.returncode != 0:
        complaints.append("exit status %d" % result.returncode)
    root = ("Image", "", 0, "", [])
    if not os.path.exists(report):
        return complaints + ["no report"], root
    stack = [(0, root)]
    with open(report, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines()[2:]:
            match = REPORT_LINE.match(line)
            if not match:
                complaints.append("report line %r" % line)
                continue
            kind, subtype, size, depth, name = match.groups()
            node = (kind, subtype, int(size, 16), name, [])
            while stack[-1][0] >= len(depth):
                stack.pop()
            stack[-1][1][4].append(node)
            stack.append((len(depth), node))
    return complaints, root


def volumes_in(node):
    """The volumes of a report tree, depth first."""
    found = [node] if node[0] == "Volume" else []
    for child in node[4]:
        found += volumes_in(child)
    return found


def their_files(volume):
    """(GUID, type name, size, [(section type name, size)]) of a report volume's files."""
    out = []
    for item in volume[4]:
        if item[0] != "File":
            continue
        guid = item[3].split("|")[0].strip().replace("Padding file", "FFFFFFFF-FFFF-FFFF-FFFF-"
                                                                       "FFFFFFFFFFFF")
        sections = [(s[1], s[2]) for s in item[4] if s[0] == "Section"]
        out.append((guid.upper(), item[1], item[2], sections))
    return out


def our_files(volume):
    out = []
    for entry in volume.files:
        sections = []
        if entry.has_sections:
            sections = [(SECTION_TYPES.get(t), h + len(b)) for _, t, h, b in entry.sections()]
        out.append((entry.guid, FILE_TYPES.get(entry.type), entry.size, sections))
    return out


def same_reading(test, ours, theirs, what):
    """Files in order with name and size, their type where this table names it, and the
    sections of each file where both list sections."""
    test.assertEqual([(g, s) for g, _, s, _ in ours], [(g, s) for g, _, s, _ in theirs], what)
    for (guid, kind, _, sections), (_, their_kind, _, their_sections) in zip(ours, theirs):
        if kind is not None:
            test.assertEqual(kind, their_kind, "%s: file %s" % (what, guid))
        if sections and their_sections:
            test.assertEqual([s for _, s in sections], [s for _, s in their_sections],
                             "%s: sections of %s" % (what, guid))
            for (name, _), (their_name, _) in zip(sections, their_sections):
                if name is not None:
                    test.assertEqual(name, their_name, "%s: sections of %s" % (what, guid))


@unittest.skipUnless(shutil.which("UEFIExtract"), "needs UEFIExtract (uefitool-cli)")
class SameAsUefiExtractTest(Scratch):
    """What fv.py list reads without a problem, UEFIExtract reads as the same files and
    sections, wherever it reads the input without complaint."""

    @SETTINGS
    @example(unchanged(BASES[0]))
    @example(unchanged(BASES[1]))
    @example(unchanged(BASES[2]))
    @example(unchanged(BASES[3]))
    @given(mutated())
    def test_same_files_and_sections(self, sample):
        data = sample.data
        status, _, _ = run_tool(fv.main, ["list", self.path("input.bin", data)])
        if status != 0:
            return
        volumes, _ = fv.scan_volumes(data)
        if volumes:
            image, ours = data, [our_files(v) for v in volumes]
            try:
                ours.append(our_files(fv.Volume(fv.CompressedDxe(data).dxe)))
            except fv.NoCompressedDxe:
                pass
        else:
            entry = fv.read_ffs(data)
            image = fv.new_volume([entry])
            ours = [our_files(fv.Volume(image))]
        complaints, tree = uefiextract(image, self.dir.name)
        if complaints:
            return
        theirs = [their_files(v) for v in volumes_in(tree)]
        self.assertEqual(len(ours), len(theirs), "volumes read")
        for index, (mine, other) in enumerate(zip(ours, theirs)):
            same_reading(self, mine, other, "volume %d" % index)


if __name__ == "__main__":
    unittest.main()
