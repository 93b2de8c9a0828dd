#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Extracts the text of many XML documents with Dask, on one machine or on a cluster.

    dask_extract.py [--scheduler ADDRESS | --workers N] (--out DIR | --jsonl DIR)
                    [--pattern GLOB]... [--sniff] [--batch N] [--progress | --no-progress]
                    PATH...

PATH is a document or a directory tree. A tree gives the regular files whose names match a
pattern (any case; by default every common XML file name: *.xml, *.xmp, *.rdf, *.rss, *.atom,
*.svg, *.xhtml, *.kml, *.gpx, *.plist, *.xsd, *.xsl, *.fodt, ...), and with --sniff also
those whose first bytes are XML whatever their name.

Each task takes a batch of documents, and the workers write the outputs themselves; only
counts and failures travel back. With --out, each document's text goes to DIR/REL.txt, REL its
path below the directory it was found in (its file name for a PATH that is a file), so the
same-named files of a tree stay apart; outputs that would collide are refused before any work.
With --jsonl, each batch writes DIR/part-NNNNN.jsonl: one JSON object a line, in input order,
with path, charset (label and read_as), length (of the text, in characters) and text, or path
and error; a path that is not UTF-8 keeps its bytes as \\udcXX escapes. A file is written under
a temporary name and renamed into place, so a link at the output name is replaced, never
followed.

Without --scheduler it starts a LocalCluster of --workers processes (default: one per CPU, at
most 8). With --scheduler ADDRESS (tcp://host:8786) it runs on that cluster; the workers must
be able to import xmlfilter and load libxmltext, see the PATHs under the same names, and write
DIR (a shared file system). Before any work every worker is checked for all of that, and the
run ends at once naming the worker that cannot. Every document that fails is reported and the
run goes on; the exit status is 1 when any failed, 2 when the run could not start.
"""

import argparse
import errno
import fnmatch
import json
import math
import os
import re
import stat
import sys
import time
import uuid
from pathlib import Path

try:
    import xmlfilter
except ImportError:  # run from a checkout: the package is python/xmlfilter beside this file
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import xmlfilter

PROG = "dask_extract"
DEFAULT_PATTERNS = (
    "*.xml", "*.xmp", "*.rdf", "*.owl", "*.rss", "*.atom", "*.svg", "*.xhtml", "*.xht",
    "*.xsd", "*.xsl", "*.xslt", "*.kml", "*.gpx", "*.gml", "*.plist", "*.fodt", "*.fods",
    "*.fodp", "*.fodg", "*.opf", "*.ncx", "*.xlf", "*.xliff", "*.dita", "*.ditamap", "*.dbk",
    "*.tei", "*.wsdl", "*.mml", "*.xul", "*.resx", "*.nuspec", "*.csproj", "*.pom",
    "*.xspf", "*.sitemap",
)
# A task's batch: enough documents that a task costs far more than its scheduling, few enough
# that every worker gets several tasks to balance the load.
MAX_BATCH = 1000
MAX_BATCH_BYTES = 256 << 20
TASKS_PER_WORKER = 16


class Failed(Exception):
    """The run cannot start; the message is the one line to print."""


# ---- Finding the documents. -----------------------------------------------------------------

def looks_like_xml(path):
    """Whether the file's first bytes are XML: an optional byte-order mark, white space, then
    "<" and a name, "?" or "!"."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with open(fd, "rb", buffering=0) as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        head = f.read(512)
    for mark, codec in ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"),
                        (b"\xfe\xff", "utf-16-be")):
        if head.startswith(mark):
            head = head[len(mark):].decode(codec, "ignore").encode("utf-8", "ignore")
            break
    else:
        if head[:2] in (b"<\0", b"\0<"):
            head = head.decode("utf-16-le" if head[0] else "utf-16-be",
                               "ignore").encode("utf-8", "ignore")
    return re.match(rb"\s*<[?!A-Za-z_:]", head) is not None


def find_inputs(paths, patterns=DEFAULT_PATTERNS, sniff=False):
    """(path, relative output name) for each document, in a stable order: the PATHs as given,
    each tree's files sorted by path. A PATH given as a file is taken whatever it is (the
    workers refuse what is not a regular file); in a tree, files that are not regular are
    taken only when their names match, so that they are reported."""
    # One expression for all the patterns: a tree of many thousand files is listed in a
    # fraction of the time that matching each name against each pattern takes.
    matches = re.compile("|".join(fnmatch.translate(p.lower()) for p in patterns)
                         or "(?!)").match

    found = []
    for given in paths:
        given = os.fspath(given)
        if not os.path.isdir(given):
            found.append((given, os.path.basename(given.rstrip("/")) or given))
            continue
        below = []
        for dirpath, dirnames, filenames in os.walk(given):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, given)
            for name in filenames:
                full = os.path.join(dirpath, name)
                if matches(name.lower()) or (sniff and looks_like_xml(full)):
                    below.append((full, name if rel_dir == "." else os.path.join(rel_dir, name)))
        found.extend(sorted(below))
    return found


def refuse_shared_names(inputs):
    """Refuses outputs that would collide: two inputs writing one file, or one input's file
    where another's needs a directory."""
    files = {}
    for path, rel in inputs:
        out = os.path.normpath(rel + ".txt")
        if out in files:
            raise Failed(f"{files[out]} and {path} would both be written to {out}")
        files[out] = path
    for out, path in files.items():
        parent = os.path.dirname(out)
        while parent:
            if parent in files:
                raise Failed(f"{files[parent]} would be written to {parent}, which {path} "
                             f"needs as a directory")
            parent = os.path.dirname(parent)


def batches(inputs, workers, batch=None):
    """inputs [(path, rel, shown)] cut into the tasks' batches, in order: (index of the first,
    the batch's inputs)."""
    if not batch:
        batch = max(1, min(MAX_BATCH, math.ceil(len(inputs) / (TASKS_PER_WORKER * workers))))
    out, start, size = [], 0, 0
    for i, (path, _rel, _shown) in enumerate(inputs):
        try:
            size += os.stat(path).st_size
        except OSError:
            pass
        if i + 1 - start >= batch or size >= MAX_BATCH_BYTES or i + 1 == len(inputs):
            out.append((start, inputs[start:i + 1]))
            start, size = i + 1, 0
    return out


# ---- What runs on the workers. --------------------------------------------------------------

def check_worker(out_dir, marker, first_input):
    """On a worker: None when it can do the work, else why not, one line. out_dir: where it
    will write, holding the client's marker file; first_input: one the client sees, or
    None."""
    try:
        import xmlfilter as package
    except ImportError as e:
        return f"cannot import xmlfilter: {e}"
    try:
        package.extract(b"<a/>")
    except package.XmlFilterError as e:
        return f"cannot load libxmltext or the module: {e}"
    if first_input is not None and not os.path.exists(first_input):
        return f"does not see {first_input} (the inputs must be on a file system it shares)"
    if not os.path.exists(os.path.join(out_dir, marker)):
        return (f"does not see the output directory {out_dir} as the client does (it must be "
                f"on a file system the workers share)")
    if not os.access(out_dir, os.W_OK):
        return f"cannot write to {out_dir}"
    return None


def extract_record(path, shown):
    """One document as a record, with its size in bytes: path (as shown), charset, length and
    text, or path and error. Only a regular file is read; a FIFO is not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        return {"path": shown, "error": e.strerror or str(e)}, 0
    with open(fd, "rb", buffering=0) as f:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return {"path": shown, "error": "not a regular file"}, 0
        try:
            doc = xmlfilter.extract(f)
        except xmlfilter.XmlFilterError as e:
            return {"path": shown, "error": e.cause}, info.st_size
    return {"path": shown,
            "charset": {"label": doc.charset.label, "read_as": doc.charset.read_as},
            "length": len(doc.text), "text": doc.text}, info.st_size


class Writer:
    """Writes files below root: each a new file renamed into place, so that a link at its name
    is replaced, never written through; and only in directories that lead to no place out of
    root through a link."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.inside = {self.root}  # directories made or found inside root
        self.made = 0

    def write(self, target, data):
        parent = os.path.dirname(target)
        if parent not in self.inside:
            os.makedirs(parent, exist_ok=True)
            real = os.path.realpath(parent)
            if real != self.root and not real.startswith(self.root + os.sep):
                raise OSError(errno.EXDEV, f"{parent} leads out of the output directory")
            self.inside.add(parent)
        self.made += 1
        temporary = os.path.join(parent, f".dask_extract-{os.getpid()}-{id(self)}-"
                                 f"{self.made}.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                     os.O_CLOEXEC, 0o666)
        try:
            with open(fd, "wb") as f:
                f.write(data)
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise


# Line ends that some readers take for the end of a line, written as escapes.
_LINE_ENDS = {c: "\\u%04x" % ord(c) for c in "\u0085\u2028\u2029"}
_SURROGATE = re.compile("[\udc80-\udcff]")


def json_line(record):
    """A record as one line of JSON. A name that is not UTF-8 comes from the file system as
    lone surrogates (\\udcXX, one per byte), which UTF-8 cannot carry: they are kept as
    escapes, which give the same name back (os.fsencode of the decoded path)."""
    line = json.dumps(record, ensure_ascii=False)
    for c, escape in _LINE_ENDS.items():
        if c in line:
            line = line.replace(c, escape)
    if _SURROGATE.search(record["path"]):
        line = _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), line)
    return line + "\n"


def run_batch(task, batch, out_dir=None, jsonl_dir=None):
    """On a worker: extracts a batch and writes its outputs; returns its counts and failures
    (index, cause)."""
    first, items = task
    done = {"documents": 0, "bytes": 0, "failures": []}
    lines = []
    writer = Writer(out_dir if out_dir is not None else jsonl_dir)
    for n, (path, rel, shown) in enumerate(items):
        record, size = extract_record(path, shown)
        if out_dir is not None and "text" in record:
            try:
                writer.write(os.path.join(out_dir, rel + ".txt"), record["text"].encode())
            except OSError as e:
                record = {"path": shown, "error": f"cannot write {rel}.txt: {e.strerror or e}"}
        if "error" in record:
            done["failures"].append((first + n, record["error"]))
        done["bytes"] += size
        done["documents"] += 1
        if jsonl_dir is not None:
            lines.append(json_line(record))
    if jsonl_dir is not None:
        writer.write(os.path.join(jsonl_dir, f"part-{batch:05d}.jsonl"),
                     "".join(lines).encode("utf-8"))
    return done


# ---- The client. ----------------------------------------------------------------------------

class Progress:
    """A one-line bar on standard error, redrawn as batches finish; nothing when off."""

    def __init__(self, total, on):
        self.total, self.on, self.done, self.failed = total, on, 0, 0
        self.bytes = 0
        self.start = time.monotonic()
        self.drawn = 0.0

    def add(self, counts):
        self.done += counts["documents"]
        self.failed += len(counts["failures"])
        self.bytes += counts["bytes"]
        now = time.monotonic()
        if self.on and (now - self.drawn > 0.1 or self.done == self.total):
            self.drawn = now
            width = 30
            filled = width * self.done // max(self.total, 1)
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done:,}/"
                             f"{self.total:,} documents, {self.bytes / 1e6:,.0f} MB, "
                             f"{self.failed:,} failed, {now - self.start:.0f} s ")
            sys.stderr.flush()

    def close(self):
        if self.on and self.total:
            sys.stderr.write("\n")


def check_workers(client, out_dir, first_input):
    """Ends the run at once when a worker cannot do the work, naming it."""
    marker = f".dask_extract-check-{uuid.uuid4().hex}"
    Path(out_dir, marker).touch()
    try:
        answers = client.run(check_worker, out_dir, marker, first_input, on_error="return")
    finally:
        Path(out_dir, marker).unlink()
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            answer = f"cannot run the check: {type(answer).__name__}: {answer}"
        if answer is not None:
            raise Failed(f"worker {worker}: {answer}")
    return len(answers)


def run(inputs, client, out_dir=None, jsonl_dir=None, batch=None, progress=False):
    """Extracts inputs [(path, rel)] on client's cluster, the workers writing to out_dir or
    jsonl_dir. Returns the totals: documents, bytes, failures [(path, cause)] in
    input order. Raises Failed when the run cannot start."""
    from distributed import as_completed

    if (out_dir is None) == (jsonl_dir is None):
        raise ValueError("one of out_dir and jsonl_dir")
    if out_dir is not None:
        refuse_shared_names(inputs)
    target = Path(out_dir if out_dir is not None else jsonl_dir)
    try:
        target.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise Failed(f"cannot make {target}: {e.strerror or e}") from None
    # The workers may run elsewhere, in another directory: they get absolute paths.
    inputs = [(os.path.abspath(path), rel, path) for path, rel in inputs]
    where = str(target.resolve())
    seen = next((path for path, _rel, _shown in inputs if os.path.exists(path)), None)
    workers = check_workers(client, where, seen)
    tasks = batches(inputs, sum(client.nthreads().values()) or workers, batch)
    out = where if out_dir is not None else None
    jsonl = where if jsonl_dir is not None else None
    futures = [client.submit(run_batch, task, n, out, jsonl, pure=False)
               for n, task in enumerate(tasks)]
    totals = {"documents": 0, "bytes": 0, "failures": []}
    bar = Progress(len(inputs), progress)
    try:
        # Results arrive in the background, as many at a time as have finished: waiting on
        # each in turn costs a round trip to the client's own thread per batch, and on a
        # machine whose cores all work that round trip holds the run back.
        for done in as_completed(futures, with_results=True).batches():
            for future, counts in done:
                future.release()
                bar.add(counts)
                for key in ("documents", "bytes"):
                    totals[key] += counts[key]
                totals["failures"].extend(counts["failures"])
    finally:
        bar.close()
    totals["failures"] = [(inputs[i][2], cause) for i, cause in sorted(totals["failures"])]
    return totals


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def positive(text):
    try:
        n = int(text)
    except ValueError:
        n = None
    if n is None or n < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of 1 or more, not {text!r}")
    return n


def main(argv=None):
    parser = Parser(prog=PROG, description=__doc__.split("\n")[0])
    parser.add_argument("paths", nargs="+", metavar="PATH")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--out", metavar="DIR", help="one text file per document")
    target.add_argument("--jsonl", metavar="DIR", help="JSON-lines part files, one per batch")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    parser.add_argument("--workers", type=positive, metavar="N",
                        help="local worker processes (default: one per CPU, at most 8)")
    parser.add_argument("--pattern", action="append", metavar="GLOB",
                        help="file names to take from directories, any case (repeatable)")
    parser.add_argument("--sniff", action="store_true",
                        help="also take files whose first bytes are XML")
    parser.add_argument("--batch", type=positive, metavar="N", help="documents per task")
    parser.add_argument("--connect-timeout", type=positive, default=10, metavar="SECONDS",
                        help="how long to try to reach the scheduler (default 10)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="a progress bar (default: when standard error is a terminal)")
    args = parser.parse_args(argv)
    if args.scheduler and args.workers:
        parser.error("--workers starts a local cluster; a scheduler's workers are started "
                     "with `dask worker`")

    import dask
    import distributed

    inputs = find_inputs(args.paths, tuple(args.pattern or DEFAULT_PATTERNS), args.sniff)
    if not inputs:
        print(f"{PROG}: no documents found", file=sys.stderr)
        return 0
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    cluster = None
    started = time.monotonic()
    try:
        with dask.config.set({"distributed.comm.timeouts.connect": args.connect_timeout}):
            if args.scheduler:
                try:
                    client = distributed.Client(args.scheduler, timeout=args.connect_timeout)
                except (OSError, TimeoutError, ValueError) as e:
                    cause = str(e).split("\n")[0] or type(e).__name__
                    raise Failed(f"cannot reach the scheduler at {args.scheduler}: "
                                 f"{cause}") from None
            else:
                workers = args.workers or min(8, os.cpu_count() or 1)
                cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                                   dashboard_address=":0")
                client = distributed.Client(cluster)
        with client:
            try:
                client.wait_for_workers(1, timeout=args.connect_timeout)
            except (TimeoutError, OSError):
                raise Failed(f"no worker has joined the scheduler within "
                             f"{args.connect_timeout} s") from None
            ready = time.monotonic()
            totals = run(inputs, client, out_dir=args.out, jsonl_dir=args.jsonl,
                         batch=args.batch, progress=progress)
            seconds = time.monotonic() - ready
            nworkers = len(client.scheduler_info()["workers"])
    except Failed as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    finally:
        if cluster is not None:
            cluster.close()
    for path, cause in totals["failures"]:
        print(f"{PROG}: {path}: {cause}", file=sys.stderr)
    failed = len(totals["failures"])
    print(f"{PROG}: {totals['documents'] - failed:,} of {totals['documents']:,} documents "
          f"extracted, {failed:,} failed; {totals['bytes'] / 1e6:,.1f} MB in {seconds:.1f} s "
          f"on {nworkers} workers ({ready - started:.1f} s to start)", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
else:
    # Imported (by a test or a program of the user's): the workers get these functions by
    # value, so that they need xmlfilter only, not this file.
    try:
        import cloudpickle
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    except (ImportError, AttributeError):
        pass
