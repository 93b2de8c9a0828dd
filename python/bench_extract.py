#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""MB/s of xmlfilter.extract against xmltext on one document, and the speed-up of a thread
pool of 4 over 1.

    bench_extract.py [--build DIR] [--rounds N] [--cpu C] [DOCUMENT]

DOCUMENT defaults to the benchmark corpus's 64 MB text document (write it with
`cmake --build --preset release --target bench_corpus`). Both sides use the same build
(default build/release: its libxmltext.so and tools/xmltext). The machine is shared: each
round runs the contenders back to back, pinned (extract and xmltext to CPU C; the pools to
CPUs C to C+3), and the figures are medians over the rounds, the comparisons medians of the
per-round ratios. For scale, xmltext -j 4 against -j 1 over the same batch shows what the
four CPUs give to C threads alone.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("document", nargs="?",
                        default=str(ROOT / "build/release/bench/corpus/text-utf8.xml"))
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=2)
    args = parser.parse_args()

    build = Path(args.build).resolve()
    os.environ.setdefault("XMLFILTER_LIBXMLTEXT", str(build / "libxmltext.so"))
    sys.path.insert(0, str(ROOT / "python"))
    import xmlfilter

    doc = args.document
    mb = os.path.getsize(doc) / 1e6
    xmltext = [str(build / "tools" / "xmltext"), doc]
    one = {args.cpu}
    four = set(range(args.cpu, args.cpu + 4))
    jobs = 8
    print(f"{doc}: {mb:.1f} MB; libxmltext {xmlfilter.library_path()}")

    xmltext_s, extract_s, pool1_s, pool4_s, j1_s, j4_s = [], [], [], [], [], []
    with ThreadPoolExecutor(1) as pool1, ThreadPoolExecutor(4) as pool4:
        for _ in range(args.rounds):
            os.sched_setaffinity(0, one)
            t = time.perf_counter()
            subprocess.run(xmltext, stdout=subprocess.DEVNULL, check=True)
            xmltext_s.append(time.perf_counter() - t)
            t = time.perf_counter()
            text = xmlfilter.extract(doc).text
            extract_s.append(time.perf_counter() - t)
            del text

            os.sched_setaffinity(0, four)
            for pool, times in ((pool1, pool1_s), (pool4, pool4_s)):
                t = time.perf_counter()
                for text_len in pool.map(lambda _: len(xmlfilter.extract(doc).text), range(jobs)):
                    assert text_len
                times.append(time.perf_counter() - t)
            # The same batch through xmltext's own threads: what these CPUs allow at all.
            for j, times in ((1, j1_s), (4, j4_s)):
                t = time.perf_counter()
                subprocess.run(xmltext[:1] + ["-j", str(j)] + [doc] * jobs,
                               stdout=subprocess.DEVNULL, check=True)
                times.append(time.perf_counter() - t)

    def rate(times):
        return mb / statistics.median(times)

    print(f"xmltext            {rate(xmltext_s):8.1f} MB/s")
    print(f"extract            {rate(extract_s):8.1f} MB/s  "
          f"({statistics.median(x / e for x, e in zip(xmltext_s, extract_s)):.2f} of xmltext)")
    print(f"pool of 1, {jobs} docs  {jobs * rate(pool1_s):8.1f} MB/s")
    print(f"pool of 4, {jobs} docs  {jobs * rate(pool4_s):8.1f} MB/s  "
          f"(speed-up {statistics.median(a / b for a, b in zip(pool1_s, pool4_s)):.2f})")
    print(f"xmltext -j 4 over -j 1 on the same {jobs} docs: speed-up "
          f"{statistics.median(a / b for a, b in zip(j1_s, j4_s)):.2f}")


if __name__ == "__main__":
    main()
