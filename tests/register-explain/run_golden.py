#!/usr/bin/env python3
"""Golden answers of register-explain: each golden/NAME.args holds one command line (the
arguments, shell-quoted); the tool's output must equal golden/NAME.txt exactly, its
standard error golden/NAME.err when that file exists, and its exit status the number in
golden/NAME.status (0 when there is none). Run from anywhere:
    run_golden.py TOOL [--update]
--update rewrites the .txt/.err files from what the tool prints (`make goldens` runs it on
build/register-explain; read them afterwards: a golden file that records a wrong answer is
a defect)."""
import difflib
import pathlib
import shlex
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def difference(golden, printed):
    """The first line that differs, then the lines that differ with two of context, as a
    unified diff of the golden file against what the tool printed."""
    want, got = golden.read_text().splitlines(True), printed.splitlines(True)
    first = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
    head = (f"first difference at line {first + 1} of {golden.name}:\n"
            f"  golden:  {want[first].rstrip() if first < len(want) else '(end of file)'}\n"
            f"  printed: {got[first].rstrip() if first < len(got) else '(end of output)'}\n")
    lines = difflib.unified_diff(want, got, "golden/" + golden.name, "printed", n=2)
    return head + "".join(line if line.endswith("\n") else line + "\n" for line in lines)


def main():
    tool, update = str(pathlib.Path(sys.argv[1]).resolve()), "--update" in sys.argv[2:]
    failures = 0
    cases = sorted((HERE / "golden").glob("*.args"))
    if not cases:
        print("no golden cases found")
        return 1
    for args_file in cases:
        args = shlex.split(args_file.read_text())
        run = subprocess.run([tool] + args, cwd=HERE, capture_output=True, text=True)
        expected_out = args_file.with_suffix(".txt")
        expected_err = args_file.with_suffix(".err")
        if update:
            expected_out.write_text(run.stdout)
            if expected_err.exists() or run.stderr:
                expected_err.write_text(run.stderr)
            continue
        status_file = args_file.with_suffix(".status")
        status = int(status_file.read_text()) if status_file.exists() else 0
        problems, diffs = [], []
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}")
        for what, printed, golden in (("standard output", run.stdout, expected_out),
                                      ("standard error", run.stderr, expected_err)):
            if (golden.exists() or what == "standard output") and printed != golden.read_text():
                problems.append(what + " differs from " + golden.name)
                diffs.append(difference(golden, printed))
        if problems:
            failures += 1
            print(f"{args_file.stem}: " + "; ".join(problems))
            for diff in diffs:
                print(diff, end="")
        else:
            print(f"{args_file.stem}: as recorded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
