"""The package declaration and the binary INF's sections (tools/reference-build/describe.py)
against independent sources: the GUID macros of include/, the C names driver/Guids.h
gives the same GUIDs, and the dependency expression make package wrote.

Run from this folder: REPO=<repo> PACKAGE_DIR=<build>/package python3 -m unittest test_describe
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

REPO = os.environ.get("REPO", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGE_DIR = os.environ.get("PACKAGE_DIR", os.path.join(REPO, "build", "package"))
INCLUDE = os.path.join(REPO, "include")
DESCRIBE = os.path.join(REPO, "tools", "reference-build", "describe.py")
DEC = os.path.join(REPO, "PlatformRuntimeDxePkg.dec")

sys.path.insert(0, os.path.join(REPO, "tools", "reference-build"))
import describe  # noqa: E402

DEFAULT_DEPEX = ["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL", "ADDRESS_MAP_PROTOCOL",
                 "REGISTER_INDEX_PROTOCOL"]


def run(*args):
    return subprocess.run([sys.executable, DESCRIBE] + list(args), capture_output=True,
                          text=True, check=False)


def dec_guids(path):
    """C name -> 16 GUID bytes of a DEC's [Guids] and [Protocols]."""
    entry = re.compile(r"^\s*(g\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*"
                       r"(0x[0-9A-Fa-f]+)\s*,\s*\{([^}]*)\}\s*\}", re.M)
    out = {}
    with open(path, encoding="utf-8") as f:
        for m in entry.finditer(f.read()):
            d1, d2, d3 = (int(m.group(i), 16) for i in (2, 3, 4))
            tail = bytes(int(x, 16) for x in m.group(5).split(","))
            out[m.group(1)] = d1.to_bytes(4, "little") + d2.to_bytes(2, "little") + \
                d3.to_bytes(2, "little") + tail
    return out


def inf_section(text, name):
    """(C name, usage) rows of one [Section] of an INF."""
    rows = []
    inside = False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("["):
            inside = stripped == "[%s]" % name
            continue
        if inside and stripped and not stripped.startswith("#"):
            parts = [p.strip() for p in stripped.split("##")]
            rows.append((parts[0], parts[1] if len(parts) > 1 else ""))
    return rows


def depex_pushes(data):
    """GUIDs a PUSH/AND/END expression pushes, in order."""
    guids = []
    i = 0
    while i < len(data):
        op = data[i]
        if op == 0x02:
            guids.append(bytes(data[i + 1:i + 17]))
            i += 17
        elif op in (0x03, 0x06):
            i += 1
        elif op == 0x08:
            break
        else:
            raise AssertionError("opcode 0x%02X in the dependency expression" % op)
    return guids


class Declaration(unittest.TestCase):
    def test_the_tree_dec_is_what_the_headers_give(self):
        result = run("dec", "--include", INCLUDE, "--check", DEC)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_stale_dec_is_refused(self):
        with open(DEC, encoding="utf-8") as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            stale = os.path.join(tmp, "stale.dec")
            with open(stale, "w", encoding="utf-8") as f:
                f.write(text.replace("0x2272865B", "0x2272865C"))
            result = run("dec", "--include", INCLUDE, "--check", stale)
        self.assertEqual(result.returncode, 1)
        self.assertIn("differs", result.stderr)

    def test_every_header_guid_but_the_base_packages_is_declared_with_its_value(self):
        declared = dec_guids(DEC)
        macros = describe.depex.read_guids(INCLUDE)
        for name, value in macros.items():
            with self.subTest(macro=name):
                if name in describe.BASE_PACKAGE:
                    self.assertNotIn(describe.c_name(name), declared)
                else:
                    self.assertEqual(declared.get(describe.c_name(name)), value)
        self.assertEqual(len(declared), len(macros) - len(describe.BASE_PACKAGE))

    def test_c_names_are_the_ones_the_driver_uses(self):
        # driver/Guids.h: inline constexpr EFI_GUID gName = NAME_GUID;
        with open(os.path.join(REPO, "driver", "Guids.h"), encoding="utf-8") as f:
            pairs = re.findall(r"EFI_GUID\s+(g\w+)\s*=\s*(\w+)_GUID\s*;", f.read())
        self.assertGreater(len(pairs), 10)
        for c_name, macro in pairs:
            with self.subTest(macro=macro):
                self.assertEqual(describe.c_name(macro), c_name)


class PackagePcds(unittest.TestCase):
    """The PCDs the token answer module answers from: declared in the DEC with the token
    numbers TokenAnswerProtocol.h gives DynamicEx readers, and every PCD of the module's
    INF declared in a package it lists."""

    def dec_pcds(self):
        with open(DEC, encoding="utf-8") as f:
            return {m.group(1): (m.group(2), m.group(3), int(m.group(4), 16)) for m in re.finditer(
                r"^\s*gPlatformRuntimeTokenSpaceGuid\.(Pcd\w+)\|(.+)\|(UINT64|VOID\*)\|(0x[0-9A-F]+)$",
                f.read(), re.M)}

    def test_the_decs_numbers_are_the_headers(self):
        with open(os.path.join(INCLUDE, "TokenAnswerProtocol.h"), encoding="utf-8") as f:
            macros = dict(re.findall(r"^#define PLATFORM_RUNTIME_PCD_(\w+)\s+(0x[0-9A-F]+)$",
                                     f.read(), re.M))
        pcds = self.dec_pcds()
        self.assertEqual(len(pcds), 5)
        for name, (_, _, number) in pcds.items():
            # PcdPlatformString1 -> PLATFORM_STRING_1, PcdS3PrivateDxe -> S3_PRIVATE_DXE
            macro = re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[a-z])(?=[0-9])", "_", name[3:]).upper()
            with self.subTest(pcd=name):
                self.assertEqual(int(macros[macro], 16), number)
        self.assertEqual(pcds["PcdMmcfgBase"][:2], ("0x0", "UINT64"))
        self.assertEqual(pcds["PcdPlatformString1"][:2], ('L"To be filled by O.E.M."', "VOID*"))

    def test_the_module_reads_only_declared_pcds(self):
        with open(os.path.join(REPO, "modules", "PlatformRuntimeTokenDxe",
                               "PlatformRuntimeTokenDxe.inf"), encoding="utf-8") as f:
            text = f.read()
        rows = [name for name, _ in inf_section(text, "Pcd")]
        ours = sorted(r.split(".", 1)[1] for r in rows if r.startswith("gPlatformRuntimeTokenSpaceGuid."))
        self.assertEqual(ours, sorted(self.dec_pcds()))
        self.assertEqual(sorted(set(rows) - set("gPlatformRuntimeTokenSpaceGuid." + n for n in ours)),
                         ["gEfiMdePkgTokenSpaceGuid.PcdPciExpressBaseAddress"])
        self.assertIn(("PlatformRuntimeDxePkg/PlatformRuntimeDxePkg.dec", ""),
                      inf_section(text, "Packages"))


class BinaryInf(unittest.TestCase):
    def describe_inf(self, depex_names):
        with tempfile.TemporaryDirectory() as tmp:
            template = os.path.join(tmp, "template.inf")
            out = os.path.join(tmp, "out.inf")
            with open(template, "w", encoding="utf-8") as f:
                f.write("[Defines]\n  BASE_NAME = X\n")
            result = run("inf", "--include", INCLUDE, "--template", template, "--depex",
                         " ".join(depex_names), "-o", out)
            text = ""
            if result.returncode == 0:
                with open(out, encoding="utf-8") as f:
                    text = f.read()
        return result, text

    def test_the_packaged_inf_consumes_exactly_what_its_depex_waits_for(self):
        with open(os.path.join(PACKAGE_DIR, "PlatformRuntimeDxe.inf"), encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(PACKAGE_DIR, "PlatformRuntimeDxe.depex"), "rb") as f:
            pushed = depex_pushes(f.read())
        declared = dec_guids(os.path.join(PACKAGE_DIR, "PlatformRuntimeDxePkg.dec"))
        declared["gPcdProtocolGuid"] = bytes.fromhex("0640b3115bd80a4da290d5a571310ef7")
        consumed = [name for name, usage in inf_section(text, "Protocols") if usage == "CONSUMES"]
        # The backend is consumed whether the expression waits for it or not: the entry
        # fails without it.
        backend = declared["gPlatformBackendProtocolGuid"]
        expected = pushed + ([] if backend in pushed else [backend])
        self.assertEqual([declared[name] for name in consumed], expected)
        self.assertEqual(inf_section(text, "Packages"),
                         [("MdePkg/MdePkg.dec", ""),
                          ("PlatformRuntimeDxePkg/PlatformRuntimeDxePkg.dec", "")])

    def test_the_token_answer_inf_is_the_same_module_waiting_for_the_answer(self):
        texts, pushed = {}, {}
        for name in ("PlatformRuntimeDxe", "PlatformRuntimeDxeTokenAnswer"):
            with open(os.path.join(PACKAGE_DIR, name + ".inf"), encoding="utf-8") as f:
                texts[name] = f.read()
            with open(os.path.join(PACKAGE_DIR, name + ".depex"), "rb") as f:
                pushed[name] = depex_pushes(f.read())
        answer = describe.depex.read_guids(INCLUDE)["TOKEN_ANSWER_PROTOCOL"]
        self.assertEqual(pushed["PlatformRuntimeDxeTokenAnswer"],
                         pushed["PlatformRuntimeDxe"] + [answer])
        self.assertIn("DXE_DEPEX|PlatformRuntimeDxeTokenAnswer.depex|*",
                      texts["PlatformRuntimeDxeTokenAnswer"])
        defines = [inf_section(t, "Defines") for t in texts.values()]
        self.assertEqual(defines[0], defines[1])
        consumed = [name for name, usage in inf_section(texts["PlatformRuntimeDxeTokenAnswer"],
                                                        "Protocols") if usage == "CONSUMES"]
        self.assertEqual(consumed[-1], "gTokenAnswerProtocolGuid")

    def test_usage_by_dependency_set(self):
        located = ["gPcdProtocolGuid", "gPlatformBackendProtocolGuid", "gAddressMapProtocolGuid",
                   "gRegisterIndexProtocolGuid"]
        cases = [
            (DEFAULT_DEPEX, located),
            (["PCD_PROTOCOL", "PLATFORM_BACKEND_PROTOCOL"], located[:2]),
            (["PLATFORM_BACKEND_PROTOCOL", "PCD_PROTOCOL"], [located[1], located[0]]),
            # Without the backend in the expression the entry still needs it.
            (["PCD_PROTOCOL", "ADDRESS_MAP_PROTOCOL", "REGISTER_INDEX_PROTOCOL"],
             [located[0], located[2], located[3], located[1]]),
            ([], [located[1]]),
        ]
        for depex_names, consumes in cases:
            with self.subTest(depex=depex_names):
                result, text = self.describe_inf(depex_names)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = inf_section(text, "Protocols")
                usage = dict(rows)
                self.assertEqual(len(usage), len(rows), "a protocol listed twice")
                self.assertEqual([n for n, u in rows if u == "CONSUMES"], consumes)
                self.assertEqual(usage["gPlatformServiceProtocolGuid"], "PRODUCES")
                self.assertEqual(usage["gSiliconDataProtocolGuid"], "SOMETIMES_PRODUCES")
                for name in located + ["gAuxProtocolAGuid", "gAuxProtocolBGuid",
                                       "gAuxProtocolCGuid"]:
                    if name not in consumes:
                        self.assertEqual(usage[name], "SOMETIMES_CONSUMES", name)
                hobs = [n for n, u in inf_section(text, "Guids") if u.startswith("SOMETIMES_CONSUMES")
                        and n.endswith("HobGuid")]
                self.assertEqual(len(hobs), 5)
                # The driver writes this GUID into a record it makes and never reads it.
                guids = dict(inf_section(text, "Guids"))
                self.assertEqual(guids["gCpuIdRecordGuid"], "SOMETIMES_PRODUCES")

    def test_every_guid_the_driver_names_from_the_include_folder_is_in_the_inf(self):
        # A protocol or HOB the driver starts to use is named in driver/Guids.h from its
        # header; the binary INF must list it, or a platform build would not know of it.
        with open(os.path.join(REPO, "driver", "Guids.h"), encoding="utf-8") as f:
            named = re.findall(r"EFI_GUID (g\w+Guid) = [A-Z0-9_]+_GUID;", f.read())
        self.assertGreater(len(named), 10)
        result, text = self.describe_inf(DEFAULT_DEPEX)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = {n for n, _ in inf_section(text, "Protocols") + inf_section(text, "Guids")}
        for name in named:
            self.assertIn(name, listed, f"{name} of driver/Guids.h is not in the binary INF: "
                          "describe.py's lists lack it")

    def test_an_unknown_dependency_name_is_refused(self):
        result, _ = self.describe_inf(["PCD_PROTOCOL", "NO_SUCH_PROTOCOL"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("NO_SUCH_PROTOCOL", result.stderr)


if __name__ == "__main__":
    unittest.main()
