#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Write the real-world benchmark document: a catalogue made of the distribution's MIME database.

    gen_catalogue.py OUTDIR [--mb N] [--source FILE]

catalogue.xml, UTF-8: the body of FILE (default /usr/share/mime/packages/freedesktop.org.xml,
from Debian's shared-mime-info), everything between its <mime-info ...> start tag and its end
tag, repeated inside one <catalogue> root, each copy wrapped in a <mime-info> element with the
original's start tag; as many whole copies as come nearest N MB (N * 1,000,000 bytes; default
64). The document type declaration and the comment before the root are left out, so the
copies read alone: the body uses only the predefined entities. Only the Python standard library
is used.
"""

import argparse
import os
import re
import sys

SOURCE = "/usr/share/mime/packages/freedesktop.org.xml"


def body_of(data):
    """(start tag, body) of the database's root element."""
    start = re.search(rb"<mime-info(\s[^>]*)?>", data)
    end = data.rfind(b"</mime-info>")
    if start is None or end < start.end():
        raise SystemExit("gen_catalogue.py: no <mime-info> element in the source")
    return start.group(0), data[start.end():end]


def main(argv):
    ap = argparse.ArgumentParser(description="Write the MIME-database catalogue document.")
    ap.add_argument("outdir")
    ap.add_argument("--mb", type=float, default=64, help="size in MB (10^6 bytes)")
    ap.add_argument("--source", default=SOURCE, help="the MIME database to repeat")
    a = ap.parse_args(argv)
    try:
        with open(a.source, "rb") as f:
            tag, body = body_of(f.read())
    except OSError as e:
        raise SystemExit("gen_catalogue.py: %s (Debian: apt-get install shared-mime-info)" % e)
    os.makedirs(a.outdir, exist_ok=True)
    target = int(a.mb * 1_000_000)
    head = b'<?xml version="1.0" encoding="UTF-8"?>\n<catalogue>\n'
    copy = tag + body + b"</mime-info>\n"
    tail = b"</catalogue>\n"
    copies = max(1, round((target - len(head) - len(tail)) / len(copy)))
    path = os.path.join(a.outdir, "catalogue.xml")
    with open(path, "wb") as f:
        size = f.write(head)
        for _ in range(copies):
            size += f.write(copy)
        size += f.write(tail)
    print("%-18s %12d bytes  UTF-8, %d copies of %s" % ("catalogue.xml", size, copies, a.source))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
