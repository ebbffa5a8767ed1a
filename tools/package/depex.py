#!/usr/bin/env python3
"""A DXE dependency expression in the PI encoding: every protocol pushed (PUSH 0x02 and
its 16-byte GUID), then ANDed together (one AND 0x03 for each protocol after the first),
then END 0x08: the bytes the reference build's GenDepex writes for "A AND B AND C". The GUIDs come
from the `#define <NAME>_GUID { ... }` macros of the public headers, so none is written
twice. Only protocols can be named (a NAME with the word PROTOCOL in it): the DXE
dispatcher evaluates a dependency against the protocol database, so a HOB's or a
variable's GUID there would never be satisfied. No names give TRUE END. The names come
as separate arguments or together in one, split at blanks (spaces, tabs, line ends).

  depex.py --include include PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL ... -o X.depex
  depex.py --include include --decode X.depex
"""
import argparse
import glob
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ffs  # noqa: E402

DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08
_PROTOCOL_NAME = re.compile(r"(^|_)PROTOCOL(_|$)")

# #define NAME_GUID { 0x..., 0x..., 0x..., { 0x.., x8 } } with line continuations allowed.
_MACRO = re.compile(
    r"#\s*define\s+(\w+)_GUID\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*"
    r"(0x[0-9A-Fa-f]+)\s*,\s*\{((?:\s*0x[0-9A-Fa-f]+\s*,){7}\s*0x[0-9A-Fa-f]+\s*)\}\s*\}")


class DepexError(Exception):
    pass


def read_guids(include_dir):
    """NAME -> 16 GUID bytes for every <NAME>_GUID macro in include_dir/*.h."""
    guids = {}
    headers = sorted(glob.glob(os.path.join(include_dir, "*.h")))
    if not headers:
        raise DepexError("no headers in %s" % include_dir)
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
        for match in _MACRO.finditer(text):
            name = match.group(1)
            data1, data2, data3 = (int(match.group(i), 16) for i in (2, 3, 4))
            data4 = [int(x, 16) for x in match.group(5).split(",")]
            if data1 > 0xFFFFFFFF or data2 > 0xFFFF or data3 > 0xFFFF or max(data4) > 0xFF:
                raise DepexError("%s: %s_GUID has a field out of range" % (path, name))
            value = struct.pack("<IHH", data1, data2, data3) + bytes(data4)
            if name in guids and guids[name] != value:
                raise DepexError("%s_GUID is defined twice with different values" % name)
            guids[name] = value
    return guids


def encode(guids):
    """PUSH each GUID, then one AND for each GUID after the first, END. No GUIDs: TRUE END."""
    if not guids:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for guid in guids:
        out.append(DEPEX_PUSH)
        out += guid
    out += bytes([DEPEX_AND]) * (len(guids) - 1)
    out.append(DEPEX_END)
    return bytes(out)


# The protocol the driver itself installs, always: a dependency on it would never hold.
# (SILICON_DATA_PROTOCOL may be another module's, which the driver then adopts.)
PRODUCED = ("PLATFORM_SERVICE_PROTOCOL",)


def protocols(guids):
    """The names of guids that are protocols a dependency can wait for."""
    return sorted(name for name in guids if _PROTOCOL_NAME.search(name) and name not in PRODUCED)


def build(include_dir, names):
    known = read_guids(include_dir)
    allowed = protocols(known)
    refused = [name for name in names if name not in allowed]
    if refused:
        what = []
        for name in refused:
            if name in PRODUCED:
                why = "the driver installs it itself, so the dependency would never hold"
            elif name in known:
                why = "a GUID but not a protocol"
            elif name.endswith("_GUID") and name[:-len("_GUID")] in allowed:
                # The macro's name given whole: the protocol is named without its suffix.
                why = "the macro of %s; name it so, without _GUID" % name[:-len("_GUID")]
            elif name.endswith("_GUID") and name[:-len("_GUID")] in PRODUCED:
                why = "the macro of %s, which the driver installs itself" % name[:-len("_GUID")]
            elif name.endswith("_GUID") and name[:-len("_GUID")] in known:
                why = "the macro of %s, a GUID but not a protocol" % name[:-len("_GUID")]
            else:
                why = "no %s_GUID macro" % name
            what.append("%s (%s)" % (name, why))
        raise DepexError("a DXE dependency names protocols of %s/*.h only; refused: %s; "
                         "the protocols are: %s" % (include_dir, ", ".join(what),
                                                    " ".join(allowed)))
    return encode([known[name] for name in names])


def decode(include_dir, data):
    """A dependency expression in words, each GUID by its name in include_dir (or as
    text when it has none): "PUSH PCD_PROTOCOL PUSH ... AND END"."""
    names = {value: name for name, value in read_guids(include_dir).items()}
    opcodes = {0x03: "AND", 0x04: "OR", 0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE", 0x08: "END",
               0x09: "SOR"}
    words, offset = [], 0
    while offset < len(data):
        opcode = data[offset]
        if opcode in (0x00, 0x01, DEPEX_PUSH):  # BEFORE, AFTER and PUSH take a GUID
            guid = bytes(data[offset + 1:offset + 17])
            if len(guid) != 16:
                raise DepexError("truncated GUID at byte %d" % offset)
            word = {0x00: "BEFORE", 0x01: "AFTER", DEPEX_PUSH: "PUSH"}[opcode]
            words.append("%s %s" % (word, names.get(guid, ffs.guid_text(guid))))
            offset += 17
        elif opcode in opcodes:
            words.append(opcodes[opcode])
            offset += 1
        else:
            raise DepexError("unknown opcode 0x%02x at byte %d" % (opcode, offset))
    return " ".join(words)


def main(argv=None):
    ffs.exit_on_termination()
    parser = argparse.ArgumentParser(description="Write a DXE dependency expression.")
    parser.add_argument("--include", required=True, help="folder of the public headers")
    parser.add_argument("names", nargs="*", help="protocols, as the NAME of NAME_GUID")
    parser.add_argument("-o", "--output", help="the dependency expression to write")
    parser.add_argument("--decode", metavar="X.depex", help="print a dependency expression")
    args = parser.parse_args(argv)
    if bool(args.decode) == bool(args.output) or (args.decode and args.names):
        parser.error("give NAME ... -o X.depex, or --decode X.depex")
    try:
        if args.decode:
            with open(args.decode, "rb") as f:
                print(decode(args.include, f.read()))
            return 0
        # Several names in one argument are split as the shell splits an unquoted word.
        names = [n for arg in args.names for n in re.split(r"[ \t\n]+", arg) if n]
        data = build(args.include, names)
    except (OSError, DepexError) as error:
        print("depex.py: %s" % error, file=sys.stderr)
        if args.output:
            ffs.remove_output(args.output)
        return 1
    # A write that fails, as a stop, leaves the output of the run before as it was.
    try:
        ffs.write_output(args.output, data)
    except (OSError, ffs.FfsError) as error:
        print("depex.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
