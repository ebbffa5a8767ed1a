#!/usr/bin/env python3
"""Runs QEMU for a firmware boot and watches its consoles while the guest runs.

  qemu_watch.py run --timeout SECONDS --serial FILE --debugcon FILE [--qemu-log FILE]
                    [--image MAP[=SYMBOLS]]... [--stop-on REGEX] -- qemu-system-x86_64 ...
  qemu_watch.py where --image MAP[=SYMBOLS] ADDRESS BASE

run: on the firmware's exception dump (on either console) the guest is stopped at once and
the exception, the faulting address and the place in the image it came from are printed
(exit 125); when the boot outlasts the timeout, where the processor is (asked of QEMU's
monitor a few times, and placed in the driver's image when it is there) and the last lines
of both consoles are printed and the guest is stopped (exit 124); the same, without
waiting for the timeout, when the processor has stayed in the driver's code for
--driver-stall seconds (10) with nothing new on the consoles, which no path of the
driver takes that long (exit 124 too); a debug-console line matching --stop-on stops the
guest too and is printed (exit 0). Otherwise the exit status is QEMU's. After the boot,
a trap the test programs reported in the driver's image (a "driver RVA 0x..." on a FAIL
line) is placed the same way.

where: the function and offset of ADDRESS in the image loaded at BASE.

--image names the link map of one of the project's images (lld-link /map) and, after
'=', a copy of it with debugging information for file and line (llvm-symbolizer).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

POLL = 0.05
# How long to wait for the rest of a dump once its first line is there.
DUMP_GRACE = 2.0

DUMP_START = re.compile(r"!!!! (X64|IA32) Exception Type - ([0-9A-Fa-f]+)\(([^)]*)\)")
# The closing parenthesis: a line still being written must not pass for the whole.
DUMP_IMAGE = re.compile(r"!!!! Find image based on IP\(0x([0-9A-Fa-f]+)\).*?"
                        r"ImageBase=([0-9A-Fa-f]+), EntryPoint=([0-9A-Fa-f]+)\)")
DUMP_NO_IMAGE = "!!!! Can't find image information. !!!!"
REGISTER = re.compile(r"\b([A-Z][A-Z0-9]{1,5})\s+-\s+([0-9A-Fa-f]{8,16})\b")
TRAP_RVA = re.compile(r"^FAIL .*driver RVA 0x([0-9A-Fa-f]+)")
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]")


# ---- Link maps ---------------------------------------------------------------------------

class Image:
    """One image's link map: its code symbols by RVA and its entry point."""

    SECTION = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]+)H\s+(\S+)\s+(\w+)")
    SYMBOL = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s+(\S+)")

    def __init__(self, map_path, symbols=None):
        self.map_path = map_path
        self.symbols = symbols if symbols and os.path.exists(symbols) else None
        name = os.path.basename(map_path)
        self.name = name[:-4] if name.endswith(".map") else name
        preferred = None
        entry = None
        code_sections = set()
        lengths = {}
        rows = []
        with open(map_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = re.search(r"Preferred load address is ([0-9a-fA-F]+)", line)
                if match:
                    preferred = int(match.group(1), 16)
                    continue
                match = re.search(r"entry point at\s+([0-9a-fA-F]{4}):([0-9a-fA-F]{8})", line)
                if match:
                    entry = (int(match.group(1), 16), int(match.group(2), 16))
                    continue
                match = self.SECTION.match(line)
                if match and match.group(5) in ("CODE", "DATA"):
                    section = int(match.group(1), 16)
                    if match.group(5) == "CODE":
                        code_sections.add(section)
                    end = int(match.group(2), 16) + int(match.group(3), 16)
                    lengths[section] = max(lengths.get(section, 0), end)
                    continue
                match = self.SYMBOL.match(line)
                if match:
                    rows.append((int(match.group(1), 16), int(match.group(2), 16),
                                 match.group(3), int(match.group(4), 16), match.group(5)))
        if preferred is None:
            raise ValueError(f"{map_path}: no preferred load address")
        self.section_rva = {}
        self.functions = []
        for section, offset, symbol, address, obj in rows:
            rva = address - preferred
            self.section_rva.setdefault(section, rva - offset)
            if section in code_sections:
                self.functions.append((rva, demangle(symbol), obj))
        self.functions.sort()
        self.code = [(self.section_rva[s], self.section_rva[s] + lengths.get(s, 0))
                     for s in code_sections if s in self.section_rva]
        self.entry_rva = None
        if entry is not None and entry[0] in self.section_rva:
            self.entry_rva = self.section_rva[entry[0]] + entry[1]

    def function_at(self, rva):
        """(name, offset, object) of the code symbol at or below rva, or None."""
        if not any(start <= rva < end for start, end in self.code):
            return None
        best = None
        for start, name, obj in self.functions:
            if start > rva:
                break
            best = (name, rva - start, obj)
        return best

    def source_line(self, rva):
        """file:line of rva from the debugging copy, or None."""
        tool = shutil.which("llvm-symbolizer") or shutil.which("llvm-symbolizer-14")
        if self.symbols is None or tool is None:
            return None
        try:
            base = image_base(self.symbols)
            out = subprocess.run([tool, f"--obj={self.symbols}", "--functions=none",
                                  hex(base + rva)], capture_output=True, text=True,
                                 timeout=10).stdout
        except (OSError, ValueError, subprocess.SubprocessError):
            return None
        line = out.strip().splitlines()[0] if out.strip() else ""
        if not line or line.startswith("??"):
            return None
        line = re.sub(r":0$", "", line)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        return os.path.relpath(line, root) if line.startswith(root + os.sep) else line

    def describe(self, rva):
        """'Function+0xOFF (file:line)' for rva, or a note that no code symbol holds it."""
        found = self.function_at(rva)
        if found is None:
            return f"RVA 0x{rva:x}, outside the image's code"
        name, offset, _ = found
        text = f"{name}+0x{offset:x}"
        line = self.source_line(rva)
        return f"{text} ({line})" if line else text


def image_base(path):
    """The ImageBase field of a PE32+ file."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 24)[0] != 0x20B:
        raise ValueError(f"{path}: not a PE32+ image")
    return struct.unpack_from("<Q", data, pe + 24 + 24)[0]


def demangle(symbol):
    """The function name of a symbol as the map prints it ('?Name@@YA...' -> 'Name')."""
    if symbol.startswith("?"):
        return symbol[1:].split("@", 1)[0]
    return symbol


def load_images(pairs):
    images = []
    for pair in pairs or []:
        map_path, _, symbols = pair.partition("=")
        if os.path.exists(map_path):
            images.append(Image(map_path, symbols or None))
    return images


def which_image(images, base, entry, hint_bases=()):
    """The image among ours whose entry point sits where this one's does."""
    if entry is None:
        return None
    matches = [i for i in images if i.entry_rva is not None and i.entry_rva == entry - base]
    if len(matches) > 1:
        hinted = [i for i in matches if (i.name, base) in hint_bases]
        matches = hinted or matches
    return matches[0] if matches else None


# ---- The consoles ------------------------------------------------------------------------

class Console:
    """A log file QEMU writes, read as it grows."""

    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.data = b""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.data))
                more = f.read()
        except OSError:
            return False
        self.data += more
        return bool(more)

    def lines(self):
        text = ANSI.sub("", self.data.decode("utf-8", "replace"))
        return [l.rstrip("\r") for l in text.replace("\r\n", "\n").split("\n")]

    def last_lines(self, count):
        lines = [l for l in self.lines() if l.strip()]
        return lines[-count:]


def find_dump(lines):
    """The exception dump's lines (from its first line up to the image line), or None."""
    for index, line in enumerate(lines):
        if DUMP_START.search(line):
            dump = [line]
            for more in lines[index + 1:]:
                dump.append(more)
                if DUMP_IMAGE.search(more) or DUMP_NO_IMAGE in more:
                    return dump, True
            return dump, False
    return None, False


def driver_bases(debugcon_lines):
    """(image name, base) pairs the test programs printed for the driver's image."""
    bases = set()
    for line in debugcon_lines:
        match = re.search(r"the driver's image (?:loaded )?at 0x([0-9A-Fa-f]+)", line)
        if match:
            bases.add(("PlatformRuntimeDxe.efi", int(match.group(1), 16)))
    return bases


def crash_report(dump, console, images, hint_bases):
    """The lines that say what the exception was and where."""
    text = "\n".join(dump)
    start = DUMP_START.search(text)
    vector = int(start.group(2), 16)
    registers = {name: int(value, 16) for name, value in REGISTER.findall(text)}
    rip = registers.get("RIP")
    out = [f"CRASH the firmware's exception dump on the {console.name}: exception "
           f"{vector} ({start.group(3).strip()})"
           + (f" at RIP 0x{rip:x}" if rip is not None else "")]
    if vector == 14 and "CR2" in registers:
        out.append(f"CRASH the page fault's address (CR2): 0x{registers['CR2']:x}")
    data = re.search(r"ExceptionData - ([0-9A-Fa-f]+)", text)
    if data:
        out.append(f"CRASH error code 0x{int(data.group(1), 16):x}")
    image = DUMP_IMAGE.search(text)
    if image is None:
        out.append("CRASH the firmware found no image around that address")
        return out
    base, entry = int(image.group(2), 16), int(image.group(3), 16)
    rip = int(image.group(1), 16) if rip is None else rip
    ours = which_image(images, base, entry, hint_bases)
    rva = rip - base
    if ours is None:
        out.append(f"CRASH in a firmware image at 0x{base:x} (entry point 0x{entry:x}), "
                   f"RVA 0x{rva:x}: none of the project's images")
        return out
    out.append(f"CRASH in {ours.name} loaded at 0x{base:x}: RVA 0x{rva:x} = {ours.describe(rva)}")
    if vector == 3 and rva > 0:
        # A breakpoint traps after its one-byte instruction.
        out.append(f"CRASH the breakpoint instruction is the byte before, at "
                   f"{ours.describe(rva - 1)}")
    return out


def trap_report(debugcon_lines, images):
    """The test programs' own trap reports in the driver's image, placed in it."""
    driver = next((i for i in images if i.name == "PlatformRuntimeDxe.efi"), None)
    out = []
    for line in debugcon_lines:
        match = TRAP_RVA.search(line)
        if match and driver is not None:
            rva = int(match.group(1), 16)
            out.append(f"CRASH {line[5:]}")
            out.append(f"CRASH in {driver.name}: RVA 0x{rva:x} = {driver.describe(rva)}")
            if "#BP" in line and rva > 0:
                out.append(f"CRASH the breakpoint instruction is the byte before, at "
                           f"{driver.describe(rva - 1)}")
    return out


# ---- Where a hung processor is -----------------------------------------------------------

MONITOR_RIP = re.compile(r"\bRIP=([0-9A-Fa-f]{8,16})\b")
# How many times, and how far apart, the processor's place is sampled after a timeout.
SAMPLES = 3
SAMPLE_GAP = 0.2


def monitor_rips(path, samples=SAMPLES, gap=SAMPLE_GAP):
    """The processor's RIP, sampled through QEMU's QMP socket at path; [] when QEMU does
    not answer."""
    rips = []
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(3)
            connection.connect(path)
            reader = connection.makefile("r", encoding="utf-8", errors="replace")

            def ask(command, arguments=None):
                message = {"execute": command}
                if arguments:
                    message["arguments"] = arguments
                connection.sendall((json.dumps(message) + "\n").encode())
                for line in reader:
                    reply = json.loads(line)
                    if "return" in reply or "error" in reply:
                        return reply.get("return")
                return None

            reader.readline()  # the greeting
            ask("qmp_capabilities")
            for index in range(samples):
                text = ask("human-monitor-command", {"command-line": "info registers"})
                match = MONITOR_RIP.search(text or "")
                if match:
                    rips.append(int(match.group(1), 16))
                if index + 1 < samples:
                    time.sleep(gap)
    except (OSError, ValueError):
        pass
    return rips


def in_driver_code(rip, images, bases):
    """Whether rip is in the code of the driver's image at one of the bases printed."""
    driver = next((i for i in images if i.name == "PlatformRuntimeDxe.efi"), None)
    return driver is not None and any(
        name == driver.name and base <= rip and driver.function_at(rip - base) is not None
        for name, base in bases)


def hang_place(rips, images, bases):
    """The lines that say where the hung processor was: each sampled RIP, placed in the
    driver's image when it is inside it."""
    if not rips:
        return ["HANG where the processor was is not known: QEMU's monitor did not answer"]
    driver = next((i for i in images if i.name == "PlatformRuntimeDxe.efi"), None)
    out = []
    for rip in sorted(set(rips), key=rips.index):
        place = None
        for name, base in sorted(bases):
            if driver is not None and name == driver.name and base <= rip and \
                    driver.function_at(rip - base) is not None:
                place = (f"in {driver.name} loaded at 0x{base:x}: RVA 0x{rip - base:x} = "
                         f"{driver.describe(rip - base)}")
        if place is None:
            place = ("outside the driver's code" if bases else
                     "(no load address of the driver was printed)")
        out.append(f"HANG the processor was at RIP 0x{rip:x}, {place}")
    return out


def stop(process):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(args):
    images = load_images(args.image)
    for path in (args.serial, args.debugcon):
        with open(path, "wb"):
            pass
    consoles = [Console(args.serial, f"serial console ({args.serial})"),
                Console(args.debugcon, f"debug console ({args.debugcon})")]
    debugcon = consoles[1]
    stop_on = re.compile(args.stop_on) if args.stop_on else None
    qemu_log = open(args.qemu_log, "wb") if args.qemu_log else subprocess.DEVNULL
    # QEMU's monitor, asked where the processor is when the boot hangs.
    monitor_dir = tempfile.mkdtemp(prefix="prdxe-qmp.")
    monitor = os.path.join(monitor_dir, "qmp.sock")
    command = args.qemu + ["-qmp", f"unix:{monitor},server=on,wait=off"]
    process = subprocess.Popen(command, stdout=qemu_log, stderr=subprocess.STDOUT)
    started = time.monotonic()
    dump_seen_at = None
    result = None
    # The processor's place, sampled once a second while the consoles are quiet; the RIPs
    # seen since it entered the driver's code, and when.
    next_sample = started + 1.0
    stall_since, stall_rips = None, []
    try:
        while True:
            exited = process.poll() is not None
            changed = [console.poll() for console in consoles]
            if any(changed):
                stall_since, stall_rips = None, []
            if not any(changed) and dump_seen_at is None and not exited:
                now = time.monotonic()
                if args.driver_stall > 0 and now >= next_sample:
                    next_sample = now + 1.0
                    bases = driver_bases(debugcon.lines())
                    rips = monitor_rips(monitor, samples=1) if bases else []
                    if rips and in_driver_code(rips[0], images, bases):
                        stall_since = now if stall_since is None else stall_since
                        stall_rips.append(rips[0])
                    else:
                        stall_since, stall_rips = None, []
                    if stall_since is not None and now - stall_since >= args.driver_stall:
                        stop(process)
                        print(f"HANG the processor stayed in the driver's code for "
                              f"{now - stall_since:.0f}s with nothing new on the consoles: the "
                              f"guest was stopped {now - started:.1f}s into the boot")
                        for line in hang_place(stall_rips[-SAMPLES:], images, bases):
                            print(line)
                        for console in consoles:
                            console.poll()
                            last = console.last_lines(args.tail)
                            print(f"HANG the last lines on the {console.name}:"
                                  + ("" if last else " none"))
                            for line in last:
                                print(f"HANG   {line}")
                        return 124
                if now - started > args.timeout:
                    changed = [True]
                else:
                    time.sleep(POLL)
                    continue
            if stop_on is not None:
                match = next((l for l in debugcon.lines() if stop_on.search(l)), None)
                if match is not None:
                    stop(process)
                    print(match)
                    return 0
            for console in consoles:
                dump, complete = find_dump(console.lines())
                if dump is None:
                    continue
                if dump_seen_at is None:
                    dump_seen_at = time.monotonic()
                if complete or exited or time.monotonic() - dump_seen_at > DUMP_GRACE:
                    stop(process)
                    seconds = time.monotonic() - started
                    for line in crash_report(dump, console, images, driver_bases(debugcon.lines())):
                        print(line)
                    print(f"CRASH the guest was stopped {seconds:.1f}s into the boot; the whole "
                          f"dump is in {console.path}")
                    result = 125
                    break
            if result is not None:
                return result
            if exited:
                break
            if time.monotonic() - started > args.timeout:
                rips = monitor_rips(monitor)
                stop(process)
                for console in consoles:
                    console.poll()
                print(f"HANG no end of the boot after {args.timeout:g}s: the guest was stopped")
                for line in hang_place(rips, images, driver_bases(debugcon.lines())):
                    print(line)
                for console in consoles:
                    last = console.last_lines(args.tail)
                    print(f"HANG the last lines on the {console.name}:"
                          + ("" if last else " none"))
                    for line in last:
                        print(f"HANG   {line}")
                return 124
            time.sleep(POLL)
    finally:
        stop(process)
        if qemu_log is not subprocess.DEVNULL:
            qemu_log.close()
        shutil.rmtree(monitor_dir, ignore_errors=True)
    for line in trap_report(debugcon.lines(), images):
        print(line)
    return process.returncode


def where(args):
    images = load_images(args.image)
    if not images:
        print("qemu_watch: no link map", file=sys.stderr)
        return 2
    image = images[0]
    rva = int(args.address, 0) - int(args.base, 0)
    print(f"{image.name}: RVA 0x{rva:x} = {image.describe(rva)}")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("--timeout", type=float, required=True)
    run_parser.add_argument("--serial", required=True)
    run_parser.add_argument("--debugcon", required=True)
    run_parser.add_argument("--qemu-log")
    run_parser.add_argument("--image", action="append")
    run_parser.add_argument("--stop-on")
    run_parser.add_argument("--tail", type=int, default=8)
    run_parser.add_argument("--driver-stall", type=float, default=10.0,
                            help="seconds in the driver's code that make a hang (0: off)")
    run_parser.add_argument("qemu", nargs=argparse.REMAINDER)
    where_parser = commands.add_parser("where")
    where_parser.add_argument("--image", action="append", required=True)
    where_parser.add_argument("address")
    where_parser.add_argument("base")
    args = parser.parse_args(argv)
    if args.command == "run":
        if args.qemu and args.qemu[0] == "--":
            args.qemu = args.qemu[1:]
        if not args.qemu:
            parser.error("no QEMU command line after --")
        return run(args)
    return where(args)


if __name__ == "__main__":
    sys.exit(main())
