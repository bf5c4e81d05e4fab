#!/usr/bin/env python3
"""make-zip.py OUT.zip FOLDER: a ZIP of FOLDER's contents whose bytes depend on
the files' names and contents alone: entries in sorted order, every entry
dated SOURCE_DATE_EPOCH (required), folders 0755 and files 0644, no extra
fields. Anything but folders and regular files (a link, a device) is refused.
"""
import os
import stat
import sys
import time
import zipfile


def entries(root):
    """Relative paths of every folder and file under root, folders with a
    trailing slash, in byte order of their names."""
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            name_rel = name if rel == "." else rel + "/" + name
            if stat.S_ISDIR(mode):
                found.append(name_rel + "/")
            elif stat.S_ISREG(mode):
                found.append(name_rel)
            else:
                sys.exit(f"make-zip: {path} is neither a folder nor a regular file")
    return sorted(found, key=lambda p: p.encode())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, root = sys.argv[1], sys.argv[2]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch or not epoch.isdigit():
        sys.exit("make-zip: SOURCE_DATE_EPOCH must be set to a time in seconds")
    # A ZIP's dates start in 1980 and have two-second steps, in local time
    # by convention: UTC here, so the bytes do not depend on the time zone.
    date = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as archive:
        for rel in entries(root):
            info = zipfile.ZipInfo(rel, date_time=date)
            info.create_system = 3
            if rel.endswith("/"):
                # (0x10: the folder mark of the archive's own attributes)
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(os.path.join(root, rel), "rb") as source:
                    archive.writestr(info, source.read(), compresslevel=9)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
