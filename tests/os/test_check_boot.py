#!/usr/bin/env python3
"""The judge of the operating-system boot on logs it must accept or refuse.

The fixture is a clean boot's two logs, cut down to the lines the judge reads (in the
formats the loader, the init and the kernel print); each case changes a few lines the way
a real fault would and names the checks that must fail.
"""
import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("check_boot", os.path.join(HERE, "check-boot.py"))
check_boot = importlib.util.module_from_spec(found)
found.loader.exec_module(check_boot)

LOADER = """\
== OS loader
INFO 103 loaded images, 102 of them from firmware-volume files
PASS driver dispatched: a loaded image came from firmware file BCDA95D0-BF04-4212-AAC1-194754F0AEEA
DRIVER base=0x1F6C0000 size=0xB000 codetype=5 datatype=6
PASS runtime image: code in EfiRuntimeServicesCode, data in EfiRuntimeServicesData
SECTION name=.text start=0x1F6C1000 end=0x1F6C7A10 flags=X-
SECTION name=.rdata start=0x1F6C8000 end=0x1F6C8F00 flags=--
SECTION name=.data start=0x1F6C9000 end=0x1F6C9800 flags=-W
SECTION name=.reloc start=0x1F6CA000 end=0x1F6CA100 flags=--
PASS kernel loaded: EFI_SUCCESS
LOADER starting the kernel
"""

MAT = [
    "[    1.184720] efi: memattr: Processing EFI Memory Attributes table:",
    "[    1.185340] efi: memattr:  0x00001f6bd000-0x00001f6c0fff [Runtime Code|RUN|  |  |  |  |  |XP|  |  |  |   |  |  |  |  ]",
    "[    1.185341] efi: memattr:  0x00001f6c1000-0x00001f6c7fff [Runtime Code|RUN|  |  |  |  |  |  |  |  |RO|   |  |  |  |  ]",
    "[    1.185342] efi: memattr:  0x00001f6c8000-0x00001f6cafff [Runtime Code|RUN|  |  |  |  |  |XP|  |  |  |   |  |  |  |  ]",
]

KERNEL_LOG = [
    "[    0.000000] Linux version 6.1.0-59-cloud-amd64",
    "[    0.000000] secureboot: Secure boot disabled",
    "[    0.021040] ACPI: Early table checksum verification disabled",
    '[    1.918783] PCI: Using host bridge windows from ACPI; if necessary, use "pci=nocrs" and report a bug',
    "[    2.056434] efi: More then 32 EFI boot service segments, only showing first 32 in debugfs",
] + MAT + [
    "[    3.581381] Run /init as init process",
]

INIT = [
    "OSTEST kernel 6.1.0-59-cloud-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.195-1",
    "OSTEST PASS EFI runtime services: runtime map of 106 entries",
    "OSTEST RTMAP type=0x6 phys=0x1f4ec000 virt=0xfffffffeff0ec000 pages=0x100 attr=0x800000000000000f",
    "OSTEST RTMAP type=0x5 phys=0x1f5ec000 virt=0xfffffffeff1ec000 pages=0x100 attr=0x800000000000000f",
    "OSTEST PASS efivarfs mounted: module loaded, 29 variables",
    "OSTEST PASS variable written: 25 bytes to PrdxeOsTest-5f0c3a2e-8b7d-4e19-a6c4-2d91e07b3f58",
    "OSTEST PASS variable read back:  07 00 00 00 50 6c 61 74",
    "OSTEST PASS variable deleted: no PrdxeOsTest-5f0c3a2e-8b7d-4e19-a6c4-2d91e07b3f58 after a fresh mount",
]


def console(init=None, kernel_log=None, ended=True, done=True):
    lines = list(INIT if init is None else init) + ["OSTEST dmesg begin"]
    lines += KERNEL_LOG if kernel_log is None else kernel_log
    if ended:
        lines.append("OSTEST dmesg end")
    if done:
        lines.append("OSTEST DONE")
    return "\n".join(lines) + "\n"


def replace(lines, old, new):
    return [new if line.startswith(old) else line for line in lines]


def mat_entry(first, last, kind, flags):
    columns = ["  "] * 15
    for flag, column in (("RUN", 0), ("XP", 6), ("RO", 9)):
        if flag in flags:
            columns[column] = flag
    return (f"[    1.185342] efi: memattr:  0x{first:012x}-0x{last:012x} [{kind}|"
            + "|".join(columns) + "]")


# Each case: (name, loader log, console log, checks that must fail).
CASES = [
    ("a clean boot", LOADER, console(), set()),
    ("the driver not among the loaded images",
     LOADER.split("PASS driver")[0] +
     "FAIL driver dispatched: no loaded image came from firmware file BCDA95D0\n",
     console(init=[], kernel_log=[], ended=False, done=False),
     {"driver dispatched", "loader checks", "kernel booted", "init finished",
      "EFI runtime services", "efivarfs mounted", "variable written", "variable read back",
      "variable deleted", "memory attributes table", "no firmware fault"}),
    ("another runtime driver standing in",
     LOADER.replace("PASS driver dispatched", "FAIL driver dispatched") +
     "STANDIN the image from firmware file 733CBAC2 stands in for the driver\n",
     console(), {"driver dispatched", "loader checks"}),
    ("code and data in one entry",
     LOADER, console(kernel_log=KERNEL_LOG[:5] + MAT[:2] + [
         mat_entry(0x1F6C1000, 0x1F6CAFFF, "Runtime Code", {"RUN", "XP"})]),
     {"code .text read-only", "code and data in separate entries"}),
    ("code executable and writable (neither RO nor XP)",
     LOADER, console(kernel_log=replace(KERNEL_LOG, MAT[2][:40],
                                        mat_entry(0x1F6C1000, 0x1F6C7FFF, "Runtime Code", {"RUN"}))),
     {"code .text read-only"}),
    ("data read-only and executable",
     LOADER, console(kernel_log=replace(KERNEL_LOG, MAT[3][:40],
                                        mat_entry(0x1F6C8000, 0x1F6CAFFF, "Runtime Code", {"RUN", "RO"}))),
     {"data .data non-executable"}),
    ("the table stops short of the image's data",
     LOADER, console(kernel_log=replace(KERNEL_LOG, MAT[3][:40],
                                        mat_entry(0x1F6C8000, 0x1F6C8FFF, "Runtime Code", {"RUN", "XP"}))),
     {"MAT covers the image", "data .data non-executable"}),
    ("a page inside the image missing from the table",
     LOADER, console(kernel_log=replace(KERNEL_LOG, MAT[3][:40],
                                        mat_entry(0x1F6C9000, 0x1F6CAFFF, "Runtime Code", {"RUN", "XP"}))),
     {"MAT covers the image"}),
    ("no memory attributes table", LOADER, console(kernel_log=KERNEL_LOG[:5]),
     {"memory attributes table", "MAT covers the image", "code .text read-only",
      "data .data non-executable"}),
    ("the driver left at its physical address by the virtual map",
     LOADER, console(init=replace(INIT, "OSTEST RTMAP type=0x5",
                                  "OSTEST RTMAP type=0x5 phys=0x1f5ec000 virt=0x1f5ec000 "
                                  "pages=0x100 attr=0x800000000000000f")),
     {"driver in the virtual map"}),
    ("a page fault in a runtime service",
     LOADER, console(kernel_log=KERNEL_LOG + [
         "[    4.1] [Firmware Bug]: Unable to handle paging request in EFI runtime service",
         "[    4.2] efi: Froze efi_rts_wq and disabled EFI Runtime Services"]),
     {"no firmware fault"}),
    ("an entry of the table refused",
     LOADER, console(kernel_log=KERNEL_LOG + [
         "[    1.2] efi: memattr: Entry attributes invalid: RO and XP bits both cleared"]),
     {"no firmware fault"}),
    ("SetVirtualAddressMap failed",
     LOADER, console(kernel_log=KERNEL_LOG + [
         "[    1.1] efi: Unable to switch EFI into virtual mode (status=8000000000000002)!"]),
     {"no firmware fault"}),
    ("a kernel oops",
     LOADER, console(kernel_log=KERNEL_LOG + [
         "[    4.1] BUG: unable to handle page fault for address: fffffffeff1ec123",
         "[    4.2] Oops: 0011 [#1] PREEMPT SMP NOPTI"]),
     {"no firmware fault"}),
    ("runtime services off",
     LOADER, console(init=INIT[:1] + [
         "OSTEST FAIL EFI runtime services: runtime map of 0 entries",
         "OSTEST FAIL efivarfs mounted: insmod or mount failed"]),
     {"EFI runtime services", "efivarfs mounted", "driver in the virtual map",
      "variable written", "variable read back", "variable deleted"}),
    ("the variable read back differs",
     LOADER, console(init=replace(INIT, "OSTEST PASS variable read back",
                                  "OSTEST FAIL variable read back: 07 00 00 00 00")),
     {"variable read back"}),
    ("the kernel stopped before the init's end",
     LOADER, console(ended=False, done=False), {"init finished", "no firmware fault"}),
]


def failing_checks(loader_text, console_text):
    with tempfile.TemporaryDirectory() as folder:
        loader_log = os.path.join(folder, "debugcon.log")
        console_log = os.path.join(folder, "serial.log")
        with open(loader_log, "w") as f:
            f.write(loader_text)
        with open(console_log, "w") as f:
            f.write(console_text)
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            passed = check_boot.judge(check_boot.Boot(loader_log, console_log))
    failed = {line[5:].split(":")[0] for line in output.getvalue().splitlines()
              if line.startswith("FAIL ")}
    return passed, failed, output.getvalue()


class Judge(unittest.TestCase):
    def test_cases(self):
        for name, loader_text, console_text, expected in CASES:
            with self.subTest(name):
                passed, failed, output = failing_checks(loader_text, console_text)
                self.assertEqual(failed, expected, output)
                self.assertEqual(passed, not expected, output)
                # The first line is the verdict and names every failed check.
                verdict = output.splitlines()[0]
                self.assertTrue(verdict.startswith("FAIL: " if expected else "PASS: "), output)
                for name in expected:
                    self.assertIn(name, verdict, output)
                # Each FAIL line says what was expected beside what was found.
                for line in output.splitlines()[1:]:
                    if line.startswith("FAIL "):
                        self.assertIn("; expected ", line, output)


if __name__ == "__main__":
    unittest.main()
