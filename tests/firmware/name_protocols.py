#!/usr/bin/env python3
"""Names the protocols of a boot's WHY lines: each "a protocol GUID" whose GUID a header of
include/ defines gets that header's name before it, for the protocols the firmware test
application does not know itself (a dependency set given to make package, say). Reads the
lines on stdin and writes them to stdout; a GUID no header names, or headers that cannot
be read, leave a line as it is.

  name_protocols.py INCLUDE_DIR PACKAGE_TOOLS_DIR < lines
"""
import re
import sys

GUID = re.compile(r"\ba protocol ([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                  r"[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\b")


def header_names(include, tools):
    """Protocol names by GUID text, as the package tools read them from the headers."""
    sys.path.insert(0, tools)
    try:
        import depex
        import ffs
        return {ffs.guid_text(value): name for name, value in depex.read_guids(include).items()}
    except Exception:  # pylint: disable=broad-except
        return {}


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    names = header_names(sys.argv[1], sys.argv[2])
    for line in sys.stdin:
        line = GUID.sub(lambda m: "%s %s" % (names[m.group(1).upper()], m.group(1))
                        if m.group(1).upper() in names else m.group(0), line)
        sys.stdout.write(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
