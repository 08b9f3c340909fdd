#!/usr/bin/env python3
"""How far the section names of Windows objects reach into their string table.

mingw-w64's assembler gives a section whose name is longer than eight bytes the name "/N", N being
the name's offset in the object's string table, in at most seven decimal digits: no section name
may start past 9,999,999 bytes, and an object with more names than that fails to build. Template
instances add three long names each, so a file heavy with them creeps towards the limit. This
prints each object's highest section-name offset, the highest first, and fails when one passes
half of the limit, so the file is looked at long before it breaks the build.

    coff-margin.py [--percent P] [--top N] OBJECT_OR_FOLDER...

Folders are searched for *.obj files. Reads the plain and the big-object (-mbig-obj) headers.
"""

import argparse
import base64
import os
import struct
import sys

LIMIT = 9_999_999
BIGOBJ_HEADER = 56  # ANON_OBJECT_HEADER_BIGOBJ
PLAIN_HEADER = 20   # IMAGE_FILE_HEADER
SECTION_HEADER = 40


def highest_name_offset(path):
    """The highest string-table offset any section name of the object refers to (0: none)."""
    with open(path, "rb") as f:
        head = f.read(BIGOBJ_HEADER)
        if len(head) < PLAIN_HEADER:
            raise ValueError("too short for an object file")
        sig1, sig2 = struct.unpack_from("<HH", head, 0)
        if sig1 == 0 and sig2 == 0xFFFF:
            if len(head) < BIGOBJ_HEADER:
                raise ValueError("too short for a big object file")
            (sections,) = struct.unpack_from("<I", head, 44)
            start = BIGOBJ_HEADER
        else:
            (sections,) = struct.unpack_from("<H", head, 2)
            (optional,) = struct.unpack_from("<H", head, 16)
            start = PLAIN_HEADER + optional
        f.seek(start)
        table = f.read(SECTION_HEADER * sections)
    if len(table) < SECTION_HEADER * sections:
        raise ValueError("the section table is cut short")
    best = 0
    for i in range(sections):
        name = table[SECTION_HEADER * i:SECTION_HEADER * i + 8].rstrip(b"\0")
        if name.startswith(b"//"):  # base64, as other assemblers write offsets past the limit
            digits = name[2:].decode("ascii")
            best = max(best, int.from_bytes(base64.b64decode(digits + "=" * (-len(digits) % 4)), "big"))
        elif name.startswith(b"/"):
            best = max(best, int(name[1:]))
    return best


def objects(paths):
    for p in paths:
        if os.path.isdir(p):
            for folder, _, files in os.walk(p):
                for name in sorted(files):
                    if name.endswith(".obj"):
                        yield os.path.normpath(os.path.join(folder, name))
        else:
            yield os.path.normpath(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--percent", type=float, default=50, help="fail above this share of the limit (default 50)")
    ap.add_argument("--top", type=int, default=0, help="print only the N highest (default: all)")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()

    found = []
    for path in objects(args.paths):
        try:
            found.append((highest_name_offset(path), path))
        except (OSError, ValueError) as e:
            print(f"coff-margin: {path}: {e}", file=sys.stderr)
            return 2
    found.sort(reverse=True)
    bound = LIMIT * args.percent / 100
    shown = found[: args.top] if args.top > 0 else found
    for offset, path in shown:
        print(f"coff-margin: {offset:>10,} of {LIMIT:,} ({100 * offset / LIMIT:4.1f}%)  {path}")
    over = [(o, p) for o, p in found if o > bound]
    for offset, path in over:
        print(f"coff-margin: {path}: its section names reach {offset:,} bytes into the string table, "
              f"past {args.percent:g}% of the {LIMIT:,} the object format can name; "
              f"split the file or make its template instances fewer", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
