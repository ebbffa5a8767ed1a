"""The check of the driver's PCD token numbers (tools/reference-build/check-tokens.py) on the
build outputs of the test platforms (build-platform.sh keeps what the check reads), with
and without the token answer module, and on folders it must refuse.

What a number holds is checked against another part of the same build: the AutoGen.h of
a module that reads the PCD, which names its token number and size itself.

Run from this folder: REPO=<repo> BUILD=<build dir> python3 -m unittest test_check_tokens
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.environ.get("REPO", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("BUILD", os.path.join(REPO, "build"))
TOOL = os.path.join(REPO, "tools", "reference-build", "check-tokens.py")


def output(platform, variant):
    return os.path.join(BUILD, "reference-build", platform, variant, "output", "DEBUG_GCC5")


def check(folder, *options):
    result = subprocess.run([sys.executable, TOOL, folder] + list(options), capture_output=True,
                            text=True, check=False)
    return result.returncode, result.stdout, result.stderr


def problems(stdout):
    return [line for line in stdout.splitlines() if line.startswith("problem: ")]


def token_line(stdout, number):
    lines = [line for line in stdout.splitlines() if line.startswith("token %d " % number)]
    return lines[0] if len(lines) == 1 else None


def autogen_token(folder, name):
    """(token number, size) of a dynamic PCD as a module that reads it has them in its
    AutoGen.h, or None when no module of the build reads it so."""
    for path in glob.glob(os.path.join(folder, "X64", "**", "AutoGen.h"), recursive=True):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        number = re.search(r"^#define _PCD_TOKEN_%s\s+(\d+)U" % name, text, re.M)
        size = re.search(r"LibPcdGet(8|16|32|64|Bool)\(_PCD_TOKEN_%s\)" % name, text)
        if number and int(number.group(1)) != 0 and size:
            bits = {"8": 1, "16": 2, "32": 4, "64": 8, "Bool": 1}[size.group(1)]
            return int(number.group(1)), bits
    return None


def digest(folder):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            h.update(path.encode())
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


class BuiltPlatforms(unittest.TestCase):
    """The platforms as built: what sits at the numbers, and what the module changes."""

    CASES = [
        # platform, token 22's PCD, its type, what an unanswered Get64(22) does
        ("OvmfPkgX64", "PcdQ35TsegMbytes", "UINT16", "ASSERTs on a DEBUG build (size 2, not 8)"),
        ("MicrovmX64", "PcdPciMmio64Size", "UINT64", "would be answered silently"),
    ]

    def test_without_the_module_every_number_is_a_problem(self):
        for platform, name, datum, consequence in self.CASES:
            with self.subTest(platform=platform):
                folder = output(platform, "without")
                status, stdout, stderr = check(folder)
                self.assertEqual((status, stderr), (1, ""), stdout)
                line = token_line(stdout, 22)
                self.assertIsNotNone(line, stdout)
                self.assertIn("%s (gUefiOvmfPkgTokenSpaceGuid), %s, PEI" % (name, datum), line)
                self.assertNotIn("answered by the module", stdout)
                # The build's own AutoGen of a module that reads it says the same.
                self.assertEqual(autogen_token(folder, name), (22, {"UINT16": 2, "UINT64": 8}[datum]))
                found = problems(stdout)
                self.assertEqual(len(found), 5, stdout)
                self.assertIn(consequence, [p for p in found if "token 22 " in p][0])
                for number in (269, 271, 301, 302):
                    self.assertIn("past the end", token_line(stdout, number))
                    self.assertTrue(any("token %d is past the end" % number in p for p in found))
                self.assertIn("is in no firmware volume", stdout)

    def test_with_the_module_every_number_is_answered(self):
        for platform, name, datum, _ in self.CASES:
            with self.subTest(platform=platform):
                status, stdout, stderr = check(output(platform, "answered"))
                self.assertEqual((status, stderr, problems(stdout)), (0, "", []), stdout)
                self.assertIn("ordered before the driver", stdout)
                self.assertIn("TOKEN_ANSWER_PROTOCOL", [l for l in stdout.splitlines()
                                                        if l.startswith("driver: ")][0])
                for number in (22, 269, 271, 301, 302):
                    self.assertIn("answered by the module from", token_line(stdout, number))
                self.assertIn("from PcdPciExpressBaseAddress", token_line(stdout, 22))

    def test_no_configuration_space_is_said_not_counted(self):
        _, stdout, _ = check(output("OvmfPkgX64", "answered"))
        self.assertIn("PcdPciExpressBaseAddress (0xB0000000)", token_line(stdout, 22))
        self.assertNotIn("MAX_UINT64", stdout)
        status, stdout, _ = check(output("MicrovmX64", "answered"))
        self.assertEqual(status, 0)
        notes = [line for line in stdout.splitlines() if line.startswith("note: ")]
        self.assertEqual(len(notes), 1, stdout)
        self.assertIn("MAX_UINT64", notes[0])
        self.assertIn("compose from 0xFFFFFFFF", notes[0])

    def test_a_module_the_driver_does_not_wait_for_is_a_problem(self):
        # The answered build with the driver's dependency section of the build without it.
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "DEBUG_GCC5")
            shutil.copytree(output("OvmfPkgX64", "answered"), folder)
            plain = glob.glob(os.path.join(output("OvmfPkgX64", "without"), "FV", "Ffs",
                                           "BCDA95D0*", "*.dpx"))
            ours = glob.glob(os.path.join(folder, "FV", "Ffs", "BCDA95D0*", "*.dpx"))
            self.assertEqual((len(plain), len(ours)), (1, 1))
            shutil.copy(plain[0], ours[0])
            status, stdout, _ = check(folder)
        self.assertEqual(status, 1)
        found = problems(stdout)
        self.assertIn("does not wait for TOKEN_ANSWER_PROTOCOL", found[0])
        self.assertEqual(len(found), 6, stdout)
        self.assertIn("not ordered before the driver", stdout)


class BadInput(unittest.TestCase):
    """A folder the check cannot read: exit 2, one line naming what and why, nothing else
    printed, nothing in the folder changed."""

    def refused(self, folder, expected, *options):
        before = digest(folder)
        status, stdout, stderr = check(folder, *options)
        self.assertEqual(status, 2, stdout + stderr)
        self.assertEqual(stdout, "")
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn(expected, stderr)
        self.assertEqual(digest(folder), before)
        return stderr

    def copy(self, tmp, name="DEBUG_GCC5"):
        folder = os.path.join(tmp, name)
        shutil.copytree(output("OvmfPkgX64", "without"), folder)
        return folder

    def test_no_build_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.refused(tmp, "not a platform's build output")
            self.refused(os.path.join(tmp, "missing"), "no such folder")

    def test_another_architecture_or_toolchain(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = self.copy(tmp)
            line = self.refused(folder, "a build of X64, no AARCH64 modules", "--arch", "AARCH64")
            self.assertIn(folder, line)
            self.refused(folder, "a build of toolchain GCC5, not CLANGPDB", "--toolchain", "CLANGPDB")
            os.rename(os.path.join(folder, "X64"), os.path.join(folder, "IA32"))
            self.refused(folder, "a build of IA32, no X64 modules")
            other = os.path.join(tmp, "RELEASE_VS2019")
            os.rename(folder, other)
            self.refused(other, "a build of toolchain VS2019, not GCC5")

    def test_files_it_cannot_read(self):
        def autogen(folder):
            return os.path.join(folder, "X64", "MdeModulePkg", "Universal", "PCD", "Dxe", "Pcd",
                                "DEBUG", "AutoGen.h")

        def database(folder):
            return glob.glob(os.path.join(folder, "X64", "**", "DXEPcdDataBase.raw"),
                             recursive=True)[0]

        def edit(path, change):
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(change(data))

        cases = [
            ("AutoGen.h without the PEI count", autogen,
             lambda d: d.replace(b"PEI_LOCAL_TOKEN_NUMBER ", b"PEI_LOCAL_TOKEN_COUNT "),
             "no PEI_LOCAL_TOKEN_NUMBER"),
            ("AutoGen.h counting other tokens", autogen,
             lambda d: re.sub(rb"DXE_LOCAL_TOKEN_NUMBER\s+\d+", b"DXE_LOCAL_TOKEN_NUMBER 9", d),
             "AutoGen.h says 9"),
            ("a database of another kind", database, lambda d: b"\0" * 16 + d[16:],
             "not a PCD database"),
            ("a database cut short", database, lambda d: d[:100],
             "runs past its 100 bytes"),
            ("a token list of another form", lambda f: os.path.join(f, "PcdTokenNumber"),
             lambda d: d + b"PcdNothing : x\n", "not ('PcdName', 'TokenSpaceGuid') : number"),
        ]
        for name, where, change, expected in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as tmp:
                folder = self.copy(tmp)
                path = where(folder)
                edit(path, change)
                line = self.refused(folder, expected)
                self.assertIn(path, line)


if __name__ == "__main__":
    unittest.main()
