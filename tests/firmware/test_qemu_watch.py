#!/usr/bin/env python3
"""The crash and hang reports of qemu_watch.py on exception dumps and processor places it
must place, or not.

  test_qemu_watch.py DRIVER_MAP

The dumps are in the firmware's format; the driver's link map is the build's, so the
functions named are the image's own. Each case puts the fault at a known function of the
map and checks what the report says about it.
"""
import importlib.util
import json
import os
import socket
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("qemu_watch", os.path.join(HERE, "qemu_watch.py"))
qemu_watch = importlib.util.module_from_spec(found)
found.loader.exec_module(qemu_watch)

MAP = None
BASE = 0x1F64D000


def dump(vector, name, rip, image_line, cr2=0, data=None):
    lines = [f"!!!! X64 Exception Type - {vector:02X}({name})  CPU Apic ID - 00000000 !!!!"]
    if data is not None:
        lines.append(f"ExceptionData - {data:016X}  I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0")
    lines += [f"RIP  - {rip:016X}, CS  - 0000000000000038, RFLAGS - 0000000000010246",
              "RAX  - 0000000000000000, RCX - 000000001C678818, RDX - 000000001F5EB018",
              f"CR0  - 0000000080010033, CR2 - {cr2:016X}, CR3 - 000000001F801000",
              image_line]
    return lines


class Console:
    name = "serial console (serial.log)"


class CrashReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = qemu_watch.Image(MAP)
        cls.functions = {name: rva for rva, name, _ in cls.image.functions}

    def report(self, lines, hints=()):
        found, complete = qemu_watch.find_dump(["BdsDxe: loading Boot0001"] + lines + ["more"])
        self.assertTrue(complete)
        return "\n".join(qemu_watch.crash_report(found, Console(), [self.image], set(hints)))

    def ours(self, rip):
        entry = BASE + self.image.entry_rva
        return (f"!!!! Find image based on IP(0x{rip:X}) (No PDB)  "
                f"(ImageBase={BASE:016X}, EntryPoint={entry:016X}) !!!!")

    def test_places_faults_in_the_driver(self):
        cases = [
            # (vector, name, function, offset into it, what else the report must say)
            (3, "#BP - Breakpoint", "DriverEntryPoint", 1,
             ["the breakpoint instruction is the byte before, at DriverEntryPoint+0x0"]),
            (14, "#PF - Page-Fault", "GetPlatformInfo", 0x10,
             ["the page fault's address (CR2): 0xdeadb000", "error code 0x2"]),
            (13, "#GP - General Protection", "MemoryCopy", 0, []),
        ]
        for vector, name, function, offset, more in cases:
            with self.subTest(function=function):
                rip = BASE + self.functions[function] + offset
                text = self.report(dump(vector, name, rip, self.ours(rip), cr2=0xDEADB000,
                                        data=2 if vector == 14 else None))
                self.assertIn(f"exception {vector} ({name}) at RIP 0x{rip:x}", text)
                self.assertIn(f"in PlatformRuntimeDxe.efi loaded at 0x{BASE:x}: RVA "
                              f"0x{rip - BASE:x} = {function}+0x{offset:x}", text)
                for line in more:
                    self.assertIn(line, text)
                if vector != 3:
                    self.assertNotIn("breakpoint instruction", text)

    def test_another_image_is_not_named_as_the_driver(self):
        rip = 0x7E001234
        line = (f"!!!! Find image based on IP(0x{rip:X}) (No PDB)  "
                f"(ImageBase=000000007E000000, EntryPoint=000000007E000777) !!!!")
        text = self.report(dump(6, "#UD - Invalid Opcode", rip, line))
        self.assertIn("in a firmware image at 0x7e000000", text)
        self.assertIn("RVA 0x1234: none of the project's images", text)
        self.assertNotIn("PlatformRuntimeDxe", text)

    def test_no_image_found(self):
        text = self.report(dump(14, "#PF - Page-Fault", 0x10, qemu_watch.DUMP_NO_IMAGE))
        self.assertIn("found no image around that address", text)

    def test_outside_the_code(self):
        # An address in the image's data: no function to name.
        rip = BASE + self.image.section_rva[3]
        text = self.report(dump(14, "#PF - Page-Fault", rip, self.ours(rip)))
        self.assertIn(f"RVA 0x{rip - BASE:x}, outside the image's code", text)

    def test_incomplete_dump_waits(self):
        lines = dump(3, "#BP - Breakpoint", BASE + 0x1821, self.ours(BASE + 0x1821))
        # Without its image line, and with the image line still being written (cut inside
        # the entry point, which must not be read as a shorter one).
        for cut in (lines[:-1], lines[:-1] + [lines[-1][:lines[-1].index("EntryPoint=") + 14]]):
            found, complete = qemu_watch.find_dump(cut)
            self.assertIsNotNone(found)
            self.assertFalse(complete, cut[-1])

    def test_trap_reported_by_the_app(self):
        rva = self.functions["DriverEntryPoint"] + 1
        lines = [f"FAIL trap: #BP breakpoint at RIP 0x{BASE + rva:X} in the driver image's pages "
                 f"(driver RVA 0x{rva:X}), error code 0x0, CR2 0x0, RSP 0x1FEA0D08"]
        text = "\n".join(qemu_watch.trap_report(lines, [self.image]))
        self.assertIn(f"RVA 0x{rva:x} = DriverEntryPoint+0x1", text)
        self.assertIn("at DriverEntryPoint+0x0", text)


class HangPlace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = qemu_watch.Image(MAP)
        cls.functions = {name: rva for rva, name, _ in cls.image.functions}

    def test_places_the_processor(self):
        inside = BASE + self.functions["StartUpSequence"] + 0x12
        entry = BASE + self.functions["DriverEntryPoint"]
        driver = {("PlatformRuntimeDxe.efi", BASE)}
        cases = [
            # (sampled RIPs, driver bases printed, lines the report must hold, must not)
            ([inside, inside, inside], driver,
             [f"HANG the processor was at RIP 0x{inside:x}, in PlatformRuntimeDxe.efi loaded at "
              f"0x{BASE:x}: RVA 0x{inside - BASE:x} = StartUpSequence+0x12"], ["DriverEntryPoint"]),
            # A loop over two places: each named once, in the order seen.
            ([entry, inside, entry], driver,
             [f"RIP 0x{entry:x}, in PlatformRuntimeDxe.efi", "= DriverEntryPoint+0x0",
              "= StartUpSequence+0x12"], []),
            ([0x7E001234], driver, ["RIP 0x7e001234, outside the driver's code"], ["RVA"]),
            # Below the driver's base, or in its data: not placed in it.
            ([BASE - 0x10, BASE + self.image.section_rva[3]], driver,
             [f"RIP 0x{BASE - 0x10:x}, outside", f"RIP 0x{BASE + self.image.section_rva[3]:x}, outside"],
             ["RVA"]),
            ([inside], set(), ["no load address of the driver was printed"], ["RVA"]),
            ([], driver, ["QEMU's monitor did not answer"], ["RIP"]),
        ]
        for rips, bases, want, refused in cases:
            with self.subTest(rips=[hex(r) for r in rips], bases=bool(bases)):
                lines = qemu_watch.hang_place(rips, [self.image], bases)
                text = "\n".join(lines)
                self.assertEqual(len(lines), max(1, len(set(rips))), text)
                for line in want:
                    self.assertIn(line, text)
                for line in refused:
                    self.assertNotIn(line, text)

    def test_asks_the_monitor(self):
        # A stand-in for QEMU's QMP socket: the greeting, then an answer per command.
        folder = tempfile.mkdtemp(prefix="qmp-test.")
        path = os.path.join(folder, "qmp.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        asked = []

        def serve():
            connection, _ = server.accept()
            with connection, connection.makefile("r") as reader:
                connection.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
                for number, line in enumerate(reader):
                    message = json.loads(line)
                    asked.append(message)
                    if message["execute"] == "qmp_capabilities":
                        reply = {"return": {}}
                    else:
                        connection.sendall(b'{"event": "RESUME", "data": {}}\n')
                        reply = {"return": f"RAX=0000000000000000 RBX=0000000000000001\r\n"
                                           f"RIP=000000001f64e82{number} RFL=00000246 [---Z-P-] "
                                           f"CPL=0 II=0 A20=1 SMM=0 HLT=0\r\n"}
                    connection.sendall((json.dumps(reply) + "\n").encode())

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        try:
            rips = qemu_watch.monitor_rips(path, samples=2, gap=0)
        finally:
            server.close()
            os.unlink(path)
            os.rmdir(folder)
        self.assertEqual(rips, [0x1F64E821, 0x1F64E822])
        self.assertEqual(asked[0], {"execute": "qmp_capabilities"})
        self.assertEqual(asked[1]["arguments"], {"command-line": "info registers"})
        self.assertEqual(qemu_watch.monitor_rips(path + ".none"), [])


if __name__ == "__main__":
    MAP = sys.argv.pop(1)
    unittest.main(verbosity=1)
