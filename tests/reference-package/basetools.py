#!/usr/bin/env python3
"""The package's files against the reference firmware's own BaseTools (built from the
source package that tools/reference-build/prepare.sh fetches under the build tree).

  basetools.py depex --build DIR --include DIR --depex FILE [NAME...]
      GenDepex, on a .dxs naming the package's protocols (preprocessed and trimmed as the
      build's rule for .dxs files does), gives the bytes of the package's .depex.
  basetools.py ffs --build DIR --ffs FILE --efi FILE --depex FILE --guid G --ui NAME
                   [--version TEXT] [--build-number N]
      GenSec and GenFfs, from the same PE32, DEPEX, UI and VERSION, give the bytes of the
      package's .ffs: name, type, attributes (checksum, data alignment), size, checksums
      and every section.
  basetools.py fv --build DIR --ffs FILE --efi FILE --guid G [--built-ffs FILE]
      GenFv takes the .ffs into a volume with a base address (execute in place) and
      rebases the image in it: ImageBase is the address of the image in the volume, every
      DIR64 relocation moved by the same delta, every other byte as in the package's image.
      The same for the .ffs a platform build made from the binary INF and the rule of
      docs/integrators.md (PE32 Align=Auto), and that the same sections without the
      alignment put the image off a page boundary.

Prints one PASS, NOTE or FAIL line per check; exits 1 when a check failed.
"""
import argparse
import glob
import os
import struct
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

failed = False


def report(ok, name, detail=""):
    """A check's line; the detail is shown when it failed."""
    global failed
    if not ok:
        failed = True
    print("%s %s%s" % ("PASS" if ok else "FAIL", name,
                       (": " + detail) if detail and not ok else ""))
    return ok


def note(text):
    print("NOTE " + text)


def prepare(build_dir):
    """The source folder, fetched and its BaseTools built once per version."""
    script = os.path.join(ROOT, "tools", "reference-build", "prepare.sh")
    return subprocess.run(["bash", script, build_dir], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def tool_env(src):
    env = dict(os.environ)
    env["PATH"] = os.path.join(src, "BaseTools", "BinWrappers", "PosixLike") + os.pathsep + \
        env.get("PATH", "")
    env["PYTHON_COMMAND"] = sys.executable
    return env


def run(env, *command, cwd=None):
    """Runs a BaseTools command; its output goes into the exception when it fails."""
    result = subprocess.run(list(command), env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s exited %d:\n%s" % (" ".join(command), result.returncode,
                                                  result.stdout.strip()))
    return result.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- Dependency expression ----------------------------------------------------------------

def check_depex(args):
    src = prepare(args.build)
    env = tool_env(src)
    package = read(args.depex)
    macros = ["%s_GUID" % name for name in args.names]
    plain = " AND ".join(macros) if macros else "TRUE"
    headers = sorted(h for h in os.listdir(args.include) if h.endswith(".h"))
    with tempfile.TemporaryDirectory() as work:
        dxs = os.path.join(work, "PlatformRuntimeDxe.dxs")
        with open(dxs, "w") as f:
            f.writelines('#include "%s"\n' % h for h in headers)
            f.write("DEPENDENCY_START\n  %s\nDEPENDENCY_END\n" % plain)
        # The build's rule for a .dxs: the preprocessor as for assembly, Trim, GenDepex.
        pre = subprocess.run(["gcc", "-E", "-x", "assembler-with-cpp", "-I", args.include,
                              dxs], check=True, stdout=subprocess.PIPE).stdout
        with open(dxs + ".i", "wb") as f:
            f.write(pre)
        run(env, "Trim", "--source-code", "-o", dxs + ".iii", dxs + ".i")
        run(env, "GenDepex", "-t", "DXE_RUNTIME_DRIVER", "-o", dxs + ".depex", dxs + ".iii")
        generated = read(dxs + ".depex")
    print("dependency: %s" % plain)
    report(generated == package,
           "GenDepex gives the package's .depex byte for byte (%d bytes)" % len(package),
           "package %s, GenDepex %s" % (package.hex(), generated.hex()))


# ---- FFS file -----------------------------------------------------------------------------

FILE_HEADER_SIZE = 24


def pe_headers(image):
    """(offset of the optional header, SectionAlignment, FileAlignment) of a PE32+ image."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise RuntimeError("not a PE image")
    optional = pe + 24
    section_alignment, file_alignment = struct.unpack_from("<II", image, optional + 32)
    return optional, section_alignment, file_alignment


def size_name(alignment):
    return "%dK" % (alignment // 1024) if alignment >= 1024 and alignment % 1024 == 0 else \
        str(alignment)


def sections(data):
    out, offset = [], 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        if size < 4:
            break
        out.append((offset, data[offset + 3], bytes(data[offset:offset + size])))
        offset = (offset + size + 3) & ~3
    return out


SECTION_NAMES = {0x10: "PE32", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "UI", 0x19: "RAW"}


def check_ffs(args):
    src = prepare(args.build)
    env = tool_env(src)
    package = read(args.ffs)
    image = read(args.efi)
    _, alignment, _ = pe_headers(image)
    with tempfile.TemporaryDirectory() as work:
        def sec(name):
            return os.path.join(work, name + ".sec")
        run(env, "GenSec", "-s", "EFI_SECTION_DXE_DEPEX", "-o", sec("depex"), args.depex)
        run(env, "GenSec", "-s", "EFI_SECTION_PE32", "-o", sec("pe32"), args.efi)
        run(env, "GenSec", "-s", "EFI_SECTION_USER_INTERFACE", "-n", args.ui, "-o", sec("ui"))
        inputs = ["-i", sec("depex"), "-i", sec("pe32"), "-n", size_name(alignment),
                  "-i", sec("ui")]
        if args.version is not None:
            run(env, "GenSec", "-s", "EFI_SECTION_VERSION", "-n", args.version, "-j",
                str(args.build_number), "-o", sec("version"))
            inputs += ["-i", sec("version")]
        out = os.path.join(work, "out.ffs")
        # -s: a data checksum; -a: the data alignment the image's sections need.
        run(env, "GenFfs", "-t", "EFI_FV_FILETYPE_DRIVER", "-g", args.guid, "-s", "-a",
            size_name(alignment), "-o", out, *inputs)
        reference = read(out)

    if package == reference:
        report(True, "GenSec + GenFfs give the package's .ffs byte for byte (%d bytes)" %
               len(package))
        return
    fields = [("name (FILE_GUID %s)" % args.guid, 0, 16), ("header checksum", 16, 17),
              ("data checksum", 17, 18), ("type", 18, 19), ("attributes", 19, 20),
              ("size", 20, 23)]
    for name, start, end in fields:
        report(package[start:end] == reference[start:end], "file " + name,
               "package %s, GenFfs %s" % (package[start:end].hex(), reference[start:end].hex()))
    ours, theirs = package[23], reference[23]
    if ours == theirs:
        report(True, "file state 0x%02x" % ours)
    elif ours == (~theirs & 0xFF):
        # The same valid state, stored as an erase-polarity-1 volume holds it; GenFfs
        # leaves the polarity to the volume tool.
        note("file state 0x%02x is GenFfs's 0x%02x as stored in an erase-polarity-1 volume" %
             (ours, theirs))
    else:
        report(False, "file state", "package 0x%02x, GenFfs 0x%02x" % (ours, theirs))
    a, b = sections(package[FILE_HEADER_SIZE:]), sections(reference[FILE_HEADER_SIZE:])
    report(len(a) == len(b), "section count", "package %d, GenFfs %d" % (len(a), len(b)))
    for (offset, kind, body), (offset2, kind2, body2) in zip(a, b):
        label = "%s section at data offset 0x%x" % (SECTION_NAMES.get(kind, hex(kind)), offset)
        report((offset, kind, body) == (offset2, kind2, body2), label,
               "GenFfs has %s at 0x%x, %d bytes against %d" %
               (SECTION_NAMES.get(kind2, hex(kind2)), offset2, len(body2), len(body)))


# ---- Firmware volume with a base address --------------------------------------------------

def file_offset(image, optional, rva):
    """The file offset of an RVA, through the section table."""
    pe = optional - 24
    count = struct.unpack_from("<H", image, pe + 6)[0]
    table = optional + struct.unpack_from("<H", image, pe + 20)[0]
    for i in range(count):
        size, address, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if address <= rva < address + max(size, raw_size):
            return raw + rva - address
    return rva  # the headers


def section_tails(image, optional):
    """File offsets of the bytes of each section's raw data past its VirtualSize: file
    alignment padding, which is no part of the loaded image."""
    pe = optional - 24
    count = struct.unpack_from("<H", image, pe + 6)[0]
    table = optional + struct.unpack_from("<H", image, pe + 20)[0]
    tails = set()
    for i in range(count):
        size, _, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        tails.update(range(raw + min(size, raw_size), raw + raw_size))
    return tails


def relocations(image, optional):
    """File offsets of the DIR64 relocation sites of a PE32+ image."""
    count = struct.unpack_from("<I", image, optional + 108)[0]
    if count <= 5:
        return []
    rva, size = struct.unpack_from("<II", image, optional + 112 + 5 * 8)
    sites, offset = [], file_offset(image, optional, rva)
    end = offset + size
    while offset < end:
        page, block = struct.unpack_from("<II", image, offset)
        if block < 8:
            break
        for i in range((block - 8) // 2):
            entry = struct.unpack_from("<H", image, offset + 8 + 2 * i)[0]
            if entry >> 12 == 10:  # IMAGE_REL_BASED_DIR64
                sites.append(file_offset(image, optional, page + (entry & 0xFFF)))
        offset += block
    return sites


def rebase(env, ffs_path, image, guid, label):
    """GenFv on one FFS file in a volume with a base address, and the image's place in it.
    Returns (address, rebased image, optional header offset, section alignment) for
    check_rebased, or None when GenFv fails or the file or its one PE32 section is not
    found (each reported)."""
    optional, section_alignment, file_alignment = pe_headers(image)
    ffs = read(ffs_path)
    base = 0xFFC00000
    blocks = len(ffs) // 0x1000 + 4
    with tempfile.TemporaryDirectory() as work:
        inf = os.path.join(work, "fv.inf")
        with open(inf, "w") as f:
            f.write("[options]\nEFI_BASE_ADDRESS = 0x%X\nEFI_BLOCK_SIZE = 0x1000\n"
                    "EFI_NUM_BLOCKS = 0x%X\n[attributes]\nEFI_ERASE_POLARITY = 1\n"
                    "EFI_FVB2_ALIGNMENT_4K = TRUE\nEFI_READ_STATUS = TRUE\n"
                    "EFI_READ_ENABLED_CAP = TRUE\nEFI_MEMORY_MAPPED = TRUE\n"
                    "[files]\nEFI_FILE_NAME = %s\n" % (base, blocks, os.path.abspath(ffs_path)))
        out = os.path.join(work, "fv.fd")
        try:
            run(env, "GenFv", "-i", inf, "-o", out)
        except RuntimeError as error:
            report(False, "%s: GenFv takes it into a volume based at 0x%X" % (label, base),
                   "SectionAlignment 0x%x, FileAlignment 0x%x\n%s" %
                   (section_alignment, file_alignment, error))
            return None
        volume = read(out)
    report(True, "%s: GenFv takes it into a volume based at 0x%X" % (label, base))

    name = uuid.UUID(guid).bytes_le
    at = volume.find(name)
    while at >= 0 and at % 8:
        at = volume.find(name, at + 1)
    report(at >= 0, "%s: the volume holds the file %s" % (label, guid))
    if at < 0:
        return None
    size = int.from_bytes(volume[at + 20:at + 23], "little")
    pe32 = [(offset, body) for offset, kind, body in
            sections(volume[at + FILE_HEADER_SIZE:at + size]) if kind == 0x10]
    report(len(pe32) == 1, "%s: one PE32 section in the file" % label)
    if len(pe32) != 1:
        return None
    offset, section = pe32[0]
    rebased = section[4:]
    address = base + at + FILE_HEADER_SIZE + offset + 4
    return address, rebased, optional, section_alignment


def check_rebased(image, label, placed):
    """The rebased image: on its alignment, ImageBase its address, relocations moved by
    the same delta, every other byte as in the package's image."""
    address, rebased, optional, section_alignment = placed
    report(address % section_alignment == 0,
           "%s: the image lies at 0x%X, on its section alignment 0x%x" %
           (label, address, section_alignment))
    report(len(rebased) == len(image), "%s: the image keeps its size (%d bytes)" %
           (label, len(image)))
    if len(rebased) != len(image):
        return
    old_base = struct.unpack_from("<Q", image, optional + 24)[0]
    new_base = struct.unpack_from("<Q", rebased, optional + 24)[0]
    report(new_base == address, "%s: ImageBase 0x%X rebased to the image's address in the "
           "volume" % (label, old_base), "ImageBase 0x%X" % new_base)
    delta = (new_base - old_base) & (2**64 - 1)
    sites = relocations(image, optional)
    moved = [s for s in sites if (struct.unpack_from("<Q", rebased, s)[0] -
                                  struct.unpack_from("<Q", image, s)[0]) & (2**64 - 1) == delta]
    report(sites and len(moved) == len(sites),
           "%s: every DIR64 relocation moved by 0x%X (%d of %d)" %
           (label, delta, len(moved), len(sites)))
    masked = set(range(optional + 24, optional + 32))
    for s in sites:
        masked.update(range(s, s + 8))
    # GenFv writes back the image as loaded: the padding past each section's VirtualSize
    # comes back zeroed (the linker fills it with int3 in the code section).
    tails = section_tails(image, optional)
    cleared = [i for i in tails if image[i] != rebased[i]]
    if cleared:
        note("%s: %d bytes of padding past the sections' VirtualSize read 0 in the volume" %
             (label, len(cleared)))
    report(all(rebased[i] == 0 for i in cleared),
           "%s: section padding in the volume is 0 or as it was" % label)
    masked |= tails
    others = [i for i in range(len(image)) if i not in masked and image[i] != rebased[i]]
    report(not others, "%s: every other byte as in the package's image" % label,
           "%d differ, first at 0x%x" % (len(others), others[0]) if others else "")


def check_fv(args):
    src = prepare(args.build)
    env = tool_env(src)
    image = read(args.efi)
    placed = rebase(env, args.ffs, image, args.guid, "the package's .ffs")
    if placed:
        check_rebased(image, "the package's .ffs", placed)
    if not args.built_ffs:
        return
    # The file a platform build made from the INF and the rule of docs/integrators.md
    # (PE32 with Align=Auto), and the same sections without the alignment.
    label = "the platform build's .ffs"
    placed = rebase(env, args.built_ffs, image, args.guid, label)
    if placed:
        check_rebased(image, label, placed)
    folder = os.path.dirname(args.built_ffs)
    parts = {kind: sorted(glob.glob(os.path.join(folder, "*" + kind)))
             for kind in (".dpx", ".pe32", ".ui", ".ver")}
    if not report(all(len(found) == 1 for found in parts.values()),
                  "its four section files beside it",
                  ", ".join("%s: %d" % (kind, len(found)) for kind, found in parts.items())):
        return
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "plain.ffs")
        inputs = []
        for kind in (".dpx", ".pe32", ".ui", ".ver"):
            inputs += ["-i", parts[kind][0]]
        run(env, "GenFfs", "-t", "EFI_FV_FILETYPE_DRIVER", "-g", args.guid, "-o", plain, *inputs)
        placed = rebase(env, plain, image, args.guid, "the same sections without Align=Auto")
    if placed:
        address, _, _, alignment = placed
        report(address % alignment != 0,
               "without Align=Auto GenFv rebases the image to 0x%X, off its 0x%x alignment: the "
               "rule needs it in a volume that is rebased" % (address, alignment))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="check", required=True)
    depex = sub.add_parser("depex")
    depex.add_argument("--build", required=True)
    depex.add_argument("--include", required=True)
    depex.add_argument("--depex", required=True)
    depex.add_argument("names", nargs="*")
    ffs = sub.add_parser("ffs")
    for name in ("--build", "--ffs", "--efi", "--depex", "--guid", "--ui"):
        ffs.add_argument(name, required=True)
    ffs.add_argument("--version")
    ffs.add_argument("--build-number", type=int, default=0)
    fv = sub.add_parser("fv")
    for name in ("--build", "--ffs", "--efi", "--guid"):
        fv.add_argument(name, required=True)
    fv.add_argument("--built-ffs", help="the driver's .ffs a platform build made, beside its "
                    "section files")
    args = parser.parse_args()
    try:
        {"depex": check_depex, "ffs": check_ffs, "fv": check_fv}[args.check](args)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        report(False, args.check, str(error))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
