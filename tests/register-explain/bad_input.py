#!/usr/bin/env python3
"""Bad input to register-explain: each case must exit with status 2, print nothing on
standard output and exactly one line on standard error, the message below."""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

# (arguments, message after "register-explain: ")
CASES = [
    ([], 'no record given (expected --csr, --record, --raw, --csv or --all)'),
    (["--frobnicate"], 'unknown argument "--frobnicate" (see --help)'),
    (["--csr"], '--csr: expected a value after it'),
    (["--csr", "box=57,block=0"], '--csr: box: expected a box type from 0 to 56, got "57"'),
    (["--csr", "box=17,block=8"], '--csr: block: expected a function block from 0 to 7, got "8"'),
    (["--csr", "box=17,block=0,offset=0x10000"], '--csr: offset: expected an offset from 0 to 0xFFFF, got "0x10000"'),
    (["--csr", "box=17,block=0,width=4"], '--csr: width: expected a width code from 0 to 3, got "4"'),
    (["--csr", "box=17"], '--csr: missing field "block"'),
    (["--csr", "box=17,bloc=0"], '--csr: unknown field "bloc" (expected box, block, offset, width, indexed)'),
    (["--csr", "box=17,box=18,block=0"], '--csr: field "box" given twice'),
    (["--csr", "box=seventeen,block=0"], '--csr: box: expected a box type from 0 to 56, got "seventeen"'),
    (["--csr", "box=17,block=0", "--socket", "256"], '--socket: expected a number from 0 to 255, got "256"'),
    (["--csr", "box=17,block=0", "--instance", "-1"], '--instance: expected a number from 0 to 255, got "-1"'),
    (["--record", "address=0"], '--record: missing field "type" (expected an address type from 0 to 5)'),
    (["--record", "type=6"], '--record: type: expected an address type from 0 to 5, got "6"'),
    (["--record", "type=4,segment=1"], '--record: unknown field "segment" for type 4 (expected address, socket, bar, high)'),
    (["--record", "type=5,socket=128"], '--record: socket: expected a socket from 0 to 127, got "128"'),
    (["--record", "type=0,address=0x100000000"], '--record: address: expected an address word from 0 to 0xFFFFFFFF, got "0x100000000"'),
    (["--raw", "01 02 03"], '--raw: expected 12 bytes in hexadecimal, got "01 02 03"'),
    (["--raw", "00 00 00 00 00 00 00 00 07 00 00 00"], '--raw: byte 8 (type): expected an address type from 0 to 5, got 7'),
    (["--csv", "records/missing.csv"], 'records/missing.csv: cannot open the CSV file'),
    (["--csv", "bad/no-header.csv"], 'bad/no-header.csv:1: expected a header row with a "type" or "raw" column'),
    (["--csv", "bad/short-row.csv"], 'bad/short-row.csv:3: expected 3 cells, got 2'),
    (["--csv", "bad/range.csv"], 'bad/range.csv:2: bar: expected a BAR index from 0 to 255, got "256"'),
    (["--platform", "boards/missing.json", "--all"], 'boards/missing.json: cannot open the platform description'),
    (["--platform", "bad/malformed.json", "--all"],
     'bad/malformed.json: malformed JSON: parse error at line 3, column 1: syntax error while parsing object key - '
     'unexpected end of input; expected string literal'),
    (["--platform", "bad/unknown-section.json", "--all"],
     'bad/unknown-section.json: unknown field "AdressMap" (expected one of AddressMap, Processor, Sockets, '
     'SocketPresentMask, RegisterIndex, ConfigSpace, Memory, PcdToken22)'),
    (["--platform", "bad/unknown-field.json", "--all"],
     'bad/unknown-field.json: AddressMap: unknown field "BarBases" (expected one of BusNumber, DeviceConfigAddress, '
     'SocketBusBase, UncoreBus, ConsecutiveDeviceCount, MmcfgBase, SegmentMmcfgBase, SubunitsPerBar, BarBase, '
     'SubunitsPerUnit, SubunitsPerGroup, SidebandPortCache, UpperHalfEnable, UpperHalfPresent, ExtendedUnitLayout, '
     'SecondaryBusMode, WindowBase, PagedInstanceCount, PrimarySocket)'),
    (["--platform", "bad/out-of-range.json", "--all"],
     'bad/out-of-range.json: AddressMap.UncoreBus[1]: expected a number from 0 to 0xFF, got 256'),
    (["--platform", "bad/short-array.json", "--all"],
     'bad/short-array.json: AddressMap.BusNumber[0]: expected an array of 14 numbers, got [16,17]'),
    (["--platform", "bad/negative.json", "--all"],
     'bad/negative.json: Processor.Cpuid1Eax: expected a number from 0 to 0xFFFFFFFF, got -1'),
    (["--platform", "bad/index-block.json", "--all"],
     'bad/index-block.json: RegisterIndex[0].Block: expected a number from 0 to 0x5, got 6'),
    (["--platform", "bad/index-box.json", "--all"],
     'bad/index-box.json: RegisterIndex[0].Box: expected a number from 0 to 0x41, got 66'),
    (["--platform", "bad/index-slot.json", "--all"],
     'bad/index-slot.json: RegisterIndex[0]: expected an index slot Box x 6 + Block up to 393, got 394'),
    (["--platform", "bad/config-device.json", "--all"],
     'bad/config-device.json: ConfigSpace[0].Device: expected a number from 0 to 0x1F, got 32'),
    (["--address", "0x7C01zz94"], '--address: expected an address from 0 to 0xFFFFFFFFFFFFFFFF, got "0x7C01zz94"'),
    (["--address", "0x7C018094", "--csr", "box=17,block=0"],
     '--address: sweeps the board by itself (no --csr, --record, --raw, --csv, --all or --after-switch with it)'),
    (["--address", "0x7C018094", "--socket", "4"], '--socket: expected a socket from 0 to 3 with --address, got 4'),
    (["--diff", "boards/two-sockets.json"], '--diff: expected a value after it'),
    (["--diff", "boards/two-sockets.json", "boards/two-sockets-bus.json", "--platform", "boards/devices.json"],
     "--diff: compares every socket's --all on its two descriptions by itself (no --platform, --address-map, "
     "--socket, records, --address or --after-switch with it)"),
    (["--diff", "boards/two-sockets.json", "boards/missing.json"], 'boards/missing.json: cannot open the platform description'),
    (["--address-map", "bad/short-image.bin", "--all"],
     'bad/short-image.bin: expected an ADDRESS_MAP_DATA image of at least 1769 bytes, got 100'),
]


def main():
    tool = str(pathlib.Path(sys.argv[1]).resolve())
    failures = 0
    for args, message in CASES:
        run = subprocess.run([tool] + args, cwd=HERE, capture_output=True, text=True)
        expected = "register-explain: " + message + "\n"
        problems = []
        if run.returncode != 2:
            problems.append(f"exit status {run.returncode}, expected 2")
        if run.stdout:
            problems.append("printed on standard output: " + run.stdout[:200])
        if run.stderr != expected:
            problems.append(f"standard error {run.stderr!r}, expected {expected!r}")
        if problems:
            failures += 1
            print(" ".join(args) + ": " + "; ".join(problems))
    print(f"{len(CASES) - failures} of {len(CASES)} bad inputs refused as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
