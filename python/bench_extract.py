#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python side of bench/paths.py: one measurement of the xmlfilter package per call.

    bench_extract.py extract --package DIR FILE
    bench_extract.py pool --package DIR --threads N LIST
    bench_extract.py dask --package DIR --workers N --example SCRIPT --out DIR ROOT

DIR is the python/ folder of the tree to measure (its xmlfilter package is imported from
there, ahead of any installed one); $XMLFILTER_LIBXMLTEXT names the library it loads. Each
prints one tab-separated line: the seconds of the work alone (the interpreter's start, the
imports and, for Dask, the cluster's start are left out), then what it extracted.

extract    xmlfilter.extract(FILE): seconds, characters, SHA-256 of the text in UTF-8
pool       extract() of every path of LIST (one a line) on a pool of N threads: seconds,
           documents, characters; any document that fails ends the run with status 1
dask       SCRIPT (python/examples/dask_extract.py) run with --scheduler on a LocalCluster of N
           single-threaded worker processes that is up before the clock starts, with
           --out DIR over the tree ROOT: seconds, text files written below DIR

The package is found through DIR alone, so two trees are measured with the same worker.
"""

import argparse
import hashlib
import importlib.util
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def load_package(directory):
    sys.path.insert(0, os.path.abspath(directory))
    import xmlfilter
    return xmlfilter


def measure_extract(a):
    xmlfilter = load_package(a.package)
    t = time.perf_counter()
    doc = xmlfilter.extract(a.file)
    seconds = time.perf_counter() - t
    text = doc.text
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
    print(f"{seconds:.6f}\t{len(text)}\t{digest}")


def measure_pool(a):
    xmlfilter = load_package(a.package)
    with open(a.list, encoding="utf-8") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]

    def one(path):
        return len(xmlfilter.extract(path).text)

    with ThreadPoolExecutor(a.threads) as pool:
        list(pool.map(lambda _: 0, range(a.threads)))  # the threads are up
        t = time.perf_counter()
        chars = sum(pool.map(one, paths))
        seconds = time.perf_counter() - t
    print(f"{seconds:.6f}\t{len(paths)}\t{chars}")


def package_of():
    import xmlfilter
    return os.path.abspath(xmlfilter.__file__)


def measure_dask(a):
    package = os.path.abspath(a.package)
    example = os.path.abspath(a.example)
    # The workers are other processes: they find the package, and the example's functions
    # that the tasks name, through the environment they inherit.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [package, os.path.dirname(example)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    load_package(package)
    sys.path.insert(0, os.path.dirname(example))
    spec = importlib.util.spec_from_file_location("dask_extract", example)
    script = importlib.util.module_from_spec(spec)
    sys.modules["dask_extract"] = script
    spec.loader.exec_module(script)

    import logging
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        with Client(cluster) as client:
            client.wait_for_workers(a.workers)
            for worker, found in client.run(package_of).items():
                if not found.startswith(package + os.sep):
                    sys.exit(f"bench_extract.py: worker {worker} imports {found}, not the "
                             f"package of {package}")
        t = time.perf_counter()
        status = script.main(["--scheduler", cluster.scheduler_address, "--out", a.out, a.root])
        seconds = time.perf_counter() - t
    if status:
        sys.exit(f"bench_extract.py: {example} ended with status {status}")
    written = sum(len([n for n in names if n.endswith(".txt")])
                  for _, _, names in os.walk(a.out))
    print(f"{seconds:.6f}\t{written}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("extract")
    p.add_argument("file")
    p = sub.add_parser("pool")
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("list")
    p = sub.add_parser("dask")
    p.add_argument("--workers", type=int, required=True)
    p.add_argument("--example", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("root")
    for p in sub.choices.values():
        p.add_argument("--package", required=True, help="the python/ folder of the tree")
    a = ap.parse_args(argv)
    {"extract": measure_extract, "pool": measure_pool, "dask": measure_dask}[a.what](a)


if __name__ == "__main__":
    main()
