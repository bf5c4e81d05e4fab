#!/usr/bin/python3
"""Checks that code built into the DLLs keeps no thread-local object with a destructor.

Usage: scripts/check-thread-storage.py [FOLDER ...]
       (default: src effects-libs host winedriver of this checkout)

A thread-local object's destructor runs at the thread's exit, which in a DLL
with a statically linked run time may come after that run time has freed
the thread's storage. So every `thread_local` declaration under the folders
must be of a type with nothing to destroy: a built-in arithmetic type, a
Win32 integer, a pointer, or std::optional of one of those. Fails (exit 1,
FILE:LINE per declaration) otherwise; exit 0 with a count on success.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FOLDERS = ("src", "effects-libs", "host", "winedriver")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

SCALAR = (r"(?:(?:unsigned|signed|long|short|const|volatile)\s+)*"
          r"(?:bool|char|wchar_t|int|long|short|unsigned|float|double|std::size_t|size_t|"
          r"std::u?int(?:8|16|32|64)_t|u?int(?:8|16|32|64)_t|DWORD|ULONG|LONG|BOOL|UINT)")
TRIVIAL = re.compile(rf"^(?:{SCALAR}|[\w:<>, ]+\s*\*+(?:\s*const)?|std::optional<\s*{SCALAR}\s*>)$")
DECLARATION = re.compile(r"\bthread_local\s+(?:static\s+)?([^=;{(]+?)\s*\b(\w+)\s*(?:[=;{(\[]|$)")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def check(folders):
    errors, seen = [], 0
    for folder in folders:
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = strip_comments(f.read()).split("\n")
                for number, line in enumerate(lines, 1):
                    if "thread_local" not in line:
                        continue
                    seen += 1
                    m = DECLARATION.search(line)
                    kind = re.sub(r"\s+", " ", m.group(1)).strip() if m else "?"
                    kind = re.sub(r"^(?:inline|static|constinit)\s+", "", kind)
                    if not TRIVIAL.match(kind):
                        errors.append(f"{path}:{number}: thread_local of type '{kind}', which may have a destructor")
    return errors, seen


def main():
    folders = sys.argv[1:] or [os.path.join(ROOT, f) for f in DEFAULT_FOLDERS]
    errors, seen = check(folders)
    for e in errors:
        print(e)
    if errors:
        print(f"thread storage: {len(errors)} error(s)")
        return 1
    print(f"thread storage: OK ({seen} thread_local declarations, none with a destructor)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
