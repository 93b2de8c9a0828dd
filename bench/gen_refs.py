#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Write the reference-heavy benchmark document beside the five of gen_corpus.py.

    gen_refs.py OUTDIR [--mb N] [--seed S]

refs-utf8.xml, about N MB (N * 1,000,000 bytes; default 64), UTF-8 with a declaration: chapters
of paragraphs in which about 85 % of the text bytes are character and entity references: the
five named entities, decimal and hexadecimal character references of Latin, Greek, Cyrillic and
CJK characters (all in the Basic Multilingual Plane), between short words. The same N and seed
always give the same bytes. Only the Python standard library is used.
"""

import argparse
import os
import random
import sys

# Bytes of references per byte of words; with the markup around them, 85 % of the document.
RefShare = 12.0
WORDS = "the of and to in is that for it as was with be by on at or an".split()
NAMED = ["&amp;", "&lt;", "&gt;", "&quot;", "&apos;"]
# Code points the numeric references name: accented Latin, Greek, Cyrillic, symbols, CJK.
POINTS = ([0xE0 + i for i in range(32)] + [0x3B1 + i for i in range(24)]
          + [0x430 + i for i in range(32)] + [0x20AC, 0x2122, 0x2026, 0x00A9]
          + [0x4E00 + 37 * i for i in range(40)])


def reference(rng):
    r = rng.random()
    if r < 0.3:
        return rng.choice(NAMED)
    c = rng.choice(POINTS)
    if r < 0.65:
        return "&#%d;" % c
    return "&#x%X;" % c if rng.random() < 0.5 else "&#x%x;" % c


def paragraph(rng):
    """Lines of references with a short word now and then: 85 % of the bytes in references."""
    lines = []
    for _ in range(rng.randint(3, 8)):
        pieces, refs, other = [], 0, 0
        while refs + other < 72:
            if refs > RefShare * other:
                w = rng.choice(WORDS) + " "
                other += len(w)
            else:
                w = reference(rng)
                refs += len(w)
            pieces.append(w)
        lines.append("".join(pieces))
    return "\t<p>" + "\n\t\t".join(lines) + "</p>\n"


def chapters(rng):
    n = 0
    while True:
        n += 1
        out = ['<chapter n="%d">\n' % n, "\t<title>References %d</title>\n" % n]
        out.extend(paragraph(rng) for _ in range(rng.randint(4, 14)))
        out.append("</chapter>\n")
        yield "".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description="Write the reference-heavy benchmark document.")
    ap.add_argument("outdir")
    ap.add_argument("--mb", type=float, default=64, help="size in MB (10^6 bytes)")
    ap.add_argument("--seed", type=int, default=20240601)
    a = ap.parse_args(argv)
    os.makedirs(a.outdir, exist_ok=True)
    target = int(a.mb * 1_000_000)
    head = b'<?xml version="1.0" encoding="UTF-8"?>\n<book>\n'
    tail = b"</book>\n"
    path = os.path.join(a.outdir, "refs-utf8.xml")
    with open(path, "wb") as f:
        size = f.write(head)
        for item in chapters(random.Random(a.seed)):
            if size + len(tail) >= target:
                break
            size += f.write(item.encode("utf-8"))
        size += f.write(tail)
    print("%-18s %12d bytes  %s" % ("refs-utf8.xml", size, "UTF-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
