#!/usr/bin/env python3
"""Golden answers of register-explain: each golden/NAME.args holds one command line (the
arguments, shell-quoted); the tool's output must equal golden/NAME.txt exactly, its
standard error golden/NAME.err when that file exists, and its exit status the number in
golden/NAME.status (0 when there is none). Run from anywhere:
    run_golden.py TOOL [--update]
--update rewrites the .txt/.err files from what the tool prints (`make goldens` runs it on
build/register-explain; read them afterwards: a golden file that records a wrong answer is
a defect)."""
import pathlib
import shlex
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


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
        problems = []
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}")
        if run.stdout != expected_out.read_text():
            problems.append("standard output differs from " + expected_out.name)
        if expected_err.exists() and run.stderr != expected_err.read_text():
            problems.append("standard error differs from " + expected_err.name)
        if problems:
            failures += 1
            print(f"{args_file.stem}: " + "; ".join(problems))
            print("--- printed ---\n" + run.stdout + run.stderr)
        else:
            print(f"{args_file.stem}: as recorded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
