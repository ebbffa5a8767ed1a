"""Cases of the package tools (tools/package): the FFS file's checksums, state and section
alignment checked by a computation of their own, the dependency expression's bytes for
known GUIDs, the volume tool's placement, refusals and round trip through the firmware
image, the package's own FFS file read back, and the independent parser's check refusing
files it must refuse."""
import contextlib
import io
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "package"))
import depex  # noqa: E402
import ffs  # noqa: E402
import fv  # noqa: E402

OVMF = "/usr/share/OVMF/OVMF_CODE_4M.fd"
DRIVER_GUID = "BCDA95D0-BF04-4212-AAC1-194754F0AEEA"
TOOLS = os.path.join(ROOT, "tools", "package")
INCLUDE = os.path.join(ROOT, "include")


def run_main(main, argv):
    """A tool's main in this process: (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main(argv)
        except SystemExit as error:
            status = error.code
    return status, out.getvalue(), err.getvalue()


def fake_pe(section_alignment, size=0x600):
    """Enough of a PE32+ image for the tools: MZ, e_lfanew, PE signature, optional header
    magic and SectionAlignment; the rest a pattern, so misplaced bytes show."""
    image = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x80)
    image[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", image, 0x80 + 24, 0x20B)
    struct.pack_into("<I", image, 0x80 + 24 + 32, section_alignment)
    return bytes(image)


def sections_of(data):
    """(offset in data, type, body) of each section, walked here without the tool."""
    out, offset = [], 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        out.append((offset, data[offset + 3], data[offset + 4:offset + size]))
        offset = (offset + size + 3) & ~3
    return out


class ScratchTest(unittest.TestCase):
    """A test with a folder of its own, gone after it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name, data=None):
        """The path of name in the folder; the file is written with data when it is given."""
        path = os.path.join(self.dir.name, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path


class FfsFileTest(unittest.TestCase):
    def build(self, section_alignment, depex_bytes=b"\x06\x08"):
        return ffs.build_driver(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_DRIVER,
                                fake_pe(section_alignment), "PlatformRuntimeDxe",
                                depex=depex_bytes, version="1.0", build=7)

    def test_header_checksums_state_and_size(self):
        raw = self.build(0x1000)
        header, data = raw[:24], raw[24:]
        self.assertEqual(header[:16], bytes.fromhex("d095dabc04bf1242aac1194754f0aeea"))
        self.assertEqual(int.from_bytes(header[20:23], "little"), len(raw))
        self.assertEqual(header[18], 0x07)
        # Header sum with the state and data-checksum bytes taken as 0.
        self.assertEqual((sum(header) - header[17] - header[23]) % 256, 0)
        self.assertTrue(header[19] & 0x40)
        self.assertEqual((sum(data) + header[17]) % 256, 0)
        # Construction, header-valid and data-valid set, in the logical form: the volume
        # tool stores it for the volume's erase polarity.
        self.assertEqual(header[23], 0x07)

    def test_pe32_body_at_the_image_section_alignment(self):
        # (image SectionAlignment, data alignment the file says, its attribute bits)
        cases = [(0x20, 128, 0x10), (0x1000, 0x1000, 0x28), (0x10000, 0x10000, 0x38),
                 (0x40000, 0x40000, 0x0A)]
        for section_alignment, alignment, bits in cases:
            with self.subTest(section_alignment=hex(section_alignment)):
                raw = self.build(section_alignment)
                self.assertEqual(raw[19] & 0x3A, bits)
                found = sections_of(raw[24:])
                types = [t for _, t, _ in found]
                self.assertEqual(types[0], 0x13)
                self.assertEqual([t for t in types if t != 0x19], [0x13, 0x10, 0x15, 0x14])
                pe_offset, _, pe_body = next(s for s in found if s[1] == 0x10)
                self.assertEqual((pe_offset + 4) % alignment, 0)
                self.assertEqual(pe_body, fake_pe(section_alignment))
                # Sections tile the data: nothing after the last one but its padding.
                last_offset, _, last_body = found[-1]
                self.assertEqual(last_offset + 4 + len(last_body), len(raw) - 24)

    def test_depex_ui_and_version_bodies(self):
        found = {t: body for _, t, body in sections_of(self.build(0x1000, b"\x06\x08")[24:])}
        self.assertEqual(found[0x13], b"\x06\x08")
        self.assertEqual(found[0x15], "PlatformRuntimeDxe\0".encode("utf-16-le"))
        self.assertEqual(found[0x14], struct.pack("<H", 7) + "1.0\0".encode("utf-16-le"))

    def test_reader_finds_what_a_volume_would_reject(self):
        good = self.build(0x1000)
        self.assertEqual(ffs.FfsFile(good).problems(), [])
        cases = [(16, "header checksum"), (30, "data checksum"), (17, "data checksum")]
        for offset, problem in cases:
            with self.subTest(offset=offset):
                bad = bytearray(good)
                bad[offset] ^= 0x01
                self.assertIn(problem, ffs.FfsFile(bytes(bad)).problems())
        deleted = bytearray(good)
        deleted[23] |= 0x10  # EFI_FILE_DELETED
        self.assertTrue(ffs.FfsFile(bytes(deleted)).problems())

    def test_extended_section_header_from_the_marker_size_on(self):
        # (body size, header the section needs): a 3-byte size of 0xFFFFFF is the marker
        # of the extended header, so a section of exactly that size needs it.
        cases = [(0xFFFFFF - 5, 4), (0xFFFFFF - 4, 8), (0xFFFFFF - 3, 8)]
        for body_size, header in cases:
            with self.subTest(body_size=hex(body_size)):
                body = bytes([0x5A]) * body_size
                raw = ffs.section(ffs.SECTION_PE32, body)
                self.assertEqual(len(raw), header + body_size)
                self.assertEqual(raw[3], ffs.SECTION_PE32)
                if header == 4:
                    self.assertEqual(int.from_bytes(raw[:3], "little"), 4 + body_size)
                else:
                    self.assertEqual(raw[:3], b"\xff\xff\xff")
                    self.assertEqual(struct.unpack_from("<I", raw, 4)[0], 8 + body_size)
                self.assertEqual(ffs.section_header_size(body_size), header)
                self.assertEqual(ffs.parse_sections(raw), [(0, ffs.SECTION_PE32, header, body)])
                # Laid out behind a dependency section at 4 KiB: the body lands there only
                # when the layout counts the header that section() writes.
                data = ffs.layout_sections([(ffs.SECTION_DXE_DEPEX, b"\x06\x08", 1),
                                            (ffs.SECTION_PE32, body, 0x1000)])
                found = ffs.parse_sections(data)
                offset, section_type, found_header, found_body = found[-1]
                self.assertEqual((section_type, found_header), (ffs.SECTION_PE32, header))
                self.assertEqual((offset + header) % 0x1000, 0)
                self.assertEqual(found_body, body)

    def test_sections_of_any_size_read_back(self):
        # Dependencies and names whose sections are 2 bytes short of a 4-byte multiple or
        # are one; the driver's own UI section is 42 bytes.
        cases = [(b"\x06\x08", "PlatformRuntimeDxe"), (b"\x02" + bytes(16) + b"\x08", "Ab"),
                 (b"\x02" + bytes(16) + b"\x02" + bytes(range(16)) + b"\x03\x08", "A")]
        for depex_bytes, name in cases:
            with self.subTest(depex=len(depex_bytes), ui=name):
                raw = ffs.build_driver(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_DRIVER,
                                       fake_pe(0x1000), name, depex=depex_bytes, version="1.0",
                                       build=7)
                entry = ffs.FfsFile(raw)
                self.assertEqual(entry.problems(), [])
                found = [(t, body) for _, t, _, body in entry.sections()]
                self.assertEqual([t for t, _ in found], [0x13, 0x19, 0x10, 0x15, 0x14])
                self.assertEqual(found[0][1], depex_bytes)
                self.assertEqual(found[2][1], fake_pe(0x1000))
                self.assertEqual(found[3][1], (name + "\0").encode("utf-16-le"))
                self.assertEqual(found[4][1], struct.pack("<H", 7) + "1.0\0".encode("utf-16-le"))
                self.assertEqual(entry.ui_name(), name)


class DepexTest(unittest.TestCase):
    HEADER = """
#define PLATFORM_BACKEND_PROTOCOL_GUID \\
  { 0x6B588D7C, 0xC72E, 0x4A78, { 0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7 } }
#define PCD_PROTOCOL_GUID { 0x11B34006, 0xD85B, 0x4D0A, { 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 } }
#define NOT_A_GUID 3
"""
    BACKEND = bytes.fromhex("7c8d586b2ec7784a885877e1da8fc7f7")
    PCD = bytes.fromhex("0640b3115bd80a4da290d5a571310ef7")

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "Protocols.h"), "w") as f:
            f.write(self.HEADER)

    def tearDown(self):
        self.dir.cleanup()

    def test_push_and_end_encoding(self):
        cases = [
            (["PLATFORM_BACKEND_PROTOCOL"], b"\x02" + self.BACKEND + b"\x08"),
            (["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL"],
             b"\x02" + self.PCD + b"\x02" + self.BACKEND + b"\x03\x08"),
            (["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL", "PCD_PROTOCOL"],
             b"\x02" + self.PCD + b"\x02" + self.BACKEND + b"\x02" + self.PCD + b"\x03\x03\x08"),
        ]
        for names, expected in cases:
            with self.subTest(names=names):
                self.assertEqual(depex.build(self.dir.name, names), expected)

    def test_no_names_give_true_end(self):
        self.assertEqual(depex.build(self.dir.name, []), b"\x06\x08")
        self.assertEqual(depex.decode(self.dir.name, b"\x06\x08"), "TRUE END")

    def test_decode_names_the_protocols(self):
        data = depex.build(self.dir.name, ["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL"])
        self.assertEqual(depex.decode(self.dir.name, data),
                         "PUSH PCD_PROTOCOL PUSH PLATFORM_BACKEND_PROTOCOL AND END")

    def test_only_protocols_of_the_headers_are_taken(self):
        with open(os.path.join(self.dir.name, "Hobs.h"), "w") as f:
            f.write("#define PLATFORM_INFO_HOB_GUID \\\n"
                    "  { 0x1, 0x2, 0x3, { 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8 } }\n"
                    "#define PLATFORM_SERVICE_PROTOCOL_GUID \\\n"
                    "  { 0x4, 0x5, 0x6, { 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8 } }\n")
        # (names, what the refusal says of the refused one)
        cases = [(["PCD_PROTOCOL", "REGISTER_INDEX_PROTOCOL"],
                  "REGISTER_INDEX_PROTOCOL (no REGISTER_INDEX_PROTOCOL_GUID macro)"),
                 (["PLATFORM_INFO_HOB"], "PLATFORM_INFO_HOB (a GUID but not a protocol)"),
                 (["PLATFORM_BACKEND_PROTOCOL", "NOT_A"], "NOT_A (no NOT_A_GUID macro)"),
                 (["PCD_PROTOCOL_GUID"],
                  "PCD_PROTOCOL_GUID (the macro of PCD_PROTOCOL; name it so, without _GUID)"),
                 (["PLATFORM_INFO_HOB_GUID"],
                  "PLATFORM_INFO_HOB_GUID (the macro of PLATFORM_INFO_HOB, a GUID but not a "
                  "protocol)"),
                 (["PLATFORM_SERVICE_PROTOCOL"], "PLATFORM_SERVICE_PROTOCOL (the driver installs "
                  "it itself, so the dependency would never hold)")]
        for names, refused in cases:
            with self.subTest(names=names):
                with self.assertRaises(depex.DepexError) as caught:
                    depex.build(self.dir.name, names)
                message = str(caught.exception)
                self.assertIn("refused: %s;" % refused, message)
                self.assertTrue(message.endswith(
                    "the protocols are: PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL"), message)

    def test_a_guid_defined_twice(self):
        other = self.HEADER.replace("0x6B588D7C", "0x6B588D7D")
        # (second header, refused)
        for text, refused in [(other, True), (self.HEADER, False)]:
            with self.subTest(refused=refused):
                with open(os.path.join(self.dir.name, "Again.h"), "w") as f:
                    f.write(text)
                if refused:
                    with self.assertRaisesRegex(depex.DepexError,
                                                "PLATFORM_BACKEND_PROTOCOL_GUID is defined twice"):
                        depex.read_guids(self.dir.name)
                else:
                    self.assertEqual(depex.read_guids(self.dir.name)["PLATFORM_BACKEND_PROTOCOL"],
                                     self.BACKEND)

    def test_a_failed_run_leaves_no_output(self):
        out = os.path.join(self.dir.name, "out", "X.depex")
        os.mkdir(os.path.dirname(out))
        with open(out, "wb") as f:
            f.write(b"from the set before")
        status, _, err = run_main(depex.main, ["--include", self.dir.name, "PCD_PROTOCOL",
                                               "PLATFORM_INFO_HOB", "-o", out])
        self.assertEqual(status, 1)
        self.assertIn("PLATFORM_INFO_HOB", err)
        self.assertEqual(os.listdir(os.path.dirname(out)), [])
        status, _, _ = run_main(depex.main, ["--include", self.dir.name, "PCD_PROTOCOL", "-o",
                                             out])
        self.assertEqual(status, 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"\x02" + self.PCD + b"\x08")
        self.assertEqual(os.listdir(os.path.dirname(out)), ["X.depex"])

    def test_names_in_one_argument_are_split_at_blanks(self):
        # As the shell splits an unquoted word: at spaces, tabs and line ends.
        out = os.path.join(self.dir.name, "X.depex")
        both = b"\x02" + self.PCD + b"\x02" + self.BACKEND + b"\x03\x08"
        cases = [(["PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL"], both),
                 (["PCD_PROTOCOL\tPLATFORM_BACKEND_PROTOCOL\n"], both),
                 (["  PCD_PROTOCOL ", "PLATFORM_BACKEND_PROTOCOL"], both),
                 (["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL"], both),
                 ([" \t "], b"\x06\x08")]
        for names, expected in cases:
            with self.subTest(names=names):
                status, _, err = run_main(depex.main, ["--include", self.dir.name, *names, "-o",
                                                       out])
                self.assertEqual((status, err), (0, ""))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_the_platform_service_macro_is_refused_as_the_drivers_own(self):
        # Under its macro's name too: the reason is that the driver installs it, whether
        # the _GUID is dropped or not.
        for include in (self.dir.name, os.path.join(ROOT, "include")):
            if include == self.dir.name:
                with open(os.path.join(include, "Service.h"), "w") as f:
                    f.write("#define PLATFORM_SERVICE_PROTOCOL_GUID \\\n"
                            "  { 0x4, 0x5, 0x6, { 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8 } }\n")
            out = os.path.join(self.dir.name, "X.depex")
            for name, why in [("PLATFORM_SERVICE_PROTOCOL_GUID",
                               "the macro of PLATFORM_SERVICE_PROTOCOL, which the driver "
                               "installs itself"),
                              ("PLATFORM_SERVICE_PROTOCOL",
                               "the driver installs it itself, so the dependency would never "
                               "hold")]:
                with self.subTest(include=include, name=name):
                    status, _, err = run_main(depex.main, ["--include", include, "PCD_PROTOCOL",
                                                           name, "-o", out])
                    self.assertEqual(status, 1)
                    self.assertIn("refused: %s (%s);" % (name, why), err)
                    self.assertNotIn("no %s_GUID macro" % name, err)
                    self.assertFalse(os.path.exists(out))

    def test_decode_with_names_is_a_usage_error(self):
        data = os.path.join(self.dir.name, "X.depex")
        with open(data, "wb") as f:
            f.write(b"\x02" + self.PCD + b"\x08")
        out = os.path.join(self.dir.name, "Y.depex")
        # (arguments after --include): names, or an output, beside --decode; neither.
        cases = [["--decode", data, "PCD_PROTOCOL"], ["PCD_PROTOCOL", "--decode", data],
                 ["--decode", data, "-o", out], ["PCD_PROTOCOL"]]
        for argv in cases:
            with self.subTest(argv=argv):
                status, printed, err = run_main(depex.main, ["--include", self.dir.name, *argv])
                self.assertEqual(status, 2)
                self.assertEqual(printed, "")
                self.assertIn("give NAME ... -o X.depex, or --decode X.depex", err)
                self.assertIn("usage: ", err)
                self.assertFalse(os.path.exists(out))
        status, printed, _ = run_main(depex.main, ["--include", self.dir.name, "--decode", data])
        self.assertEqual((status, printed), (0, "PUSH PCD_PROTOCOL END\n"))

    def test_public_headers_define_the_default_set(self):
        guids = depex.read_guids(os.path.join(ROOT, "include"))
        for name in ("PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL", "ADDRESS_MAP_PROTOCOL",
                     "REGISTER_INDEX_PROTOCOL"):
            self.assertIn(name, guids)
        self.assertEqual(guids["PLATFORM_BACKEND_PROTOCOL"], self.BACKEND)
        self.assertEqual(guids["PCD_PROTOCOL"], self.PCD)
        # GUIDs the headers define that a dependency cannot wait for.
        for name in ("PLATFORM_INFO_HOB", "CPU_ID_RECORD", "PLATFORM_SETUP_VARIABLE"):
            with self.subTest(name=name):
                self.assertIn(name, guids)
                with self.assertRaisesRegex(depex.DepexError, "not a protocol"):
                    depex.build(os.path.join(ROOT, "include"), ["PCD_PROTOCOL", name])


class OutputTest(unittest.TestCase):
    """A write that fails or is interrupted leaves neither the file nor a temporary one."""

    def test_interrupted_write(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "X.ffs")
            real = os.replace

            def interrupted(src, dst):
                raise KeyboardInterrupt

            os.replace = interrupted
            try:
                with self.assertRaises(KeyboardInterrupt):
                    ffs.write_output(path, b"data")
            finally:
                os.replace = real
            self.assertEqual(os.listdir(folder), [])
            ffs.write_output(path, b"data")
            self.assertEqual(os.listdir(folder), ["X.ffs"])

    def test_failed_ffs_run(self):
        with tempfile.TemporaryDirectory() as folder:
            pe32, out = os.path.join(folder, "X.efi"), os.path.join(folder, "X.ffs")
            with open(pe32, "wb") as f:
                f.write(b"not an image")
            with open(out, "wb") as f:
                f.write(b"from the image before")
            status, _, err = run_main(ffs.main, ["--guid", DRIVER_GUID, "--type", "driver",
                                                 "--pe32", pe32, "--ui", "X", "-o", out])
            self.assertEqual(status, 1)
            self.assertIn("not a PE image", err)
            self.assertEqual(os.listdir(folder), ["X.efi"])
            # Given as its own output, the input stays.
            status, _, _ = run_main(ffs.main, ["--guid", DRIVER_GUID, "--type", "driver",
                                               "--pe32", pe32, "--ui", "X", "-o", pe32])
            self.assertEqual(status, 1)
            self.assertEqual(os.listdir(folder), ["X.efi"])


# Runs a tool's main with a stop put into its write: the process sends itself SIGTERM at
# the point named, as a `make package` stopped half way does to it.
#   python3 - TOOLS POINT TOOL ARGUMENTS...   (POINT "none": no stop)
STOPPED_RUN = r"""
import os, signal, sys
tools, point, tool = sys.argv[1:4]
sys.path.insert(0, tools)
import depex, ffs, fv
main = {"depex.py": depex.main, "ffs.py": ffs.main, "fv.py": fv.main}[tool]
stop = lambda: os.kill(os.getpid(), signal.SIGTERM)
real_open, real_fdopen, real_replace = os.open, os.fdopen, os.replace
if point == "the temporary made":
    def opened(*args, **options):
        fd = real_open(*args, **options)
        stop()
        return fd
    os.open = opened
elif point == "half the bytes written":
    class Half:
        def __init__(self, f):
            self.f = f
        def __enter__(self):
            return self
        def __exit__(self, *error):
            self.f.close()
        def write(self, data):
            self.f.write(data[:len(data) // 2])
            self.f.flush()
            stop()
            self.f.write(data[len(data) // 2:])
    os.fdopen = lambda fd, mode: Half(real_fdopen(fd, mode))
elif point == "before the rename":
    def replace(source, target):
        stop()
        real_replace(source, target)
    os.replace = replace
elif point == "after the rename":
    def replace(source, target):
        real_replace(source, target)
        stop()
    os.replace = replace
elif point == "stale temporaries":
    # Files of the names the tool tries first, each a link to another file.
    out = os.environ["PRDXE_OUT"]
    os.link(os.environ["PRDXE_WITNESS"], "%s.%d.tmp" % (out, os.getpid()))
    os.link(os.environ["PRDXE_WITNESS"], "%s.%d.1.tmp" % (out, os.getpid()))
sys.exit(main(sys.argv[4:]))
"""


class StoppedWriteTest(ScratchTest):
    """The tools stopped by SIGTERM while they write, or failing part way through (a
    file-size limit): no temporary file is left and the output is never partial; a stale
    file of the temporary's name is neither written through nor removed."""

    PREVIOUS = b"the output of the run before " * 64

    def setUp(self):
        super().setUp()
        image, driver = fake_pe(0x1000, 0x3000), driver_file(size=0x1000)
        self.efi = self.path("X.efi", image)
        self.ffs_in = self.path("X.ffs", driver.raw)
        self.base = self.path("base.fd", compressed_image(driver_file("88888888-0000-0000-0000-"
                                                                      "000000000008")))
        self.inputs = sorted(os.listdir(self.dir.name))
        self.out = self.path("out.bin")
        new_ffs = ffs.build_driver(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_DRIVER, image, "X")
        with open(self.base, "rb") as f:
            new_image = fv.insert(f.read(), [driver])
        # (tool, arguments, the output a whole run writes)
        self.runs = [
            ("ffs.py", ["--guid", DRIVER_GUID, "--type", "driver", "--pe32", self.efi, "--ui",
                        "X", "-o", self.out], new_ffs),
            ("fv.py", ["volume", "--out", self.out, self.ffs_in], fv.new_volume([driver])),
            ("fv.py", ["insert", "--base", self.base, "--out", self.out, self.ffs_in], new_image),
            ("depex.py", ["--include", INCLUDE, "PCD_PROTOCOL", "-o", self.out],
             depex.build(INCLUDE, ["PCD_PROTOCOL"])),
        ]

    def run_stopped(self, point, tool, argv, **options):
        with open(self.out, "wb") as f:
            f.write(self.PREVIOUS)
        result = subprocess.run([sys.executable, "-B", "-", TOOLS, point, tool, *argv],
                                input=STOPPED_RUN, capture_output=True, text=True, timeout=20,
                                check=False, **options)
        return result.returncode, result.stderr

    def output(self):
        if not os.path.exists(self.out):
            return None
        with open(self.out, "rb") as f:
            return f.read()

    def others(self):
        """What the folder holds besides the inputs and the output."""
        return sorted(set(os.listdir(self.dir.name)) - set(self.inputs) - {"out.bin"})

    def test_a_stop_at_each_point_of_the_write(self):
        # (where the stop comes, whether the new output is in place then)
        points = [("the temporary made", False), ("half the bytes written", False),
                  ("before the rename", False), ("after the rename", True)]
        for tool, argv, new in self.runs:
            for point, renamed in points:
                with self.subTest(tool=tool, command=argv[0], stop=point):
                    status, err = self.run_stopped(point, tool, argv)
                    self.assertEqual(status, 128 + 15, err)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(self.output(), new if renamed else self.PREVIOUS)
                    self.assertEqual(self.others(), [])

    def test_a_stale_temporary_is_never_written_through(self):
        witness = os.path.join(self.dir.name, "witness")
        for tool, argv, new in self.runs:
            with self.subTest(tool=tool, command=argv[0]):
                with open(witness, "wb") as f:
                    f.write(b"another file")
                status, err = self.run_stopped("stale temporaries", tool, argv,
                                               env=dict(os.environ, PRDXE_OUT=self.out,
                                                        PRDXE_WITNESS=witness))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.output(), new)
                with open(witness, "rb") as f:
                    self.assertEqual(f.read(), b"another file")
                # Both stale names are still there, links to the witness, and nothing else.
                stale = [n for n in self.others() if n != "witness"]
                self.assertEqual(len(stale), 2, self.others())
                for name in stale:
                    self.assertTrue(os.path.samefile(os.path.join(self.dir.name, name), witness))
                    os.unlink(os.path.join(self.dir.name, name))

    def test_a_write_that_fails_part_way_leaves_no_partial_output(self):
        # Under a file-size limit smaller than each output: the output of the run before
        # stays whole, as after a stop.
        for tool, argv, new in self.runs:
            limit = len(new) // 2
            with self.subTest(tool=tool, command=argv[0]):
                status, err = self.run_stopped(
                    "none", tool, argv,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                self.assertEqual(status, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(tool + ": "), err)
                self.assertIn("File too large", err)
                self.assertEqual(self.output(), self.PREVIOUS)
                self.assertEqual(self.others(), [])


    def test_a_folder_in_the_outputs_place(self):
        # The rename fails: the tool says so in one line, and the folder stays as it was.
        for tool, argv, _ in self.runs:
            with self.subTest(tool=tool, command=argv[0]):
                os.mkdir(self.out)
                try:
                    status, _, err = run_tool(tool, argv)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith(tool + ": "), err)
                    self.assertTrue(os.path.isdir(self.out))
                    self.assertEqual(self.others(), [])
                finally:
                    shutil.rmtree(self.out)


def stored(raw, erase_polarity=1):
    """A file's bytes as a volume of the erase polarity holds them: the State byte of a
    file with a logical state of 0x07 inverted where the erased bytes are 0xFF."""
    raw = bytearray(raw)
    raw[23] = 0xF8 if erase_polarity else 0x07
    return bytes(raw)


def blank_volume(erase_polarity, length=0x4000):
    """An empty volume, made here: header with one block-map entry, no files."""
    attributes = 0x0004FEFF if erase_polarity else 0x0004F6FF
    header = bytearray(bytes(16) + fv.FFS2_FILE_SYSTEM +
                       struct.pack("<Q4sIHHHBB", length, b"_FVH", attributes, 72, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    struct.pack_into("<H", header, 50, (-sum(struct.unpack("<36H", header))) & 0xFFFF)
    return bytes(header) + (b"\xff" if erase_polarity else b"\0") * (length - 72)


def freeform(guid, size, alignment=1):
    """A file of exactly size bytes (header included), data a pattern."""
    return ffs.FfsFile(ffs.build_file(ffs.guid_bytes(guid), ffs.FV_FILETYPE_FREEFORM,
                                      bytes((i * 5 + 1) & 0xFF for i in range(size - 24)),
                                      alignment=alignment))


def driver_file(guid=DRIVER_GUID, section_alignment=0x1000, size=0x600):
    return ffs.FfsFile(ffs.build_driver(ffs.guid_bytes(guid), ffs.FV_FILETYPE_DRIVER,
                                        fake_pe(section_alignment, size), "Test",
                                        depex=b"\x06\x08"))


def room_for(driver):
    """A volume length with room for the driver behind a pad file, and for another file of
    a few KiB behind one more."""
    return ffs.align_up(driver.size + 0x4000, 0x1000)


def compressed_image(driver):
    """A small firmware image as the firmware we boot lays it out: a volume whose
    volume-image file holds an LZMA GUID-defined section, whose stream holds the DXE
    volume (a DXE core and the driver) as a volume-image section."""
    core = ffs.FfsFile(ffs.build_file(
        ffs.guid_bytes("D6A2CB7F-6A18-4E2F-B43B-9920A733700A"), ffs.FV_FILETYPE_DXE_CORE,
        ffs.layout_sections([(ffs.SECTION_PE32, fake_pe(0x20, 0x200), 1)])))
    dxe = fv.insert_files(blank_volume(1, room_for(driver)), [core, driver])
    stream = fv.relayout_stream([(ffs.SECTION_FIRMWARE_VOLUME_IMAGE, dxe)])
    compressed = fv.lzma_compress(stream, bytes([0x5D]) + struct.pack("<I", 1 << 16))
    body = fv.LZMA_SECTION_GUID + struct.pack("<HH", 4 + fv.GUID_DEFINED_HEADER, 1) + compressed
    outer = ffs.build_file(ffs.guid_bytes("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"),
                           ffs.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                           ffs.section(ffs.SECTION_GUID_DEFINED, body))
    return fv.new_volume([ffs.FfsFile(outer)])


class VolumeTest(unittest.TestCase):
    def walk(self, raw):
        """(offset, type, size) of the files of a volume, walked here without the tool."""
        length, attributes, header_length = struct.unpack_from("<Q4xIH", raw, 32)
        erased = b"\xff" * 24 if attributes & 0x800 else bytes(24)
        out, offset = [], (header_length + 7) & ~7
        while offset + 24 <= length and raw[offset:offset + 24] != erased:
            size = int.from_bytes(raw[offset + 20:offset + 23], "little")
            out.append((offset, raw[offset + 18], size))
            offset = (offset + size + 7) & ~7
        return out

    def test_files_land_at_their_alignment_behind_pad_files(self):
        files = [driver_file("11111111-0000-0000-0000-000000000001", 0x1000),
                 driver_file("11111111-0000-0000-0000-000000000002", 0x20),
                 driver_file("11111111-0000-0000-0000-000000000003", 0x1000)]
        raw = fv.new_volume(files)
        self.assertEqual(sum(struct.unpack("<36H", raw[:72])) % 0x10000, 0)
        self.assertEqual((struct.unpack_from("<I", raw, 44)[0] >> 16) & 0x1F, 12)
        walked = self.walk(raw)
        drivers = [(o, s) for o, t, s in walked if t == 0x07]
        self.assertEqual(len(drivers), 3)
        for (offset, _), entry in zip(drivers, files):
            self.assertEqual((offset + 24) % entry.alignment, 0)
            self.assertEqual(raw[offset:offset + entry.size], stored(entry.raw))
        # Every gap between files is a pad file; the first file follows the header.
        end = 72
        for offset, file_type, size in walked:
            self.assertLess(offset - end, 8)
            self.assertIn(file_type, (0x07, 0xF0))
            end = offset + size
        self.assertEqual(fv.Volume(raw).problems(), [])

    def test_refusals(self):
        volume = fv.new_volume([driver_file()])
        free = len(volume) - fv.Volume(volume).free_offset
        with self.assertRaisesRegex(fv.FvError, "does not fit"):
            fv.insert_files(volume, [driver_file("22222222-0000-0000-0000-000000000000",
                                                 0x20, free + 0x100)])
        with self.assertRaisesRegex(fv.FvError, "already has a file"):
            fv.insert_files(volume, [driver_file()])
        broken = bytearray(driver_file().raw)
        broken[40] ^= 0xFF
        with self.assertRaisesRegex(fv.FvError, "data checksum"):
            fv.read_ffs(bytes(broken))

    def test_a_file_that_just_fits_is_taken(self):
        volume = fv.new_volume([])
        free = len(volume) - fv.Volume(volume).free_offset
        entry = ffs.FfsFile(ffs.build_file(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_FREEFORM,
                                           b"\0" * (free - 24)))
        out = fv.insert_files(volume, [entry])
        self.assertEqual(fv.Volume(out).free_offset, len(out))
        with self.assertRaises(fv.FvError):
            fv.insert_files(volume, [ffs.FfsFile(ffs.build_file(
                ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_FREEFORM, b"\0" * (free - 16)))])

    def test_a_short_natural_gap_is_skipped_not_padded(self):
        # (data alignment, natural gap before the aligned header, gap taken): a gap
        # shorter than a pad file's header moves the file to the next aligned place.
        cases = [(16, 0, 0), (16, 8, 24), (128, 16, 144), (128, 8, 136), (128, 24, 24),
                 (128, 32, 32)]
        for alignment, natural, taken in cases:
            with self.subTest(alignment=alignment, natural=natural):
                raw = blank_volume(1)
                at = 72 + 32
                while (at + natural + 24) % alignment:
                    at += 8
                first = freeform("44444444-0000-0000-0000-000000000001", at - 72)
                second = freeform("44444444-0000-0000-0000-000000000002", 0x100, alignment)
                out = fv.insert_files(raw, [first, second])
                self.assertEqual(len(out), len(raw))
                self.assertEqual(out[32:40], raw[32:40])
                expected = [(72, 0x02, at - 72)] + ([(at, 0xF0, taken)] if taken else []) + [
                    (at + taken, 0x02, 0x100)]
                self.assertEqual(self.walk(out), expected)
                self.assertEqual(out[at + taken:at + taken + 0x100], stored(second.raw))
                self.assertEqual(set(out[at + taken + 0x100:]), {0xFF})
                self.assertEqual(fv.Volume(out).problems(), [])

    def test_free_space_not_erased_is_refused(self):
        volume = fv.new_volume([driver_file()])
        free = fv.Volume(volume).free_offset
        # (where, the refusal): a byte at the free offset makes a file header that does
        # not read; past it, the space is not erased.
        cases = [(free, ffs.FfsError, "file at 0x%x: size" % free),
                 (free + 0x123, fv.FvError, "from 0x%x is not erased" % free),
                 (len(volume) - 1, fv.FvError, "from 0x%x is not erased" % free)]
        for where, error, message in cases:
            with self.subTest(where=hex(where)):
                bad = bytearray(volume)
                bad[where] = 0x7F
                with self.assertRaisesRegex(error, message):
                    fv.insert_files(bytes(bad), [driver_file("55555555-0000-0000-0000-000000000000",
                                                             0x20)])

    def test_state_stored_in_the_volume_polarity(self):
        # (State byte of the .ffs, erase polarity of the volume, State stored there)
        cases = [(0x07, 1, 0xF8), (0x07, 0, 0x07), (0xF8, 1, 0xF8), (0xF8, 0, 0x07)]
        for state, polarity, want in cases:
            with self.subTest(state=hex(state), polarity=polarity):
                raw = bytearray(driver_file().raw)
                raw[23] = state
                out = fv.insert_files(blank_volume(polarity, 0x8000),
                                      [fv.read_ffs(bytes(raw))])
                walked = self.walk(out)
                # A pad file up to the driver's 4 KiB, then the driver.
                self.assertEqual([t for _, t, _ in walked], [0xF0, 0x07])
                for offset, _, _ in walked:
                    self.assertEqual(out[offset + 23], want)
                offset, _, size = walked[1]
                raw[23] = want
                self.assertEqual(out[offset:offset + size], bytes(raw))
                self.assertEqual(fv.Volume(out).problems(), [])
        with self.assertRaisesRegex(fv.FvError, "state"):
            fv.read_ffs(stored(driver_file().raw)[:23] + b"\x17" + driver_file().raw[24:])

    def test_replacing_a_file_keeps_what_follows(self):
        raw = fv.insert_files(blank_volume(1), [
            freeform("66666666-0000-0000-0000-000000000001", 0x400),
            freeform("66666666-0000-0000-0000-000000000002", 0x200),
            freeform("66666666-0000-0000-0000-000000000003", 0x100)])
        volume = fv.Volume(raw)
        self.assertEqual([f.offset for f in volume.files], [72, 0x448, 0x648])
        # (new size, pad file after it (0: none), refused): the room is 0x400 bytes.
        cases = [(0x400, 0, False), (0x3FC, 0, False), (0x3E4, 0x18, False),
                 (0x3C4, 0x38, False), (0x3F4, 0, True), (0x404, 0, True)]
        for size, pad, refused in cases:
            with self.subTest(size=hex(size)):
                new = stored(freeform("66666666-0000-0000-0000-000000000001", size).raw)
                if refused:
                    with self.assertRaises(fv.FvError):
                        fv.replace_file(raw, volume, volume.files[0], new)
                    continue
                out = fv.replace_file(raw, volume, volume.files[0], new)
                self.assertEqual(len(out), len(raw))
                self.assertEqual(out[0x448:], raw[0x448:])
                self.assertEqual(out[72:72 + size], new)
                end = (72 + size + 7) & ~7
                self.assertEqual(set(out[72 + size:end]) - {0xFF}, set())
                expected = [(72, 0x02, size)] + ([(end, 0xF0, pad)] if pad else []) + [
                    (0x448, 0x02, 0x200), (0x648, 0x02, 0x100)]
                self.assertEqual(self.walk(out), expected)
                self.assertEqual(fv.Volume(out).problems(), [])


class ListTest(unittest.TestCase):
    """fv.py list: what it reads, and every error it meets said, with a non-zero status."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.volume = fv.new_volume([driver_file()])
        self.driver = fv.Volume(self.volume).files[-1]

    def tearDown(self):
        self.dir.cleanup()

    def list(self, data):
        path = os.path.join(self.dir.name, "image.fd")
        with open(path, "wb") as f:
            f.write(data)
        return run_main(fv.main, ["list", path])

    def broken(self, offset, value):
        raw = bytearray(self.volume)
        raw[offset] = value
        return bytes(raw)

    def test_a_good_volume(self):
        status, out, err = self.list(self.volume)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("file %s type 0x07 size 0x%x Test" % (DRIVER_GUID, self.driver.size), out)

    def test_what_does_not_read_is_an_error(self):
        # (bytes, message): a file size past the volume's end, free space not erased, a
        # data checksum, no volume and no file at all.
        size_at, data_at = self.driver.offset + 22, self.driver.offset + 0x40
        cases = [(self.broken(size_at, 0x7F), "out of bounds"),
                 (self.broken(len(self.volume) - 1, 0), "not erased"),
                 (self.broken(data_at, self.volume[data_at] ^ 1), "data checksum"),
                 (bytes(range(256)) * 4, "not a volume nor an FFS file")]
        for data, message in cases:
            with self.subTest(message=message):
                status, _, err = self.list(data)
                self.assertEqual(status, 1)
                self.assertIn(message, err)

    def test_usage_names_the_argument(self):
        status, _, err = run_main(fv.main, ["list"])
        self.assertEqual(status, 2)
        self.assertIn("list IMAGE|VOLUME|FILE.ffs", err)


def rechecked(raw, header_size=24):
    """A file's bytes with its header and data checksums made right again for what its
    header now says, computed here."""
    raw = bytearray(raw)
    header = bytearray(raw[:header_size])
    header[16] = header[17] = header[23] = 0
    raw[16] = (-sum(header)) & 0xFF
    raw[17] = (-sum(raw[header_size:])) & 0xFF
    return bytes(raw)


def volume_rechecked(raw):
    """A volume's bytes with the checksum of its header (HeaderLength bytes, at most the
    whole) made right again."""
    raw = bytearray(raw)
    length = min(struct.unpack_from("<H", raw, 48)[0], len(raw)) & ~1
    struct.pack_into("<H", raw, 50, 0)
    struct.pack_into("<H", raw, 50, (-sum(struct.unpack("<%dH" % (length // 2),
                                                        raw[:length]))) & 0xFFFF)
    return bytes(raw)


def run_tool(name, argv, **options):
    """A tool of tools/package run as a command: (exit status, stdout, stderr). A run
    that takes more than 20 s fails the test as a hang."""
    result = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, name), *argv],
                            capture_output=True, text=True, timeout=20, check=False, **options)
    return result.returncode, result.stdout, result.stderr


class MalformedInputTest(ScratchTest):
    """Malformed files, sections and volumes given to fv.py: each refused by its own
    one-line error and exit status 1, never a traceback, a hang or an acceptance."""

    def setUp(self):
        super().setUp()
        self.driver = driver_file().raw

    def assert_refused(self, argv, message):
        status, _, err = run_tool("fv.py", argv)
        self.assertEqual(status, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("fv.py: "), err)
        self.assertIn(message, err)

    def with_section(self, section):
        """The driver's file with one more section at its end, checksums right."""
        data = self.driver[24:] + b"\0" * (-len(self.driver) % 4) + section
        return rechecked(ffs.build_file(self.driver[:16], 0x07, data))

    def test_files_that_do_not_read(self):
        size = lambda raw, value: raw[:20] + value.to_bytes(3, "little") + raw[23:]
        large = lambda raw, value: (raw[:19] + bytes([raw[19] | 1]) + bytes(3) + raw[23:24] +
                                    struct.pack("<Q", value) + raw[24:])
        # (case, bytes of the .ffs, what the refusal says)
        cases = [
            ("no bytes", b"", "truncated header"),
            ("a header of 23 bytes", self.driver[:23], "truncated header"),
            ("a file size of 0", rechecked(size(self.driver, 0)), "size 0x0 out of bounds"),
            ("a file size of 23", rechecked(size(self.driver, 23)), "size 0x17 out of bounds"),
            ("a file size past its end", rechecked(size(self.driver, len(self.driver) + 1)),
             "size 0x%x out of bounds" % (len(self.driver) + 1)),
            ("a large-file header cut at 28 bytes", large(self.driver, 0)[:28],
             "truncated extended header"),
            ("a large-file size of 31", rechecked(large(self.driver, 31), 32),
             "size 0x1f out of bounds"),
            ("8 bytes after the file", self.driver + bytes(8), "0x8 bytes after the file"),
            ("one byte after the file", self.driver + b"\xff", "0x1 bytes after the file"),
        ]
        for name, data, message in cases:
            ffs_path = self.path("X.ffs", data)
            base = self.path("base.fd", compressed_image(driver_file("66666666-0000-0000-0000-"
                                                                     "000000000006")))
            for argv in (["list", ffs_path], ["volume", "--out", self.path("out.fv"), ffs_path],
                         ["insert", "--base", base, "--out", self.path("out.fd"), ffs_path]):
                with self.subTest(name, command=argv[0]):
                    self.assert_refused(argv, message)
                    self.assertNotIn("out.fv", os.listdir(self.dir.name))
                    self.assertNotIn("out.fd", os.listdir(self.dir.name))

    def test_sections_that_do_not_read(self):
        # (case, the section added, what the refusal says): a size of 0 must not loop.
        at = ffs.align_up(len(self.driver) - 24, 4)
        cases = [
            ("a section size of 0", bytes(4), "section at 0x%x: size 0x0 out of bounds" % at),
            ("a section size of 3", b"\x03\0\0\x19", "size 0x3 out of bounds"),
            ("an extended header cut at 4 bytes", b"\xff\xff\xff\x19",
             "truncated extended section header at 0x%x" % at),
            ("an extended size of 7", b"\xff\xff\xff\x19" + struct.pack("<I", 7),
             "size 0x7 out of bounds"),
            ("a section past the file's end", b"\x10\0\0\x19" + bytes(8),
             "size 0x10 out of bounds"),
        ]
        for name, section, message in cases:
            with self.subTest(name):
                self.assert_refused(["list", self.path("X.ffs", self.with_section(section))],
                                    message)

    def test_volumes_that_do_not_read(self):
        volume = fv.new_volume([driver_file()])
        header = lambda length, header_length: volume_rechecked(
            volume[:32] + struct.pack("<Q", length) + volume[40:48] +
            struct.pack("<H", header_length) + volume[50:])
        first = 72
        # (case, bytes, what the refusal says): none is an empty volume, none loops.
        cases = [
            ("a header length past the volume's length", header(len(volume), len(volume) + 8),
             "header length 0x%x exceeds its length 0x%x" % (len(volume) + 8, len(volume))),
            ("a length of 0 and a header length of 0", header(0, 0),
             "header length 0x0, shorter than a volume header"),
            ("a header length of 40", header(len(volume), 40),
             "header length 0x28, shorter than a volume header"),
            ("a file size of 0", volume_rechecked(
                volume[:first] + rechecked(volume[first:first + 20] + bytes(3) +
                                           volume[first + 23:first + 24]) + volume[first + 24:]),
             "file at 0x48: size 0x0 out of bounds"),
            ("revision 1", volume_rechecked(volume[:55] + b"\x01" + volume[56:]),
             "revision 1, not 2"),
            ("an extended header outside the first pad file",
             volume_rechecked(volume[:52] + struct.pack("<H", 8) + volume[54:]),
             "extended header at 0x8 is not inside the pad file"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.assert_refused(["list", self.path("V.fv", data)], message)

    def test_an_lzma_header_that_disagrees_with_its_stream(self):
        image = bytearray(compressed_image(driver_file()))
        located = fv.CompressedDxe(bytes(image))
        size_at = (located.file.offset + located.file.header_size + located.section_offset + 4 +
                   20 + 5)
        self.assertEqual(struct.unpack_from("<Q", image, size_at)[0], len(located.stream))
        for size in (len(located.stream) - 1, len(located.stream) + 1, (1 << 64) - 1):
            with self.subTest(size=hex(size)):
                struct.pack_into("<Q", image, size_at, size)
                entry = located.file.offset
                image[entry:entry + located.file.size] = rechecked(
                    image[entry:entry + located.file.size])
                message = "LZMA header says 0x%x bytes, the stream %s" % (
                    size, "has 0x%x" % len(located.stream) if size == (1 << 64) - 1 else
                    "does not decompress to them")
                self.assert_refused(["list", self.path("image.fd", bytes(image))], message)
                self.assert_refused(["insert", "--base", self.path("image.fd"), "--out",
                                     self.path("out.fd"),
                                     self.path("X.ffs", driver_file("77777777-0000-0000-0000-"
                                                                    "000000000007").raw)],
                                    message)
                self.assertNotIn("out.fd", os.listdir(self.dir.name))

    def test_a_file_of_exactly_the_small_headers_largest_size(self):
        # (data bytes, header the file gets, its size field): 0xFFFFFF fits the 3-byte
        # size, so the large-file header starts one byte later.
        cases = [(0xFFFFFF - 24, 24, 0xFFFFFF), (0xFFFFFF - 23, 32, 0xFFFFFF - 23 + 32)]
        for length, header, size in cases:
            with self.subTest(size=hex(size)):
                raw = ffs.build_file(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_FREEFORM,
                                     bytes(length))
                self.assertEqual(len(raw), size)
                self.assertEqual(raw[19] & ffs.FFS_ATTRIB_LARGE_FILE, 1 if header == 32 else 0)
                if header == 24:
                    self.assertEqual(raw[20:23], b"\xff\xff\xff")
                else:
                    self.assertEqual(raw[20:23], bytes(3))
                    self.assertEqual(struct.unpack_from("<Q", raw, 24)[0], size)
                entry = fv.read_ffs(raw)
                self.assertEqual((entry.header_size, entry.size, len(entry.data)),
                                 (header, size, length))


@unittest.skipUnless(os.environ.get("PRDXE_PACKAGE_FFS"),
                     "run by CTest, which names the package's FFS file")
class PackageFileTest(unittest.TestCase):
    """The package's own FFS file read back by the tools."""

    def test_reads_back(self):
        path = os.environ["PRDXE_PACKAGE_FFS"]
        name, version = os.environ["PRDXE_UI_NAME"], os.environ["PRDXE_VERSION"]
        with open(path, "rb") as f:
            raw = f.read()
        with open(os.environ["PRDXE_PACKAGE_DEPEX"], "rb") as f:
            depex_bytes = f.read()
        entry = ffs.FfsFile(raw)
        self.assertEqual(entry.problems(), [])
        self.assertEqual((entry.size, raw[23]), (len(raw), 0x07))
        found = [(t, body) for _, t, _, body in entry.sections()]
        self.assertEqual([t for t, _ in found], [0x13, 0x19, 0x10, 0x15, 0x14])
        self.assertEqual(found[0][1], depex_bytes)
        self.assertEqual(found[3][1], (name + "\0").encode("utf-16-le"))
        self.assertEqual(found[4][1][2:], (version + "\0").encode("utf-16-le"))
        self.assertEqual(entry.ui_name(), name)
        status, out, err = run_main(fv.main, ["list", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[0], "file %s type 0x07 size 0x%x %s" % (
            DRIVER_GUID, len(raw), name))
        self.assertEqual(len(out.splitlines()), 6)
        volume = fv.Volume(fv.new_volume([fv.read_ffs(raw)]))
        self.assertEqual(volume.problems(), [])
        self.assertEqual(volume.files[-1].ui_name(), name)


@unittest.skipUnless(shutil.which("UEFIExtract"), "needs UEFIExtract (uefitool-cli)")
class IndependentCheckTest(ScratchTest):
    """check-uefiextract.sh refuses what is wrong with the driver's file."""

    def setUp(self):
        super().setUp()
        self.efi = self.path("X.efi", fake_pe(0x1000))
        self.depex = self.path("X.depex", b"\x06\x08")

    def driver(self, depex_bytes=b"\x06\x08", ui="Test", guid=DRIVER_GUID):
        return ffs.build_driver(ffs.guid_bytes(guid), ffs.FV_FILETYPE_DRIVER, fake_pe(0x1000),
                                ui, depex=depex_bytes, version="1.0", build=7)

    def twice(self):
        """A volume with the driver's file in it twice (the tools refuse to make one)."""
        other = "77777777-0000-0000-0000-000000000000"
        raw = bytearray(fv.new_volume([ffs.FfsFile(self.driver()),
                                       ffs.FfsFile(self.driver(guid=other))]))
        second = fv.Volume(bytes(raw)).files[-1].offset
        raw[second:second + 16] = ffs.guid_bytes(DRIVER_GUID)
        header = bytearray(raw[second:second + 24])
        header[16] = header[17] = header[23] = 0
        raw[second + 16] = ffs.checksum8(header)
        return bytes(raw)

    def two_ui_sections(self):
        data = ffs.layout_sections([(0x13, b"\x06\x08", 1), (0x10, fake_pe(0x1000), 0x1000),
                                    (0x15, ffs.ucs2z("Test"), 1), (0x15, ffs.ucs2z("Test"), 1),
                                    (0x14, b"\x07\0" + ffs.ucs2z("1.0"), 1)])
        return ffs.build_file(ffs.guid_bytes(DRIVER_GUID), ffs.FV_FILETYPE_DRIVER, data,
                              alignment=0x1000)

    def check(self, name, data, options, expected=None):
        path = self.path(name, data)
        return subprocess.run(["bash", os.path.join(HERE, "check-uefiextract.sh"), "--guid",
                               DRIVER_GUID, *options, path, expected or self.efi],
                              capture_output=True, text=True, check=False)

    def test_refusals(self):
        full = ["--ui", "Test", "--depex", self.depex, "--version", "1.0", "--build", "7"]
        other_depex = self.path("other.depex", b"\x02" + DepexTest.PCD + b"\x08")
        other_efi = self.path("other.efi", fake_pe(0x1000, 0x800))
        # (file name, bytes, options, PE32 expected, what the check must say; None: passes)
        cases = [
            ("good.ffs", self.driver(), full, None, None),
            ("twice.fd", self.twice(), full, None, "found 2 times"),
            ("no-depex.ffs", self.driver(None), full, None, "has 0 DXE dependency sections"),
            ("two-ui.ffs", self.two_ui_sections(), full, None, "has 2 UI sections"),
            ("good.ffs", self.driver(), ["--ui", "Other"] + full[2:], None,
             'UI name "Test", expected "Other"'),
            ("good.ffs", self.driver(), full[:2] + ["--depex", other_depex] + full[4:], None,
             "the DXE dependency UEFIExtract extracted differs"),
            ("good.ffs", self.driver(), full[:4] + ["--version", "1.1", "--build", "7"], None,
             'the VERSION string "1.1" UEFIExtract extracted differs'),
            ("good.ffs", self.driver(), full[:6] + ["--build", "8"], None,
             "VERSION build number 7, expected 8"),
            ("good.ffs", self.driver(), full, other_efi, "the PE32 body (%s)" % other_efi),
            ("good.ffs", self.driver(), full[:4], None, "sections it should not have: Version"),
        ]
        for name, data, options, expected, message in cases:
            with self.subTest(name=name, options=options, message=message):
                result = self.check(name, data, options, expected)
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("DXE dependency of %s: TRUE END" % self.depex, result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    failed = [l for l in result.stdout.splitlines() if l.startswith("FAIL ")]
                    self.assertTrue(any(message in line for line in failed), result.stdout)


@unittest.skipUnless(os.path.exists(OVMF), "needs Debian's ovmf package")
class FirmwareImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(OVMF, "rb") as f:
            cls.base = f.read()
        cls.driver = driver_file(size=0x2000)
        cls.out = fv.insert(cls.base, [cls.driver])

    def test_round_trip(self):
        base, out = fv.CompressedDxe(self.base), fv.CompressedDxe(self.out)
        self.assertEqual(len(self.out), len(self.base))
        before, after = fv.Volume(base.dxe), fv.Volume(out.dxe)
        self.assertEqual(after.length, before.length)
        self.assertEqual([f.raw for f in after.files[:len(before.files)]],
                         [f.raw for f in before.files])
        added = [f for f in after.files[len(before.files):] if f.type != ffs.FV_FILETYPE_FFS_PAD]
        self.assertEqual([f.raw for f in added], [stored(self.driver.raw)])
        self.assertEqual(after.problems(), [])
        # The PE32 body is at 4 KiB in the decompressed stream, the volume as well.
        stream_offset = next(o for o, t, h, b in ffs.parse_sections(out.stream)
                             if t == ffs.SECTION_FIRMWARE_VOLUME_IMAGE and b == out.dxe) + 4
        self.assertEqual(stream_offset % 0x1000, 0)
        self.assertEqual((added[0].offset + 24) % 0x1000, 0)

    def test_lzma_header_has_the_real_size(self):
        located = fv.CompressedDxe(self.out)
        self.assertEqual(struct.unpack_from("<Q", located.lzma_header, 5)[0],
                         len(located.stream))
        self.assertEqual(located.lzma_header[:5], fv.CompressedDxe(self.base).lzma_header[:5])

    def test_everything_outside_the_rebuilt_file_is_kept(self):
        volumes = fv.top_level_volumes(self.out)
        self.assertEqual([(v.offset, v.length) for v in volumes],
                         [(v.offset, v.length) for v in fv.top_level_volumes(self.base)])
        located = fv.CompressedDxe(self.out)
        start = located.volume.offset + located.file.offset
        self.assertEqual(self.out[:start], self.base[:start])
        self.assertEqual(self.out[located.volume.length:], self.base[located.volume.length:])
        self.assertEqual(located.volume.problems(), [])
        tail = self.out[start + located.file.size:located.volume.length]
        self.assertEqual(set(tail), {0xFF})

    def test_a_file_that_fits_the_volume_but_not_once_compressed_is_refused(self):
        # 2.5 MiB that do not compress: room in the DXE volume, none in the outer one.
        data = random.Random(12).randbytes(0x280000)
        entry = ffs.FfsFile(ffs.build_file(ffs.guid_bytes("33333333-0000-0000-0000-000000000000"),
                                           ffs.FV_FILETYPE_FREEFORM, data))
        with self.assertRaisesRegex(fv.FvError, "recompressed file needs"):
            fv.insert(self.base, [entry])

    def test_free_space_not_erased_is_refused_before_writing(self):
        located = fv.CompressedDxe(self.base)
        dxe_at = next(o for o, t, h, b in ffs.parse_sections(located.stream)
                      if t == ffs.SECTION_FIRMWARE_VOLUME_IMAGE and b == located.dxe) + 4
        stream = bytearray(located.stream)
        stream[dxe_at + len(located.dxe) - 1] = 0x00  # the DXE volume's last free byte
        real = fv.relayout_stream
        fv.relayout_stream = lambda sections: bytes(stream)
        try:
            junk_dxe = located.rebuild(self.base, located.dxe)
        finally:
            fv.relayout_stream = real
        junk_outer = bytearray(self.base)
        junk_outer[located.volume.offset + located.volume.free_offset + 0x100] = 0x00
        with tempfile.TemporaryDirectory() as folder:
            driver = os.path.join(folder, "X.ffs")
            with open(driver, "wb") as f:
                f.write(self.driver.raw)
            for name, image in [("DXE volume", junk_dxe), ("outer volume", bytes(junk_outer))]:
                with self.subTest(name=name):
                    base, out = os.path.join(folder, "base.fd"), os.path.join(folder, "out.fd")
                    with open(base, "wb") as f:
                        f.write(image)
                    status, _, err = run_main(fv.main, ["insert", "--base", base, "--out", out,
                                                        driver])
                    self.assertEqual(status, 1)
                    self.assertIn("is not erased", err)
                    self.assertEqual(sorted(os.listdir(folder)), ["X.ffs", "base.fd"])

    def test_no_new_files_gives_the_same_decompressed_volumes(self):
        again = fv.CompressedDxe(fv.insert(self.base, []))
        self.assertEqual(again.stream, fv.CompressedDxe(self.base).stream)


if __name__ == "__main__":
    unittest.main()
