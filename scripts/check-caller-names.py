#!/usr/bin/python3
"""Checks that only the plug-in shell names the plug-in's operations.

Usage: scripts/check-caller-names.py [FOLDER]   (default: src of this checkout)

The subsystems log under the operation the shell hands them, so none of
them may write "SmartCameraPlugin::" itself: a subsystem that did would
name one caller whoever called it. Every file under FOLDER except those
under FOLDER/plugin is searched. Fails (exit 1, FILE:LINE per hit)
otherwise; exit 0 with a count of files on success.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "SmartCameraPlugin::"


def main(argv):
    folder = argv[1] if len(argv) > 1 else os.path.join(ROOT, "src")
    shell = os.path.join(folder, "plugin")
    hits, files = [], 0
    for dirpath, dirnames, names in os.walk(folder):
        if os.path.commonpath([dirpath, shell]) == shell:
            dirnames[:] = []
            continue
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            files += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if NAME in line:
                        hits.append(f"{path}:{number}: names the shell's operation: {line.strip()}")
    for hit in hits:
        print(hit)
    if hits:
        print(f"{len(hits)} error(s)")
        return 1
    print(f"caller names: {files} files outside {shell} name no operation of the shell")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
