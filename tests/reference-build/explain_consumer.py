#!/usr/bin/env python3
"""The example consumer's boot answers against the register explainer's on the companion's
board description, record by record, and the description against what the boot printed
of the board (the processor's CPUID signature, where socket 0's configuration space lies).

  explain_consumer.py --log debugcon.log --explain build/register-explain \\
                      --board PlatformRuntimeCompanion.board.json --records N

Prints one line per record and per board fact, "same" or what differs; exits 1 when
anything differs or a record is missing.
"""
import argparse
import json
import re
import subprocess
import sys

BOOT_RECORD = re.compile(r"^RegisterConsumerDxe: boot record (\d+) type (\d+) address 0x([0-9A-Fa-f]+) "
                         r"bytes 4\.\.7 0x([0-9A-Fa-f]+) -> 0x([0-9A-Fa-f]+) (.+?)\s*$")
# The consumer prints statuses as the base package's %r does.
STATUS_TEXT = {"Success": "EFI_SUCCESS", "Unsupported": "EFI_UNSUPPORTED",
               "Invalid Parameter": "EFI_INVALID_PARAMETER"}


def number(value):
    """A JSON number or a string holding one ("0x..." or decimal)."""
    return int(value, 0) if isinstance(value, str) else int(value)


def boot_records(log_lines):
    records = {}
    for line in log_lines:
        m = BOOT_RECORD.match(line)
        if m:
            index, kind, address, extra, flat, status = m.groups()
            records[int(index)] = (int(kind), int(address, 16), int(extra, 16), int(flat, 16),
                                   STATUS_TEXT.get(status, status))
    return records


def raw_bytes(kind, address, extra):
    # Attributes: the type, and the 32-bit width the consumer gives every record.
    data = address.to_bytes(4, "little") + extra.to_bytes(4, "little") + \
        (kind | (2 << 8)).to_bytes(4, "little")
    return " ".join("%02X" % b for b in data)


def logged(log_lines, pattern):
    for line in log_lines:
        m = re.search(pattern, line)
        if m:
            return int(m.group(1), 16)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--explain", required=True)
    parser.add_argument("--board", required=True)
    parser.add_argument("--records", type=int, required=True)
    args = parser.parse_args()
    with open(args.log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    with open(args.board, encoding="utf-8") as f:
        board = json.load(f)
    failures = 0

    # The board the description gives is the one the boot had.
    facts = [("CPUID(1).EAX", number(board["Processor"]["Cpuid1Eax"]),
              logged(lines, r"^INFO CPUID\(1\)\.EAX 0x([0-9A-Fa-f]+)")),
             ("socket 0's configuration space", number(board["AddressMap"]["SegmentMmcfgBase"][0])
              & 0xFFFFFFFF, logged(lines, r"^INFO fake configuration space of socket 0 at 0x([0-9A-Fa-f]+)"))]
    for name, described, booted in facts:
        if booted == described:
            print("same %s: 0x%X" % (name, described))
        else:
            print("DIFFERENT %s: the description gives 0x%X, the boot %s" %
                  (name, described, "printed none" if booted is None else "0x%X" % booted))
            failures += 1

    records = boot_records(lines)
    missing = [i for i in range(args.records) if i not in records]
    if missing:
        print("MISSING boot record(s) %s in %s" % (", ".join(map(str, missing)), args.log))
        return 1
    command = [args.explain, "--platform", args.board, "--json"]
    for index in range(args.records):
        command += ["--raw", raw_bytes(*records[index][:3])]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print("register-explain exited %d: %s" % (result.returncode, result.stderr.strip()))
        return 1
    output = json.loads(result.stdout)
    # Every value the answers rest on is the description's, none the sample board's.
    if output.get("sampleDefaults"):
        print("INCOMPLETE description: sample values for %s" % ", ".join(output["sampleDefaults"]))
        failures += 1
    answers = output["records"]
    for index in range(args.records):
        kind, address, extra, flat, status = records[index]
        answer = answers[index]["answer"]
        explained_flat = number(answer["flatAddress"])
        explained_status = answer["status"]
        text = "record %d type %d address 0x%08X bytes 4..7 0x%08X" % (index, kind, address, extra)
        if (explained_flat, explained_status) == (flat, status):
            print("same %s: 0x%016X %s" % (text, flat, status))
        else:
            print("DIFFERENT %s: the consumer got 0x%016X %s, the explainer gives 0x%016X %s" %
                  (text, flat, status, explained_flat, explained_status))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
