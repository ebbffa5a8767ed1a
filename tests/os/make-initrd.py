#!/usr/bin/env python3
"""Writes an uncompressed initramfs (cpio "newc") for the operating-system test.

  make-initrd.py -o initrd.img --file DEST=SRC[:MODE] ... [--dir DEST] [--char DEST=MAJOR:MINOR]

Every entry is owned by root with a fixed time, so the archive depends only on its inputs.
"""
import argparse
import os
import stat
import sys

TRAILER = "TRAILER!!!"


def pad4(length):
    return b"\0" * (-length % 4)


class Archive:
    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.dirs = set()

    def entry(self, name, mode, body=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [
            self.inode, mode, 0, 0,                 # ino, mode, uid, gid
            2 if stat.S_ISDIR(mode) else 1,         # nlink
            0, len(body), 0, 0,                     # mtime, filesize, dev major/minor
            rdev[0], rdev[1], len(name_bytes), 0,   # rdev major/minor, namesize, check
        ]
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data += header + name_bytes + pad4(len(header) + len(name_bytes))
        self.data += body + pad4(len(body))
        self.inode += 1

    def directory(self, name):
        name = name.strip("/")
        parts = name.split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            if path and path not in self.dirs:
                self.dirs.add(path)
                self.entry(path, stat.S_IFDIR | 0o755)

    def parent(self, name):
        parent = os.path.dirname(name.strip("/"))
        if parent:
            self.directory(parent)

    def file(self, name, body, mode):
        self.parent(name)
        self.entry(name.strip("/"), stat.S_IFREG | mode, body)

    def char_device(self, name, major, minor):
        self.parent(name)
        self.entry(name.strip("/"), stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self):
        self.entry(TRAILER, 0)
        return bytes(self.data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--dir", action="append", default=[], metavar="DEST")
    parser.add_argument("--file", action="append", default=[], metavar="DEST=SRC[:MODE]")
    parser.add_argument("--char", action="append", default=[], metavar="DEST=MAJOR:MINOR")
    args = parser.parse_args()

    archive = Archive()
    for name in args.dir:
        archive.directory(name)
    for entry in args.char:
        name, numbers = entry.split("=", 1)
        major, minor = (int(n) for n in numbers.split(":"))
        archive.char_device(name, major, minor)
    for entry in args.file:
        name, source = entry.split("=", 1)
        mode = 0o644
        if ":" in source:
            source, mode_text = source.rsplit(":", 1)
            mode = int(mode_text, 8)
        try:
            with open(source, "rb") as f:
                body = f.read()
        except OSError as error:
            sys.exit(f"make-initrd: {error}")
        archive.file(name, body, mode)

    with open(args.output, "wb") as f:
        f.write(archive.finish())


if __name__ == "__main__":
    main()
