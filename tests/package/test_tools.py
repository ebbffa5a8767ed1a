"""Cases of the package tools (tools/package): the FFS file's checksums, state and section
alignment checked by a computation of their own, the dependency expression's bytes for
known GUIDs, and the volume tool's refusals and round trip through the firmware image."""
import os
import random
import struct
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
        # Construction, header-valid and data-valid set, stored inverted (erased bytes 0xFF).
        self.assertEqual(header[23], 0xF8)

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
        deleted[23] &= ~0x10 & 0xFF  # EFI_FILE_DELETED set (inverted storage)
        self.assertTrue(ffs.FfsFile(bytes(deleted)).problems())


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
             b"\x02" + self.PCD + b"\x02" + self.BACKEND + b"\x03\x02" + self.PCD + b"\x03\x08"),
        ]
        for names, expected in cases:
            with self.subTest(names=names):
                self.assertEqual(depex.build(self.dir.name, names), expected)

    def test_unknown_name_is_refused(self):
        with self.assertRaisesRegex(depex.DepexError, "REGISTER_INDEX_PROTOCOL"):
            depex.build(self.dir.name, ["PCD_PROTOCOL", "REGISTER_INDEX_PROTOCOL"])

    def test_public_headers_define_the_default_set(self):
        guids = depex.read_guids(os.path.join(ROOT, "include"))
        for name in ("PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL", "ADDRESS_MAP_PROTOCOL",
                     "REGISTER_INDEX_PROTOCOL"):
            self.assertIn(name, guids)
        self.assertEqual(guids["PLATFORM_BACKEND_PROTOCOL"], self.BACKEND)
        self.assertEqual(guids["PCD_PROTOCOL"], self.PCD)


def driver_file(guid=DRIVER_GUID, section_alignment=0x1000, size=0x600):
    return ffs.FfsFile(ffs.build_driver(ffs.guid_bytes(guid), ffs.FV_FILETYPE_DRIVER,
                                        fake_pe(section_alignment, size), "Test",
                                        depex=b"\x06\x08"))


class VolumeTest(unittest.TestCase):
    def walk(self, raw):
        """(offset, type, size) of the files of a volume, walked here without the tool."""
        length, = struct.unpack_from("<Q", raw, 32)
        header_length, = struct.unpack_from("<H", raw, 48)
        out, offset = [], (header_length + 7) & ~7
        while offset + 24 <= length and raw[offset:offset + 24] != b"\xff" * 24:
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
            self.assertEqual(raw[offset:offset + entry.size], entry.raw)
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
        self.assertEqual([f.raw for f in added], [self.driver.raw])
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

    def test_no_new_files_gives_the_same_decompressed_volumes(self):
        again = fv.CompressedDxe(fv.insert(self.base, []))
        self.assertEqual(again.stream, fv.CompressedDxe(self.base).stream)


if __name__ == "__main__":
    unittest.main()
