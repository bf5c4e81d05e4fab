#!/usr/bin/env python3
"""check-version-info.py VERSION PRODUCT FILE...: every FILE (a PE module)
carries a version resource whose fixed file and product versions are
VERSION (x.y.z, fourth part 0), whose FileVersion and ProductVersion strings
are VERSION, whose ProductName is PRODUCT and whose OriginalFilename is the
file's own name. Prints what is wrong per file; exit status 1 if anything is.
"""
import os
import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def version_block(data):
    """The VS_VERSIONINFO block (header at its start), or None."""
    key = data.find(utf16z("VS_VERSION_INFO"))
    if key < 6:
        return None
    start = key - 6
    length = struct.unpack_from("<H", data, start)[0]
    return data[start:start + length]


def string_value(block, name):
    """The value of a String entry of the block: the entry's header (length,
    value length in words, type) is 6 bytes before its key; the value
    starts at the next 4-byte boundary after the key."""
    key = block.find(utf16z(name))
    while key >= 6 and (key - 6) % 4:
        key = block.find(utf16z(name), key + 1)
    if key < 6:
        return None
    words = struct.unpack_from("<H", block, key - 4)[0]
    value = key + len(utf16z(name))
    value += -(value - (key - 6)) % 4
    return block[value:value + 2 * words].decode("utf-16-le").rstrip("\0")


def problems(path, version, product):
    block = version_block(open(path, "rb").read())
    if block is None:
        return ["no version resource"]
    wrong = []
    fixed = block.find(struct.pack("<I", FIXED_SIGNATURE))
    major, minor, patch = (int(part) for part in version.split("."))
    want = (major << 16 | minor, patch << 16, major << 16 | minor, patch << 16)
    if fixed < 0:
        wrong.append("no fixed file information")
    elif struct.unpack_from("<4I", block, fixed + 8) != want:
        wrong.append("fixed versions %08x.%08x %08x.%08x" % struct.unpack_from("<4I", block, fixed + 8))
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": product,
                "OriginalFilename": os.path.basename(path)}
    for name, value in expected.items():
        found = string_value(block, name)
        if found != value:
            wrong.append(f"{name} is {found!r}, not {value!r}")
    return wrong


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    version, product, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = 0
    for path in files:
        for problem in problems(path, version, product):
            print(f"{path}: {problem}")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
