#!/usr/bin/env python3
"""Judges one Google Test program's run by its own report.

    gtest-verdict.py XML OUTPUT EXIT_STATUS

The run passed only when all of these hold: the program exited 0; it wrote
its XML report; the report counts no failure and no error; every case the
output shows starting ("[ RUN      ]") is in the report as run, and the
final "[  PASSED  ] N tests." line names exactly the cases the report shows
passed; at least one case ran. A program that dies after some of its cases
(no report, or a report of fewer cases than it started) or at its exit (a
non-zero status) fails, whatever part of it looked green.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def verdict(xml_path, output_path, status):
    reasons = []
    if status != 0:
        reasons.append(f"exit status {status} (0x{status & 0xFFFFFFFF:08x})")
    try:
        with open(output_path, "rb") as f:
            output = f.read().decode("utf-8", "replace").replace("\r", "")
    except OSError as e:
        output = ""
        reasons.append(f"no output: {e}")
    started = len(re.findall(r"^\[ RUN      \] ", output, re.M))
    passed_lines = re.findall(r"^\[  PASSED  \] (\d+) tests?\.$", output, re.M)

    try:
        root = ElementTree.parse(xml_path).getroot()
    except (OSError, ElementTree.ParseError) as e:
        reasons.append(f"no report: {e}")
        return reasons, started, None
    failures = int(root.get("failures", "0"))
    errors = int(root.get("errors", "0"))
    if failures or errors:
        reasons.append(f"{failures} failures and {errors} errors in the report")
    cases = root.iter("testcase")
    run = passed = 0
    for case in cases:
        if case.get("status") != "run":
            continue
        run += 1
        if case.get("result", "completed") == "completed" and case.find("failure") is None:
            passed += 1
    if run != started:
        reasons.append(f"{started} cases started, {run} in the report")
    if run == 0:
        reasons.append("no case ran")
    if len(passed_lines) != 1:
        reasons.append("no final PASSED line" if not passed_lines else "more than one PASSED line")
    elif int(passed_lines[0]) != passed:
        reasons.append(f"PASSED names {passed_lines[0]} cases, the report {passed}")
    return reasons, started, passed


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    reasons, started, passed = verdict(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    if reasons:
        print(f"wine-run: judged failed: {'; '.join(reasons)}", file=sys.stderr)
        return 1
    print(f"wine-run: judged passed: {passed} of {started} cases started passed, the rest skipped",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
