#!/usr/bin/env python3
"""What a platform build of the reference firmware has at PlatformRuntimeDxe's five PCD
token numbers, and whether the token answer module answers them.

  check-tokens.py BUILD [--arch X64] [--toolchain GCC5]

BUILD is a platform's build output, Build/<OUTPUT_DIRECTORY>/<TARGET>_<TOOLCHAIN>. The
build numbers the platform's dynamic PCDs itself: the numbers and names are its
PcdTokenNumber file, the types and phases its PCD databases (PEIPcdDataBase.raw and
DXEPcdDataBase.raw, with the counts in the DXE PCD driver's AutoGen.h). The firmware
volumes are its FV/*.inf; the driver's dependency expression the section GenSec made of it.

For each of 22, 269, 271, 301 and 302 the tool prints the PCD at that number (name, token
space, type, phase) or "past the end", and what the driver would get: the answer of the
token answer module (PlatformRuntimeTokenDxe, from the PCDs its AutoGen names), or the
platform's PCD driver. Then whether the module is in the image, and ordered before the
driver by the driver's dependency on TOKEN_ANSWER_PROTOCOL.

Exit status: 0 when every number is answered; 1 with one "problem:" line for each number
that reaches the platform's PCD driver (an ASSERT on a DEBUG build for a size that differs
or a number past the end; worse, a silent answer from a PCD that happens to fit) and for
an answer module that is not ordered before the driver; 2 with one line for a folder it
cannot read (no build output, another architecture or toolchain, an AutoGen or database
it does not understand).
"""
import argparse
import ast
import glob
import os
import re
import struct
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import depex  # noqa: E402  (tools/package/depex.py: the GUID macros of include/)

INCLUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")
# The GUIDs of include/ by macro name, in registry form.
INCLUDE_GUIDS = {name: str(uuid.UUID(bytes_le=value)).upper()
                 for name, value in depex.read_guids(INCLUDE).items()}
DRIVER_FILE_GUID = INCLUDE_GUIDS["PLATFORM_RUNTIME_DXE_FILE"]
TOKEN_ANSWER_PROTOCOL_GUID = INCLUDE_GUIDS["TOKEN_ANSWER_PROTOCOL"]
# The answer module's FILE_GUID, as its INF gives it.
ANSWER_FILE_GUID = "085F02BC-8C6A-470F-BC10-FA0081060960"

# The driver's numbers: what it calls, the size a DEBUG PCD driver checks, and what the
# answer module answers it from.
TOKENS = [
    (22, "Get64", 8, "PcdMmcfgBase"),
    (269, "GetPtr", None, "PcdPlatformString1"),
    (271, "GetPtr", None, "PcdPlatformString2"),
    (301, "Get64 and Set64", 8, "PcdS3PrivateDxe"),
    (302, "Get64 and Set64", 8, "PcdS3PrivateSmm"),
]

DATABASE_SIGNATURE = uuid.UUID("3c7d193c-682c-4c14-a68f-552dea4f437e").bytes_le
DATABASE_HEADER = 80
DATUM_TYPES = {0x0: "VOID*", 0x1: "UINT8", 0x2: "UINT16", 0x4: "UINT32", 0x8: "UINT64"}
DATUM_SIZES = {"UINT8": 1, "BOOLEAN": 1, "UINT16": 2, "UINT32": 4, "UINT64": 8}
STORAGE = {0x0: "", 0x1: " (string)", 0x4: " (VPD)", 0x8: " (HII variable)"}


class BadInput(Exception):
    """A folder or file the tool cannot read: one line, exit status 2."""


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError as error:
        raise BadInput("%s: %s" % (path, error.strerror))


# ---- The build output --------------------------------------------------------------------

def check_folder(build, arch, toolchain):
    if not os.path.isdir(build):
        raise BadInput("%s: no such folder" % build)
    if not os.path.isfile(os.path.join(build, "PcdTokenNumber")) or \
            not os.path.isdir(os.path.join(build, "FV")):
        raise BadInput("%s: not a platform's build output (Build/<OUTPUT_DIRECTORY>/<TARGET>_"
                       "<TOOLCHAIN>: no PcdTokenNumber and FV/ in it)" % build)
    name = os.path.basename(os.path.normpath(build))
    found = name.split("_", 1)[1] if "_" in name else ""
    if found != toolchain:
        raise BadInput("%s: a build of toolchain %s, not %s (--toolchain names the one meant)"
                       % (build, found or "(none in the folder's name)", toolchain))
    arches = sorted(d for d in os.listdir(build) if d in ("IA32", "X64", "ARM", "AARCH64",
                                                           "RISCV64", "LOONGARCH64", "EBC"))
    if arch not in arches:
        raise BadInput("%s: a build of %s, no %s modules in it: PlatformRuntimeDxe is an X64 "
                       "module (--arch names the DXE phase's architecture)"
                       % (build, " and ".join(arches) or "no architecture", arch))


def read_token_numbers(build):
    """(name, token space) -> number, from the build's PcdTokenNumber."""
    path = os.path.join(build, "PcdTokenNumber")
    numbers = {}
    lines = read(path).splitlines()
    if not lines or lines[0].strip() != "PcdTokenNumber:":
        raise BadInput("%s: no PcdTokenNumber: heading, not the build's token list" % path)
    for index, line in enumerate(lines[1:], 2):
        if not line.strip():
            continue
        key, sep, value = line.rpartition(":")
        try:
            name, space = ast.literal_eval(key.strip())
            number = int(value)
        except (ValueError, SyntaxError, TypeError):
            raise BadInput("%s line %d: not ('PcdName', 'TokenSpaceGuid') : number: %s"
                           % (path, index, line.strip()))
        numbers[(name, space)] = number
    return numbers


def find_one(build, pattern):
    found = sorted(glob.glob(os.path.join(build, pattern), recursive=True))
    return found[0] if found else None


def read_counts(autogen):
    """PEI and DXE local token counts from the DXE PCD driver's AutoGen.h."""
    text = read(autogen)
    counts = {}
    for phase in ("PEI", "DXE"):
        m = re.search(r"^#define %s_LOCAL_TOKEN_NUMBER\s+(\d+)" % phase, text, re.M)
        if not m:
            raise BadInput("%s: no %s_LOCAL_TOKEN_NUMBER: not the DXE PCD driver's AutoGen.h "
                           "as this build's BaseTools write it" % (autogen, phase))
        counts[phase] = int(m.group(1))
    return counts


def read_database(path, expected_count, autogen):
    """(datum type, default or None) of each local token of a PCD database, in token order.
    The default is read for a UINT64 kept as plain data: from the database's initialised
    part, 0 for one it keeps in its zeroed part."""
    data = read(path, "rb")
    if len(data) < DATABASE_HEADER or data[:16] != DATABASE_SIGNATURE:
        raise BadInput("%s: not a PCD database (%d bytes, no database signature)"
                       % (path, len(data)))
    table, count = struct.unpack_from("<I", data, 40)[0], struct.unpack_from("<H", data, 68)[0]
    if count != expected_count:
        raise BadInput("%s: %d local tokens, and %s says %d" % (path, count, autogen,
                                                                 expected_count))
    if table + 4 * count > len(data):
        raise BadInput("%s: its token table (at 0x%x, %d entries) runs past its %d bytes"
                       % (path, table, count, len(data)))
    length = struct.unpack_from("<I", data, 20)[0]
    types = []
    for index in range(count):
        entry = struct.unpack_from("<I", data, table + 4 * index)[0]
        datum = DATUM_TYPES.get((entry >> 24) & 0xF)
        if datum is None:
            raise BadInput("%s: token %d has datum bits 0x%x" % (path, index + 1,
                                                                (entry >> 24) & 0xF))
        if datum == "UINT8" and entry & (1 << 20):
            datum = "BOOLEAN"
        default = None
        offset = entry & 0x00EFFFFF
        if datum == "UINT64" and entry >> 28 == 0:
            default = struct.unpack_from("<Q", data, offset)[0] if offset + 8 <= min(
                length, len(data)) else 0
        types.append((datum + STORAGE.get(entry >> 28, " (storage 0x%x)" % (entry >> 28)),
                      default))
    return types


def read_pcds(build, arch):
    """number -> (name, token space, type, phase) of every dynamic PCD, and the counts."""
    names = {number: key for key, number in read_token_numbers(build).items()}
    dxe_db = find_one(build, "%s/**/OUTPUT/DXEPcdDataBase.raw" % arch)
    if dxe_db is None:
        raise BadInput("%s: no %s/.../OUTPUT/DXEPcdDataBase.raw: the platform has no DXE PCD "
                       "driver in %s" % (build, arch, arch))
    autogen = os.path.join(os.path.dirname(os.path.dirname(dxe_db)), "DEBUG", "AutoGen.h")
    if not os.path.isfile(autogen):
        autogen = find_one(os.path.dirname(os.path.dirname(dxe_db)), "*/AutoGen.h")
        if autogen is None:
            raise BadInput("%s: no AutoGen.h of the DXE PCD driver beside it" % dxe_db)
    counts = read_counts(autogen)
    types = []
    if counts["PEI"]:
        pei_db = find_one(build, "*/**/OUTPUT/PEIPcdDataBase.raw")
        if pei_db is None:
            raise BadInput("%s: the DXE PCD driver counts %d PEI tokens, and no "
                           "PEIPcdDataBase.raw is in the build" % (autogen, counts["PEI"]))
        types += [(t, "PEI") for t in read_database(pei_db, counts["PEI"], autogen)]
    types += [(t, "DXE") for t in read_database(dxe_db, counts["DXE"], autogen)]
    pcds, defaults = {}, {}
    for number, ((datum, default), phase) in enumerate(types, 1):
        name, space = names.get(number, ("(no name in PcdTokenNumber)", "?"))
        pcds[number] = (name, space, datum, phase)
        defaults[number] = default
    return pcds, counts, defaults


def read_volumes(build):
    """volume name -> [FFS folder name] in the order the volume holds them."""
    volumes = {}
    for path in sorted(glob.glob(os.path.join(build, "FV", "*.inf"))):
        files = []
        for line in read(path).splitlines():
            m = re.match(r"\s*EFI_FILE_NAME\s*=\s*(.+?)\s*$", line)
            if m:
                files.append(os.path.basename(os.path.dirname(m.group(1))))
        volumes[os.path.splitext(os.path.basename(path))[0]] = files
    return volumes


def where(volumes, guid):
    """(volume, position from 1, folder) of the first FFS file named guid, or None."""
    for volume, files in volumes.items():
        for position, folder in enumerate(files, 1):
            if folder.upper().startswith(guid):
                return volume, position, folder
    return None


def depex_guids(build, folder):
    """The GUIDs the DXE_DEPEX section of an FFS file pushes, or None without one."""
    sections = sorted(glob.glob(os.path.join(build, "FV", "Ffs", folder, "*.dpx")))
    if not sections:
        return None
    data = read(sections[0], "rb")[4:]
    guids, i = [], 0
    while i < len(data):
        op = data[i]
        if op in (0x00, 0x01, 0x02):
            guids.append(str(uuid.UUID(bytes_le=bytes(data[i + 1:i + 17]))).upper())
            i += 17
        elif op == 0x08:
            break
        else:
            i += 1
    return guids


def answer_sources(build, arch):
    """What the answer module's AutoGen.h says each PCD of it is: name -> (kind, value)."""
    for path in glob.glob(os.path.join(build, arch, "**", "AutoGen.h"), recursive=True):
        text = read(path)
        caller = re.search(r"#define EFI_CALLER_ID_GUID\s*\\?\s*\{([^}]*\{[^}]*\})\s*\}", text)
        if not caller:
            continue
        fields = [int(x, 16) for x in re.findall(r"0x[0-9A-Fa-f]+", caller.group(1))]
        if len(fields) != 11:
            continue
        guid = uuid.UUID(bytes_le=struct.pack("<IHH8B", *fields))
        if str(guid).upper() != ANSWER_FILE_GUID:
            continue
        sources = {}
        for name in ("PcdMmcfgBase", "PcdPciExpressBaseAddress", "PcdPlatformString1",
                     "PcdPlatformString2", "PcdS3PrivateDxe", "PcdS3PrivateSmm"):
            value = re.search(r"^#define _PCD_VALUE_%s\s+(\S+)" % name, text, re.M)
            token = re.search(r"^#define _PCD_TOKEN_%s\s+(\d+)U" % name, text, re.M)
            ex = re.search(r"^#define _PCD_TOKEN_(\w+)_%s\s+(\d+)U" % name, text, re.M)
            patch = re.search(r"^#define _PCD_PATCHABLE_VALUE_%s\b" % name, text, re.M)
            if value and not value.group(1).startswith("_gPcd"):
                sources[name] = ("fixed", int(value.group(1).rstrip("ULul"), 0))
            elif value or patch:
                sources[name] = ("fixed" if value else "patchable", None)
            elif ex:
                sources[name] = ("DynamicEx", "%s %s" % (ex.group(1), ex.group(2)))
            elif token:
                sources[name] = ("dynamic", int(token.group(1)))
        return path, sources
    return None, {}


# ---- The report --------------------------------------------------------------------------

def describe(pcds, number):
    if number not in pcds:
        return "past the end"
    name, space, datum, phase = pcds[number]
    return "%s (%s), %s, %s" % (name, space, datum, phase)


def unanswered(pcds, counts, number, call, size):
    """The problem of one number that reaches the platform's PCD driver."""
    total = counts["PEI"] + counts["DXE"]
    if number not in pcds:
        return ("token %d is past the end of the PCD database (%d tokens: %d PEI, %d DXE): the "
                "driver's %s ASSERTs on a DEBUG build" % (number, total, counts["PEI"],
                                                         counts["DXE"], call.split()[0]))
    name, space, datum, _ = pcds[number]
    base = datum.split()[0]
    if size is not None and DATUM_SIZES.get(base) != size:
        return ("token %d reaches %s (%s), a %s, unanswered: the driver's Get64 ASSERTs on a "
                "DEBUG build (size %s, not 8)" % (number, name, space, base,
                                                  DATUM_SIZES.get(base, "of a pointer")))
    what = "reads and writes it as its own" if number in (301, 302) else \
        "composes configuration addresses from it" if number == 22 else \
        "reads it as its identity string"
    return ("token %d would be answered silently by %s (%s), a %s: no ASSERT, and the driver "
            "%s" % (number, name, space, datum, what))


def report(build, arch):
    pcds, counts, defaults = read_pcds(build, arch)
    volumes = read_volumes(build)
    driver = where(volumes, DRIVER_FILE_GUID)
    module = where(volumes, ANSWER_FILE_GUID)
    waits = depex_guids(build, driver[2]) if driver else None
    ordered = module is not None and waits is not None and TOKEN_ANSWER_PROTOCOL_GUID in waits
    autogen, sources = answer_sources(build, arch) if module else (None, {})
    # A dynamic source of token 22 answers its default until the platform sets it.
    for name, kind in list(sources.items()):
        if kind[0] == "dynamic" and defaults.get(kind[1]) is not None:
            sources[name] = ("dynamic", kind[1], defaults[kind[1]])
    problems, notes = [], []

    print("%s: %d dynamic PCDs (%d PEI, %d DXE)" % (build, counts["PEI"] + counts["DXE"],
                                                    counts["PEI"], counts["DXE"]))
    if driver:
        names = {guid: name for name, guid in INCLUDE_GUIDS.items()}
        print("driver: PlatformRuntimeDxe in %s (file %d), dependency %s"
              % (driver[0], driver[1], "none" if waits is None else
                 " ".join(names.get(g, g) for g in waits)))
    else:
        notes.append("PlatformRuntimeDxe (%s) is in no firmware volume of this build"
                     % DRIVER_FILE_GUID)
    if module:
        print("answer module: PlatformRuntimeTokenDxe in %s (file %d), %s" % (
            module[0], module[1],
            "ordered before the driver: its dependency waits for TOKEN_ANSWER_PROTOCOL"
            if ordered else "not ordered before the driver"))
        if driver and not ordered:
            problems.append("the answer module is in %s, but the driver's dependency does not "
                            "wait for TOKEN_ANSWER_PROTOCOL (list PlatformRuntimeDxeTokenAnswer"
                            ".inf): the dispatcher may start the driver first, and its tokens "
                            "then reach the platform's PCD driver" % module[0])
        if autogen is None:
            problems.append("the answer module is in %s, and no AutoGen.h of it is in %s/"
                            % (module[0], arch))
    else:
        print("answer module: PlatformRuntimeTokenDxe (%s) is in no firmware volume"
              % ANSWER_FILE_GUID)

    for number, call, size, source in TOKENS:
        line = "token %d (%s): %s" % (number, call, describe(pcds, number))
        if module and ordered and autogen:
            line += "; answered by the module from %s" % answer_text(sources, source)
        else:
            problems.append(unanswered(pcds, counts, number, call, size))
        print(line)
    if module and autogen and mmcfg_source(sources)[1] == 0xFFFFFFFFFFFFFFFF:
        notes.append("token 22 answers MAX_UINT64 (%s: no memory-mapped configuration space): "
                     "the driver's types 0 and 1 and its die probe would compose from "
                     "0xFFFFFFFF" % mmcfg_source(sources)[0])
    for note in notes:
        print("note: " + note)
    for problem in problems:
        print("problem: " + problem)
    return 1 if problems else 0


def value_of(source):
    """The value of a UINT64 PCD of the module: fixed, or a dynamic one's default."""
    if source and source[0] == "fixed":
        return source[1]
    if source and source[0] == "dynamic" and len(source) > 2:
        return source[2]
    return None


def mmcfg_source(sources):
    """The PCD that answers token 22, and its value when the build output says it."""
    own = sources.get("PcdMmcfgBase")
    if value_of(own) == 0 and own[0] == "fixed":
        return "PcdPciExpressBaseAddress", value_of(sources.get("PcdPciExpressBaseAddress"))
    return "PcdMmcfgBase", value_of(own)


def answer_text(sources, name):
    if name == "PcdMmcfgBase":
        origin, value = mmcfg_source(sources)
        kind = sources.get(origin, ("unknown",))[0]
        return "%s (%s)" % (origin, ("0x%X" if kind == "fixed" else kind + ", default 0x%X") % value
                            if value is not None else kind + ", read at boot")
    kind = sources.get(name, ("not in its AutoGen.h",))
    if kind[0] == "dynamic":
        return "%s (dynamic, token %d)" % (name, kind[1])
    if kind[0] == "DynamicEx":
        return "%s (DynamicEx, %s)" % (name, kind[1])
    return "%s (%s)" % (name, kind[0])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "),
                                     epilog="Exit status: 0 every number answered, 1 a problem "
                                     "line each, 2 a folder it cannot read.")
    parser.add_argument("build", help="Build/<OUTPUT_DIRECTORY>/<TARGET>_<TOOLCHAIN>")
    parser.add_argument("--arch", default="X64", help="the DXE phase's architecture (X64)")
    parser.add_argument("--toolchain", default="GCC5", help="the build's toolchain (GCC5)")
    args = parser.parse_args(argv)
    try:
        check_folder(args.build, args.arch, args.toolchain)
        return report(args.build, args.arch)
    except BadInput as error:
        print("check-tokens.py: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
