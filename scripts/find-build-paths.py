#!/usr/bin/env python3
"""find-build-paths.py --path P [--path P ...] --third-party LIB_FOLDER FILE...

Looks for the build machine's paths (each P: the checkout, the build
folders, the third-party prefix, the home folder) in the bytes of each FILE
and prints every string found, from the path to the string's end, once per
file. A string that is also in a static library of LIB_FOLDER came with the
third-party libraries and is listed as theirs; any other is ours and makes
the exit status 1.
"""
import argparse
import pathlib
import re
import sys


def strings_at(data, path):
    """Each place in data where path starts, with the string from there to
    its end (a NUL or any other byte outside printable ASCII)."""
    return [(m.start(), m.end()) for m in re.finditer(re.escape(path) + rb"[\x20-\x7e]*", data)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", action="append", required=True)
    parser.add_argument("--third-party", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    # Longest first: a string under the checkout is reported once, by its
    # most precise path (a shorter path matching inside it is the same place).
    paths = sorted({p.rstrip("/").encode() for p in args.path if p.rstrip("/")}, key=len, reverse=True)
    libraries = b"\0".join(f.read_bytes() for f in sorted(pathlib.Path(args.third_party).glob("*.a")))
    ours = theirs = 0
    for name in args.files:
        data = pathlib.Path(name).read_bytes()
        spans = set()
        for path in paths:
            for start, end in strings_at(data, path):
                if not any(s <= start and end <= e for s, e in spans):
                    spans.add((start, end))
        hits = {data[start:end] for start, end in spans}
        for text in sorted(hits):
            if text in libraries:
                theirs += 1
                print(f"third-party: {name}: {text.decode()}")
            else:
                ours += 1
                print(f"ours: {name}: {text.decode()}")
    print(f"build paths: {ours} of ours, {theirs} from the third-party libraries")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
