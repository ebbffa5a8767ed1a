#!/usr/bin/env python3
"""The module's package declaration (DEC) and the protocol and GUID sections of its binary
module description (INF), for a platform build of the reference firmware. The GUIDs are
the `<NAME>_GUID` macros of the public headers, read by the dependency-expression tool's
own parser (tools/package/depex.py), so a name means the same GUID in the DEPEX, the DEC
and the INF. A macro NAME becomes the C name g<Name>Guid (PLATFORM_SERVICE_PROTOCOL:
gPlatformServiceProtocolGuid).

The package also declares the PCDs the token answer module (PlatformRuntimeTokenDxe)
answers the driver's token numbers from: their token numbers are the
PLATFORM_RUNTIME_PCD_<NAME> macros of include/TokenAnswerProtocol.h, the rest is PCDS below.

  describe.py dec --include include [-o FILE | --check FILE]
  describe.py inf --include include --template FILE --depex "NAME ..." [--depex-file NAME] -o FILE
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import depex  # noqa: E402  (tools/package/depex.py)

PACKAGE_NAME = "PlatformRuntimeDxePkg"
PACKAGE_GUID = "CD2257BE-781C-4398-A0A3-F42ED472210E"
PACKAGE_VERSION = "1.0"

# Macros of include/ whose GUID the base package (MdePkg.dec) declares already, under the
# C name it gives them: not declared again.
BASE_PACKAGE = {"PCD_PROTOCOL": "gPcdProtocolGuid"}

# The driver's own protocols, by what it does with them.
PRODUCED = list(depex.PRODUCED)
SOMETIMES_PRODUCED = ["SILICON_DATA_PROTOCOL"]
# Located at start-up: those of the dependency expression are CONSUMES, the rest are
# looked for and used when there, but for the backend, without which the load fails.
REQUIRED = ["PLATFORM_BACKEND_PROTOCOL"]
LOCATED = ["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL", "ADDRESS_MAP_PROTOCOL",
           "REGISTER_INDEX_PROTOCOL", "AUX_PROTOCOL_A", "AUX_PROTOCOL_B", "AUX_PROTOCOL_C"]
# Base-package protocols located when there, and those whose installation is waited for
# through a notification, by their MdePkg.dec names.
BASE_SOMETIMES_CONSUMED = ["gEfiGraphicsOutputProtocolGuid", "gEfiSmmBase2ProtocolGuid"]
BASE_NOTIFY = ["gEfiDxeSmmReadyToLockProtocolGuid", "gEfiSmmReadyToLockProtocolGuid"]
# GUIDs that are no protocols, with what they name.
HOBS = ["PLATFORM_INFO_HOB", "SILICON_REGION1_HOB", "SILICON_REGION2_HOB",
        "SILICON_REGION3_HOB", "CPU_INFO_HOB"]
BASE_GUIDS = [
    ("gEfiHobListGuid", "CONSUMES", " ## SystemTable"),
    ("gEfiDxeServicesTableGuid", "CONSUMES", " ## SystemTable"),
    ("gEfiEventVirtualAddressChangeGuid", "CONSUMES", " ## Event"),
]


# The package's PCDs: (C name, macro of its token number, datum type, default, DEC sections,
# the lines of its comment). Their token space is PLATFORM_RUNTIME_TOKEN_SPACE_GUID.
TOKEN_SPACE = "PLATFORM_RUNTIME_TOKEN_SPACE"
PLACEHOLDER = 'L"To be filled by O.E.M."'
ANY_TYPE = "PcdsFixedAtBuild, PcdsPatchableInModule, PcdsDynamic, PcdsDynamicEx"
DYNAMIC = "PcdsDynamic, PcdsDynamicEx"
PCDS = [
    ("PcdMmcfgBase", "PLATFORM_RUNTIME_PCD_MMCFG_BASE", "UINT64", "0x0", ANY_TYPE, [
        "What the token answer module answers for the driver's token 22: the base of the",
        "memory-mapped PCI Express configuration space (the driver uses its low 32 bits).",
        "0, the default: gEfiMdePkgTokenSpaceGuid.PcdPciExpressBaseAddress, as the platform",
        "sets it. Another PCD of the platform description is named by giving it as the",
        "value (a FixedAtBuild one: PcdMmcfgBase|gMyTokenSpaceGuid.PcdMyBase), or the",
        "platform's own code sets this one when it is dynamic. MAX_UINT64 says the platform",
        "has none: the driver's types 0 and 1 then compose from 0xFFFFFFFF.",
        "@Prompt Configuration-space base for the driver's token 22."]),
    ("PcdPlatformString1", "PLATFORM_RUNTIME_PCD_PLATFORM_STRING_1", "VOID*", PLACEHOLDER,
     ANY_TYPE, [
         "What the token answer module answers for the driver's token 269: the first",
         "platform identity string, a CHAR16 string (L\"...\"; an ASCII string or bytes",
         "stop the module's build). The driver's string check answers EFI_INVALID_PARAMETER",
         "while it holds the placeholder, the default.",
         "@Prompt First platform identity string (token 269)."]),
    ("PcdPlatformString2", "PLATFORM_RUNTIME_PCD_PLATFORM_STRING_2", "VOID*", PLACEHOLDER,
     ANY_TYPE, [
         "The same for the driver's token 271: the second platform identity string.",
         "@Prompt Second platform identity string (token 271)."]),
    ("PcdS3PrivateDxe", "PLATFORM_RUNTIME_PCD_S3_PRIVATE_DXE", "UINT64", "0x0", DYNAMIC, [
        "Where the token answer module keeps the driver's token 301: the address of the",
        "DXE copy of S3_SCRIPT_PRIVATE (S3ScriptPrivate.h), 0 while none exists. The driver",
        "sets it; a later module reads it here.",
        "@Prompt Address of the DXE S3 boot-script record (token 301)."]),
    ("PcdS3PrivateSmm", "PLATFORM_RUNTIME_PCD_S3_PRIVATE_SMM", "UINT64", "0x0", DYNAMIC, [
        "The same for the driver's token 302: the address of the SMM copy, 0 while none",
        "exists.",
        "@Prompt Address of the SMM S3 boot-script record (token 302)."]),
]


class DescribeError(Exception):
    pass


def read_pcd_tokens(include_dir):
    """Macro name -> token number of the PLATFORM_RUNTIME_PCD_<NAME> macros of include/."""
    tokens = {}
    for name in sorted(os.listdir(include_dir)):
        if name.endswith(".h"):
            with open(os.path.join(include_dir, name), encoding="utf-8") as f:
                for macro, value in re.findall(r"^#define\s+(PLATFORM_RUNTIME_PCD_\w+)\s+"
                                               r"(0x[0-9A-Fa-f]+)\s*$", f.read(), re.M):
                    tokens[macro] = int(value, 16)
    return tokens


def pcd_sections(include_dir):
    """The DEC's PCD sections, from PCDS and the token numbers of include/."""
    tokens = read_pcd_tokens(include_dir)
    missing = [macro for _, macro, _, _, _, _ in PCDS if macro not in tokens]
    if missing:
        raise DescribeError("include/ defines no token number for: %s" % " ".join(missing))
    space = c_name(TOKEN_SPACE)
    text = ""
    for sections in (ANY_TYPE, DYNAMIC):
        entries = ["  ## %s\n" % comment[0] + "".join("  # %s\n" % line for line in comment[1:]) +
                   "  %s.%s|%s|%s|0x%08X\n" % (space, name, default, kind, tokens[macro])
                   for name, macro, kind, default, where, comment in PCDS if where == sections]
        text += "\n[%s]\n" % sections + "\n".join(entries)
    return text


def c_name(macro):
    """PLATFORM_SERVICE_PROTOCOL -> gPlatformServiceProtocolGuid."""
    if macro in BASE_PACKAGE:
        return BASE_PACKAGE[macro]
    return "g" + "".join(word.capitalize() for word in macro.split("_")) + "Guid"


def guid_text(value):
    """16 GUID bytes -> { 0x..., 0x..., 0x..., { 0x.., ... } }, as DEC files write them."""
    data1 = int.from_bytes(value[0:4], "little")
    data2 = int.from_bytes(value[4:6], "little")
    data3 = int.from_bytes(value[6:8], "little")
    tail = ", ".join("0x%02X" % b for b in value[8:])
    return "{ 0x%08X, 0x%04X, 0x%04X, { %s } }" % (data1, data2, data3, tail)


def is_protocol(macro):
    return macro.endswith("_PROTOCOL") or "_PROTOCOL_" in macro


def dec_text(guids, pcds):
    own = {name: value for name, value in guids.items() if name not in BASE_PACKAGE}
    protocols = sorted(name for name in own if is_protocol(name))
    others = sorted(name for name in own if not is_protocol(name))
    width = max(len(c_name(name)) for name in own)

    def entries(names):
        return "".join("  %-*s = %s\n" % (width, c_name(n), guid_text(own[n])) for n in names)

    return (
        "## @file\n"
        "#  PlatformRuntimeDxePkg: the public interface of the PlatformRuntimeDxe runtime\n"
        "#  driver for modules of a platform build: the headers in include/ and the GUIDs of\n"
        "#  the protocols, HOBs, variable and firmware file they name. Generated by\n"
        "#  tools/reference-build/describe.py from the <NAME>_GUID macros of include/.\n"
        "#\n"
        "#  The driver reads and writes its five platform tokens (22, 269, 271, 301, 302 of\n"
        "#  PlatformPcd.h) by token number through PCD_PROTOCOL, without a token space; a\n"
        "#  platform build numbers its own dynamic PCDs in order, so no PCD declared here has\n"
        "#  one of these numbers. The PCDs below are what the package's token answer module\n"
        "#  (PlatformRuntimeTokenDxe) answers the five numbers from; docs/integrators.md says\n"
        "#  how a platform sets them.\n"
        "##\n"
        "\n"
        "[Defines]\n"
        "  DEC_SPECIFICATION              = 0x00010005\n"
        "  PACKAGE_NAME                   = %s\n"
        "  PACKAGE_GUID                   = %s\n"
        "  PACKAGE_VERSION                = %s\n"
        "\n"
        "[Includes]\n"
        "  include\n"
        "\n"
        "[Guids]\n"
        "%s"
        "\n"
        "[Protocols]\n"
        "%s"
        "%s" % (PACKAGE_NAME, PACKAGE_GUID, PACKAGE_VERSION, entries(others), entries(protocols),
                pcds))


def inf_sections(guids, depex_names, depex_file="PlatformRuntimeDxe.depex"):
    unknown = [name for name in depex_names if name not in guids]
    if unknown:
        raise DescribeError("no <NAME>_GUID macro in include/ for: %s" % " ".join(unknown))
    needed = PRODUCED + SOMETIMES_PRODUCED + LOCATED + HOBS + ["CPU_ID_RECORD",
                                                               "PLATFORM_SETUP_VARIABLE"]
    missing = [name for name in needed if name not in guids]
    if missing:
        raise DescribeError("include/ defines no <NAME>_GUID for: %s" % " ".join(missing))
    protocols = []
    protocols += [(c_name(n), "PRODUCES", "") for n in PRODUCED]
    protocols += [(c_name(n), "SOMETIMES_PRODUCES", "") for n in SOMETIMES_PRODUCED]
    # The dependency expression first, in its order; then the other located ones.
    protocols += [(c_name(n), "CONSUMES", "") for n in depex_names]
    protocols += [(c_name(n), "CONSUMES", "") for n in REQUIRED if n not in depex_names]
    protocols += [(c_name(n), "SOMETIMES_CONSUMES", "") for n in LOCATED
                  if n not in depex_names and n not in REQUIRED]
    protocols += [(name, "SOMETIMES_CONSUMES", "") for name in BASE_SOMETIMES_CONSUMED]
    protocols += [(name, "NOTIFY", "") for name in BASE_NOTIFY]
    others = []
    others += [(c_name(n), "SOMETIMES_CONSUMES", " ## HOB") for n in HOBS]
    # The name of the record the engine makes when the producer left none; never read.
    others += [(c_name("CPU_ID_RECORD"), "SOMETIMES_PRODUCES", " ## GUID")]
    others += [(c_name("PLATFORM_SETUP_VARIABLE"), "SOMETIMES_CONSUMES", ' ## Variable:L"Setup"')]
    others += BASE_GUIDS
    width = max(len(name) for name, _, _ in protocols + others)

    def lines(rows):
        return "".join("  %-*s ## %s%s\n" % (width, name, usage, note) for name, usage, note in rows)

    return (
        "\n"
        "[Packages]\n"
        "  MdePkg/MdePkg.dec\n"
        "  %s/%s.dec\n"
        "\n"
        "# CONSUMES: the protocols %s waits for, in its order, and the\n"
        "# backend, without which the driver's entry fails.\n"
        "[Protocols]\n"
        "%s"
        "# The SMM exit-boot-services and legacy-boot protocols of MdeModulePkg.dec\n"
        "# (gEdkiiSmmExitBootServicesProtocolGuid, gEdkiiSmmLegacyBootProtocolGuid) are\n"
        "# NOTIFY too, inside SMM.\n"
        "\n"
        "[Guids]\n"
        "%s"
        "\n"
        "# PCD_PROTOCOL tokens, by number (PlatformPcd.h), read only when the protocol is\n"
        "# there: 22 ## CONSUMES (kept at ExitBootServices); 269 and 271 ## SOMETIMES_CONSUMES\n"
        "# (by CheckPlatformStrings); 301 ## CONSUMES ## SOMETIMES_PRODUCES; 302, in SMM only,\n"
        "# ## SOMETIMES_CONSUMES ## SOMETIMES_PRODUCES. They are no PCDs of a package: see\n"
        "# PlatformRuntimeDxePkg.dec.\n"
        % (PACKAGE_NAME, PACKAGE_NAME, depex_file, lines(protocols), lines(others)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    dec = sub.add_parser("dec", help="the package declaration")
    dec.add_argument("--include", required=True)
    out = dec.add_mutually_exclusive_group(required=True)
    out.add_argument("-o", "--output")
    out.add_argument("--check", help="fail unless FILE is what would be written")
    inf = sub.add_parser("inf", help="the binary module description")
    inf.add_argument("--include", required=True)
    inf.add_argument("--template", required=True, help="[Defines] and [Binaries] part")
    inf.add_argument("--depex", default="", help="the dependency expression's names")
    inf.add_argument("--depex-file", default="PlatformRuntimeDxe.depex",
                     help="the name of the INF's DXE_DEPEX file, for its comment")
    inf.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        guids = depex.read_guids(args.include)
        if args.what == "dec":
            text = dec_text(guids, pcd_sections(args.include))
            if args.check:
                with open(args.check, encoding="utf-8") as f:
                    if f.read() != text:
                        raise DescribeError(
                            "%s differs from the GUID macros of %s: write it again with "
                            "describe.py dec --include %s -o %s"
                            % (args.check, args.include, args.include, args.check))
                return 0
        else:
            with open(args.template, encoding="utf-8") as f:
                text = f.read() + inf_sections(guids, args.depex.split(), args.depex_file)
    except (OSError, depex.DepexError, DescribeError) as error:
        print("describe.py: %s" % error, file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
