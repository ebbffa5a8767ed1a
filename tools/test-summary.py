#!/usr/bin/env python3
"""The short account of a failed CTest run: each failing test's name and why it ended,
its first failing check (with what was expected and what came instead, as the test
printed them), and the file that holds the rest of its output.

  test-summary.py --junit RESULTS.xml --console CONSOLE.log --out DIR

RESULTS.xml is ctest's --output-junit file, CONSOLE.log its --output-log file; each
failing test's whole output is written to DIR/<test>.log.
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The longest excerpt of one check, in lines; the log file has the rest.
MAX_CHECK_LINES = 12

GTEST_FAILURE = re.compile(r"^\S.*:(\d+: )?Failure$")
GTEST_STATUS = re.compile(r"^\[ *[A-Z]+ *\]")
UNITTEST_FAILURE = re.compile(r"^(FAIL|ERROR): \S+ \(.*\)")
UNITTEST_ERROR = re.compile(r"^\w+(\.\w+)*(Error|Exception|Failure)\b")
SANITIZER = re.compile(r"^==\d+== ?ERROR: |: runtime error: ")
FAIL_LINE = re.compile(r"^FAIL(ED)?\b")
# The verdict a boot's runner prints first, naming every failed check, with the FAIL
# lines under it: "firmware dispatched: FAIL: 2 of 380 checks failed: a, b".
VERDICT = re.compile(r"^\S[^:]*: FAIL: ")
# The host tests' watchdog (tests/host/Watchdog.cpp) on a test it stopped, and a frame of
# the stack the sanitizer printed after it: "#3 0x55d0 in Function /abs/file.cpp:12:5".
HANG = re.compile(r"^HANG \S+ still running after ")
FRAME = re.compile(r"^\s*(#\d+) 0x[0-9a-f]+ in (.+) (/\S+?:\d+(:\d+)?)$")
# ctest's closing list: "  12 - name (Failed)"
CTEST_REASON = re.compile(r"^\s*\d+ - (.+) \(([^()]+)\)$")


def gtest_check(lines, start):
    """The failure line and its message, up to GoogleTest's next status line."""
    block = [lines[start]]
    for line in lines[start + 1:]:
        if GTEST_STATUS.match(line) or GTEST_FAILURE.match(line):
            break
        block.append(line)
    return block


def unittest_check(lines, start):
    """The failing test's line and the exception that ended it (the traceback's last
    lines, up to the next separator)."""
    block = [lines[start]]
    for index in range(start + 1, len(lines)):
        if UNITTEST_ERROR.match(lines[index]):
            for line in lines[index:]:
                if line.startswith("-----") or line.startswith("=====") or not line.strip():
                    break
                block.append(line)
            break
    return block


def sanitizer_check(lines, start):
    """The sanitizer's report line, the first frame of its stack and its summary."""
    block = [lines[start]]
    frame = next((line for line in lines[start + 1:] if re.match(r"^\s+#0 ", line)), None)
    if frame:
        block.append(frame)
    summary = next((line for line in lines[start + 1:] if line.startswith("SUMMARY: ")), None)
    if summary:
        block.append(summary)
    unit = next((line for line in lines[start + 1:] if "Test unit written to" in line), None)
    if unit:
        block.append(unit)
    return block


def indented_check(lines, start):
    """A FAIL line, or a boot's verdict, and the indented lines that belong to it (under
    a verdict: each failed check, a crash's or a hang's place, why the driver is missing)."""
    block = [lines[start]]
    for line in lines[start + 1:]:
        if not line[:1].isspace() or not line.strip():
            break
        block.append(line)
    return block


def hang_check(lines, start):
    """The watchdog's line and the frames of the stack in the project's own code (those
    with a source file outside the system's folders), each as function and place."""
    block = [lines[start]]
    for line in lines[start + 1:]:
        if line.startswith("SUMMARY: "):
            break
        frame = FRAME.match(line)
        if frame and not frame.group(3).startswith("/usr/"):
            block.append(f"  {frame.group(1)} {frame.group(2)} at {shown(frame.group(3))}")
    return block


RULES = [
    (VERDICT, indented_check),
    (GTEST_FAILURE, gtest_check),
    (UNITTEST_FAILURE, unittest_check),
    (SANITIZER, sanitizer_check),
    (FAIL_LINE, indented_check),
]


def first_check(output, reason):
    """The first failing check the output shows, as lines; else its last lines."""
    lines = output.splitlines()
    # A test the watchdog stopped: the hang is why it ended, whatever it printed before.
    for index, line in enumerate(lines):
        if HANG.match(line):
            return hang_check(lines, index)[:MAX_CHECK_LINES + 1]
    for index, line in enumerate(lines):
        for pattern, extract in RULES:
            if pattern.search(line):
                block = extract(lines, index)
                if len(block) > MAX_CHECK_LINES:
                    block = block[:MAX_CHECK_LINES] + ["..."]
                return block
    tail = [line for line in lines if line.strip()][-5:]
    if reason == "Timeout":
        heading = "(timed out; the last lines it printed:)"
    else:
        heading = "(no failing check recognised; the last lines it printed:)"
    return [heading] + tail if tail else [heading[:-1].split(";")[0] + "; it printed nothing)"]


def reasons(console):
    """Test name -> why ctest says it failed (Failed, Timeout, Not Run, SEGFAULT...)."""
    found = {}
    try:
        with open(console, encoding="utf-8", errors="replace") as log:
            text = log.read()
    except OSError:
        return found
    tail = text[text.rfind("The following tests FAILED:"):] if "The following tests FAILED:" in text else ""
    for line in tail.splitlines()[1:]:
        match = CTEST_REASON.match(line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def shown(path):
    """A path as the reader can type it from here."""
    relative = os.path.relpath(path)
    return relative if not relative.startswith("..") else path


def log_name(test):
    return re.sub(r"[^A-Za-z0-9._-]", "_", test) + ".log"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--junit", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    try:
        suite = ElementTree.parse(args.junit).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"==== FAIL: no test results to sum up ({args.junit}: {error}); "
              f"ctest's output: {shown(args.console)}")
        return 1
    why = reasons(args.console)
    failed = []
    for case in suite.iter("testcase"):
        if case.get("status") in ("run", "disabled", "skipped") and case.find("failure") is None:
            continue
        name = case.get("name", "?")
        output = case.findtext("system-out") or ""
        reason = why.get(name, case.get("status", "failed"))
        if any(HANG.match(line) for line in output.splitlines()):
            reason += ": hung, stopped by the watchdog"
        failed.append((name, reason, output))

    os.makedirs(args.out, exist_ok=True)
    total = suite.get("tests", "?")
    print()
    print(f"==== {len(failed)} of {total} tests failed; ctest's whole output: {shown(args.console)}")
    for name, reason, output in failed:
        path = os.path.join(args.out, log_name(name))
        with open(path, "w", encoding="utf-8") as log:
            log.write(output)
        print(f"{name} ({reason})")
        for line in first_check(output, reason):
            print(f"    {line}")
        print(f"  the rest: {shown(path)} ({len(output.splitlines())} lines)")
    names = ", ".join(name for name, _, _ in failed[:5])
    if len(failed) > 5:
        names += f" and {len(failed) - 5} more"
    print(f"==== FAIL: {len(failed)} tests failed: {names}" if failed else
          "==== FAIL: ctest failed, but no test result says which (see its output above)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
