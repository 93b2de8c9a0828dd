#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Extracts the text of many XML documents with Dask, on one machine or on a cluster.

    dask_extract.py [--scheduler ADDRESS] [--workers N] (--out DIR | --jsonl FILE)
                    [--pattern GLOB]... PATH...

PATH is a document or a directory tree, searched for files matching the patterns (by default
*.xml *.xmp *.rss *.atom *.svg *.xhtml). With --out, each document's text goes to DIR/REL.txt,
REL its path below the directory it was found in (its file name for a PATH that is a file),
so same-named files of a tree stay apart; two inputs that would share a name are refused.
With --jsonl, one JSON object a line, in input order: path, charset (label and read_as),
length (of the text, in characters) and text, or path and error.

Without --scheduler it starts a distributed.LocalCluster of --workers processes (default 2);
with --scheduler ADDRESS (tcp://host:8786) it runs on that cluster, whose workers must be able
to import xmlfilter and, with --out, to write DIR (a shared file system). Exit status 1 when
any document failed, each failure also on standard error.
"""

import argparse
import fnmatch
import json
import os
import sys
from pathlib import Path

try:
    import xmlfilter
except ImportError:  # run from a checkout: the package is python/xmlfilter beside this file
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import xmlfilter

DEFAULT_PATTERNS = ("*.xml", "*.xmp", "*.rss", "*.atom", "*.svg", "*.xhtml")


def find_inputs(paths, patterns=DEFAULT_PATTERNS):
    """(path, relative output name) for each document, in a stable order: the PATHs as
    given, each directory's files sorted by path."""
    found = []
    for given in paths:
        p = Path(given)
        if p.is_dir():
            below = []
            for dirpath, dirnames, filenames in os.walk(p):
                dirnames.sort()
                for name in filenames:
                    if any(fnmatch.fnmatch(name, pat) for pat in patterns):
                        full = Path(dirpath) / name
                        below.append((str(full), str(full.relative_to(p))))
            found.extend(sorted(below))
        else:
            found.append((str(p), p.name))
    return found


def refuse_shared_names(inputs):
    seen = {}
    for path, rel in inputs:
        if rel in seen:
            raise SystemExit(f"dask_extract: {seen[rel]} and {path} would both be written to "
                             f"{rel}.txt")
        seen[rel] = path


def extract_record(path):
    """One document as a record of the JSON-lines table."""
    try:
        doc = xmlfilter.extract(path)
    except xmlfilter.XmlFilterError as e:
        return {"path": path, "error": e.cause}
    return {"path": path,
            "charset": {"label": doc.charset.label, "read_as": doc.charset.read_as},
            "length": len(doc.text), "text": doc.text}


def extract_item(item):
    return extract_record(item[0])


def extract_to_file(item, out_dir):
    """Extracts one document and writes its text where the worker runs; returns the record
    without its text."""
    path, rel = item
    record = extract_record(path)
    if "text" in record:
        target = Path(out_dir) / (rel + ".txt")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(record.pop("text"), encoding="utf-8", newline="")
    return record


def run(inputs, client, out_dir=None, jsonl=None, npartitions=None):
    """Extracts inputs [(path, rel)] on client's cluster; returns the records without text,
    in input order."""
    import dask.bag as db

    if not inputs:
        return []
    npartitions = npartitions or min(len(inputs), 4 * max(1, len(client.nthreads())))
    bag = db.from_sequence(inputs, npartitions=npartitions)
    if out_dir is not None:
        refuse_shared_names(inputs)
        return client.compute(bag.map(extract_to_file, str(out_dir))).result()
    # Partitions come back one by one, in order, so the table is written as it arrives.
    records = []
    futures = client.compute(bag.map(extract_item).to_delayed())
    with open(jsonl, "w", encoding="utf-8") as out:
        for future in futures:
            for record in future.result():
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
                record.pop("text", None)
                records.append(record)
            future.release()
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("paths", nargs="+", metavar="PATH")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--out", metavar="DIR", help="one text file per document")
    target.add_argument("--jsonl", metavar="FILE", help="a JSON-lines table")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    parser.add_argument("--pattern", action="append", metavar="GLOB",
                        help="file names to take from directories (repeatable)")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    inputs = find_inputs(args.paths, tuple(args.pattern or DEFAULT_PATTERNS))
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        records = run(inputs, client, out_dir=args.out, jsonl=args.jsonl)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in records if "error" in r]
    for r in failed:
        print(f"dask_extract: {r['path']}: {r['error']}", file=sys.stderr)
    print(f"dask_extract: {len(records) - len(failed)} of {len(records)} documents extracted",
          file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
