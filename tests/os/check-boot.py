#!/usr/bin/env python3
"""Judges one boot of the operating-system test from its two logs.

  check-boot.py LOADER_LOG CONSOLE_LOG            checks, one PASS/FAIL line each; exit 1 on a failure
  check-boot.py --report LOADER_LOG CONSOLE_LOG   a few readable lines of what the kernel saw

LOADER_LOG is the debug console (the loader's lines), CONSOLE_LOG the serial port (the
kernel's console and the init's OSTEST lines, with the kernel log between its markers).
"""
import argparse
import re
import sys

EFI_MEMORY_RUNTIME = 1 << 63
PAGE = 0x1000

# Kernel log lines that mean the firmware misbehaved under the kernel, or that the kernel
# stopped trusting it. A clean boot of this kernel on OVMF logs none of them; lines such as
# "Secure boot disabled", "ACPI: Early table checksum verification disabled", PCI's "...
# and report a bug" or "efi: More then 32 EFI boot service segments" are benign and match
# nothing here.
FAULTS = [
    # The kernel's prefixes for firmware defects it detected: among them a page fault
    # inside a runtime service ("Unable to handle paging request in EFI runtime service").
    (r"\[Firmware Bug\]", "a firmware bug the kernel reported"),
    (r"\[Firmware Warn\]", "a firmware warning"),
    # After such a fault the kernel freezes the runtime-services queue and turns them off.
    (r"Froze efi_rts_wq|EFI Runtime Services are disabled", "runtime services turned off"),
    (r"Unable to switch EFI into virtual mode|SetVirtualAddressMap\(\) failed",
     "SetVirtualAddressMap failed"),
    # The memory attributes table: the kernel prints its header and one line per entry,
    # anything else is a complaint about an entry or the table.
    (r"efi: memattr: (?!Processing EFI Memory Attributes table:| +0x[0-9a-f]+-0x)",
     "a memory attributes table the kernel refused"),
    (r"efi: .*([Ff]ail|[Ee]rror|[Uu]nable|[Ii]nvalid)", "an EFI error"),
    (r"W\+X mappings: FAILED", "writable and executable mappings"),
    (r"\bBUG:|Oops|general protection fault|Unable to handle page fault|"
     r"kernel tried to execute NX-protected page", "a kernel crash"),
    (r"WARNING: CPU: \d+ PID|Call Trace:", "a kernel warning with a backtrace"),
    (r"Kernel panic", "a kernel panic"),
]

MAT_LINE = re.compile(r"efi: memattr:\s+0x([0-9a-f]+)-0x([0-9a-f]+) \[([^\]]*)\]")
KEY_VALUES = re.compile(r"(\w+)=(\S+)")


def read_lines(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    return [line.rstrip("\r") for line in text.splitlines()]


def fields(line):
    return {key: value for key, value in KEY_VALUES.findall(line)}


class Boot:
    def __init__(self, loader_log, console_log):
        loader = read_lines(loader_log)
        console = read_lines(console_log)
        self.loader_passes = [l[5:] for l in loader if l.startswith("PASS ")]
        self.loader_fails = [l[5:] for l in loader if l.startswith("FAIL ")]
        self.stand_in = next((l for l in loader if l.startswith("STANDIN ")), None)
        driver = next((l for l in loader if l.startswith("DRIVER ")), None)
        self.image = None
        if driver is not None:
            values = fields(driver)
            self.image = (int(values["base"], 16), int(values["size"], 16))
        self.sections = []
        for line in loader:
            if line.startswith("SECTION "):
                values = fields(line)
                start = int(values["start"], 16)
                end = (int(values["end"], 16) + PAGE - 1) & ~(PAGE - 1)
                self.sections.append((values["name"], start, end, values["flags"]))
        self.loader_started_kernel = any(l.startswith("LOADER starting the kernel") for l in loader)

        self.init = [l[len("OSTEST "):] for l in console if l.startswith("OSTEST ")]
        # The kernel log as the init printed it; when the init never got there (a crash),
        # whatever reached the console.
        try:
            begin = console.index("OSTEST dmesg begin")
            end = console.index("OSTEST dmesg end", begin)
            self.kernel_log = console[begin + 1:end]
            self.complete_log = True
        except ValueError:
            self.kernel_log = [l for l in console if not l.startswith("OSTEST ")]
            self.complete_log = False
        self.mat = []
        self.mat_seen = False
        for line in self.kernel_log:
            if "efi: memattr: Processing EFI Memory Attributes table:" in line:
                self.mat_seen = True
            match = MAT_LINE.search(line)
            if match:
                start, last = int(match.group(1), 16), int(match.group(2), 16)
                parts = [p.strip() for p in match.group(3).split("|")]
                self.mat.append((start, last + 1, parts[0], set(parts[1:]) - {""}))
        self.runtime_map = []
        for line in self.init:
            if line.startswith("RTMAP "):
                v = fields(line)
                phys = int(v["phys"], 16)
                self.runtime_map.append((phys, phys + int(v["pages"], 16) * PAGE,
                                         int(v["virt"], 16), int(v["attr"], 16)))

    def init_result(self, name):
        """PASS/FAIL/None of one of the init's checks, with its details."""
        for line in self.init:
            for verdict in ("PASS", "FAIL"):
                prefix = f"{verdict} {name}: "
                if line.startswith(prefix):
                    return verdict, line[len(prefix):]
        return None, "the init did not report it"

    def init_value(self, prefix):
        return next((l[len(prefix):] for l in self.init if l.startswith(prefix)), None)

    def covering(self, entries, start, end):
        return [e for e in entries if e[0] < end and start < e[1]]

    def mat_of(self, start, end):
        return self.covering(self.mat, start, end)


def covered(entries, start, end):
    """Whether the [start, end) ranges of entries leave no gap in [start, end)."""
    position = start
    for entry_start, entry_end, *_ in sorted(entries):
        if entry_start > position:
            return False
        position = max(position, entry_end)
    return position >= end


def mat_text(entry):
    start, end, kind, flags = entry
    return f"0x{start:x}-0x{end - 1:x} {kind} [{' '.join(sorted(flags))}]"


def judge(boot):
    results = []
    lines = []

    # A failed check says what was expected beside what was found.
    def check(ok, name, details, expected):
        results.append((ok, name))
        lines.append(f"PASS {name}: {details}" if ok else
                     f"FAIL {name}: {details}; expected {expected}")

    # The loader.
    if boot.stand_in:
        check(False, "driver dispatched", boot.stand_in[len("STANDIN "):] +
              " (development aid, never a pass)", "the driver's own image")
    else:
        found = [p for p in boot.loader_passes if p.startswith("driver dispatched: ")]
        check(bool(found) and boot.image is not None, "driver dispatched",
              found[0][len("driver dispatched: "):] if found else
              "the loader found no image from the driver's firmware file",
              "one image from the driver's firmware file")
    check(not boot.loader_fails, "loader checks",
          f"{len(boot.loader_passes)} passed" if not boot.loader_fails else
          "; ".join(boot.loader_fails), "every check of the loader passing")
    check(boot.loader_started_kernel and boot.init_value("kernel ") is not None, "kernel booted",
          boot.init_value("kernel ") or
          ("the init never ran" if boot.loader_started_kernel else "the loader never started it"),
          "the kernel started by the loader, its init reporting it")
    check("DONE" in boot.init, "init finished", "final marker" if "DONE" in boot.init else
          "no final marker (the kernel or the init stopped early)", "the init's final marker")

    # Runtime services after ExitBootServices and SetVirtualAddressMap.
    for name, expected in (("EFI runtime services", "runtime services enabled in the kernel"),
                           ("efivarfs mounted", "the module loaded and efivarfs mounted")):
        verdict, details = boot.init_result(name)
        check(verdict == "PASS", name, details, expected)
    if boot.image is not None:
        base, size = boot.image
        regions = boot.covering(boot.runtime_map, base, base + size)
        mapped = [r for r in regions if r[3] & EFI_MEMORY_RUNTIME and r[2] != 0 and r[2] != r[0]]
        ok = regions and covered(regions, base, base + size) and len(mapped) == len(regions)
        details = ", ".join(f"0x{r[0]:x} -> 0x{r[2]:x} ({(r[1] - r[0]) // PAGE} pages)"
                            for r in regions)
        check(bool(ok), "driver in the virtual map",
              details or "no runtime-map entry covers the driver's image",
              "the whole image in runtime entries mapped to other, virtual addresses")

    # The variable round trip.
    for name, expected in (("variable written", "a new variable in efivarfs"),
                           ("variable read back", "the bytes written"),
                           ("variable deleted", "the variable gone from efivarfs")):
        verdict, details = boot.init_result(name)
        check(verdict == "PASS", name, details, expected)

    # The memory attributes table entries of the driver's image.
    check(boot.mat_seen, "memory attributes table",
          f"{len(boot.mat)} entries" if boot.mat_seen else "the kernel printed none",
          "the kernel's listing of the table")
    if boot.image is not None:
        base, size = boot.image
        entries = boot.mat_of(base, base + size)
        check(bool(entries) and covered(entries, base, base + size), "MAT covers the image",
              f"image 0x{base:x}-0x{base + size - 1:x} in {len(entries)} entries" if entries
              else f"no entry for the image at 0x{base:x}", "entries covering the whole image")
        code = [s for s in boot.sections if "X" in s[3]]
        data = [s for s in boot.sections if "W" in s[3]]
        check(bool(code) and bool(data), "image sections",
              f"{len(code)} code, {len(data)} writable data of {len(boot.sections)}",
              "at least one code and one writable data section")
        code_entries, data_entries = [], []
        for name, start, end, _ in code:
            these = boot.mat_of(start, end)
            code_entries += these
            ok = these and covered(these, start, end) and all(
                "RO" in e[3] and "XP" not in e[3] for e in these)
            check(bool(ok), f"code {name} read-only",
                  "; ".join(mat_text(e) for e in these) or "no entry",
                  "entries covering it, each RO and none XP")
        for name, start, end, _ in data:
            these = boot.mat_of(start, end)
            data_entries += these
            ok = these and covered(these, start, end) and all(
                "XP" in e[3] and "RO" not in e[3] for e in these)
            check(bool(ok), f"data {name} non-executable",
                  "; ".join(mat_text(e) for e in these) or "no entry",
                  "entries covering it, each XP and none RO")
        shared = [e for e in code_entries if e in data_entries]
        check(not shared, "code and data in separate entries",
              "; ".join(mat_text(e) for e in shared) or "no entry holds both",
              "no entry holding both")

    # Faults the kernel logged.
    faults = []
    for line in boot.kernel_log:
        for pattern, meaning in FAULTS:
            if re.search(pattern, line):
                faults.append(f"{meaning}: {line.strip()}")
                break
    check(not faults and boot.complete_log, "no firmware fault",
          "; ".join(faults[:5]) if faults else
          (f"{len(boot.kernel_log)} kernel log lines clean" if boot.complete_log
           else "no complete kernel log"), "a complete kernel log with no firmware fault")

    # The verdict first, naming what failed; the checks; the count last.
    failed = [name for ok, name in results if not ok]
    if failed:
        print(f"FAIL: {len(failed)} of {len(results)} checks failed: {', '.join(failed)}")
    else:
        print(f"PASS: all {len(results)} checks")
    for line in lines:
        print(line)
    print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
    return not failed


def report(boot):
    """A few readable lines of what the booted kernel saw."""
    print("What the booted kernel saw")
    kernel = boot.init_value("kernel ")
    print(f"  kernel              {kernel or '(did not boot)'}")
    verdict, details = boot.init_result("EFI runtime services")
    print(f"  runtime services    {'on' if verdict == 'PASS' else 'OFF'} ({details})")
    if boot.image is None:
        print("  the driver          not found among the loaded images")
    else:
        base, size = boot.image
        print(f"  the driver's image  0x{base:x}-0x{base + size - 1:x}"
              + (" (a stand-in image, not the driver)" if boot.stand_in else ""))
        for name, start, end, flags in boot.sections:
            kind = "code" if "X" in flags else "data" if "W" in flags else "read-only data"
            print(f"    {name:<8} 0x{start:x}-0x{end - 1:x} {kind}")
        regions = boot.covering(boot.runtime_map, base, base + size)
        for phys, end, virt, _ in regions:
            print(f"  virtual map         0x{phys:x}-0x{end - 1:x} at 0x{virt:x}"
                  + (f" (the image at 0x{virt + base - phys:x})" if phys <= base < end else ""))
        for entry in boot.mat_of(base, base + size):
            print(f"  MAT entry           {mat_text(entry)}")
    for name in ("variable written", "variable read back", "variable deleted"):
        verdict, details = boot.init_result(name)
        print(f"  {name:<19} {'ok' if verdict == 'PASS' else 'FAILED'}: {details}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--report", action="store_true")
    parser.add_argument("loader_log")
    parser.add_argument("console_log")
    args = parser.parse_args()
    boot = Boot(args.loader_log, args.console_log)
    if args.report:
        report(boot)
        return 0
    return 0 if judge(boot) else 1


if __name__ == "__main__":
    sys.exit(main())
