#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The user's paths side by side: the module in process, libxmltext's C API, xmltext, Python and
Dask, for one or more builds in the same rounds.

    paths.py run [--build NAME=DIR]... [--compare PROGRAM] [--corpus DIR] [--many DIR]
                 [--rounds N] [--cpu C] [--batch-cpus LIST] [--jobs LIST] [--docs LIST]
                 [--only KIND,...] [--out FILE]
    paths.py report RESULTS [--chart PNG] [--readme README]

A build is a CMake build directory of the project (the release preset), named on the command
line (--build before=/work/before/build/release); the first is the one measured, the others
are set beside it. Of each build only public interfaces are used: its libxmlfilter.so (the
module's exports, driven in process by PROGRAM, xmlfilter_compare of this tree, with
--module), its libxmltext.so (through bench/capi.cpp, compiled against the build's own
<xmlfilter/xmltext.h>), its xmltext command, and the python/ folder of its source tree (the
xmlfilter package and python/examples/dask_extract.py, driven by python/bench_extract.py with
$XMLFILTER_LIBXMLTEXT set to the build's library).

One document (each 64 MB document of the corpus, every contender pinned to CPU C):
  module          the module in process, counting sink (xmlfilter_compare --only module)
  capi            XmlTextExtractPath into a sink that counts bytes and characters
  xmltext         xmltext FILE > /dev/null, the whole process
  python          xmlfilter.extract(FILE)
Many documents (the 20,000 of gen_many.py, on the first N CPUs of LIST, for each N of --jobs):
  xmltext-j       xmltext -j N FILE... > /dev/null
  xmltext-procs   N xmltext processes at once, each over every N-th file of the list
  python-pool     extract() of every file on a pool of N threads
  dask            dask_extract.py --out on a LocalCluster of N workers, timed once they are up
The in-process contenders time their own work (no start, no import, no load); xmltext is timed
as a whole process. Before the first round every build extracts every document once through
xmltext, the C API and Python, and the run is refused unless the three agree (and xmltext -j
agrees with -j 1 on the batch); text that differs between builds is noted. Each round runs
every contender of every build once, documents and contenders in an order rotated from round
to round, so that the machine's drifts touch all alike.

Output (RESULTS), tab-separated:
  build NAME DIR SOURCE COMMIT       machine KEY VALUE        note TEXT
  doc NAME BYTES                     many DOCUMENTS BYTES     load ROUND 1-MINUTE-AVERAGE
  time ROUND DOC KIND BUILD SECONDS  batch ROUND N KIND BUILD SECONDS

report prints the tables (MB/s as medians over the rounds; every ratio the median of the
per-round ratios, with half the interquartile range as its spread), the goals as met or not,
and a summary; with --chart it draws them (matplotlib), with --readme it writes them into
README.md between the lines "<!-- paths:begin -->" and "<!-- paths:end -->".
"""

import argparse
import collections
import datetime
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DOCS = ["text-utf8", "markup-utf8", "text-utf16le", "text-sjis", "text-latin1", "refs-utf8"]
KINDS = ["module", "capi", "xmltext", "python"]
BATCH_KINDS = ["xmltext-j", "xmltext-procs", "python-pool", "dask"]
LABELS = {
    "module": "module in process",
    "capi": "C API, counting sink",
    "xmltext": "xmltext FILE > /dev/null",
    "python": "Python extract()",
    "xmltext-j": "xmltext -j N",
    "xmltext-procs": "N xmltext processes",
    "python-pool": "Python, pool of N threads",
    "dask": "Dask, N workers",
}
PYTHON = "/usr/bin/python3"


def fail(message):
    sys.exit("paths.py: " + message)


# ---- Builds ------------------------------------------------------------------------------------

def cache_value(cache, key):
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    return None


class Build:
    def __init__(self, name, directory, work):
        self.name = name
        self.dir = Path(directory).resolve()
        cache = self.dir / "CMakeCache.txt"
        if not cache.is_file():
            fail(f"{self.dir} is not a CMake build directory")
        self.source = Path(cache_value(cache, "CMAKE_HOME_DIRECTORY"))
        self.module = self.dir / "libxmlfilter.so"
        self.library = self.dir / "libxmltext.so"
        self.xmltext = self.find("xmltext", [self.dir / "tools/xmltext", self.dir / "xmltext"])
        self.package = self.source / "python"
        self.example = self.source / "python/examples/dask_extract.py"
        for path in [self.module, self.library, self.package / "xmlfilter", self.example]:
            if not path.exists():
                fail(f"build {name}: {path} is missing")
        # The results this tool writes into the tree do not make the build's source dirty.
        self.commit = subprocess.run(
            ["git", "-C", str(self.source), "describe", "--always"],
            capture_output=True, text=True).stdout.strip() or "?"
        changed = subprocess.run(
            ["git", "-C", str(self.source), "status", "--porcelain", "--untracked-files=no",
             "--", ".", ":!bench/results"], capture_output=True, text=True).stdout.strip()
        if changed:
            self.commit += "-dirty"
        self.capi = Path(work) / f"capi-{name}"
        compiler = os.environ.get("CXX", "c++")
        cmd = [compiler, "-std=c++17", "-O3", "-I", str(self.source / "include"),
               str(HERE / "capi.cpp"), "-o", str(self.capi), "-L", str(self.dir),
               "-l:libxmltext.so", "-Wl,-rpath," + str(self.dir)]
        built = subprocess.run(cmd, capture_output=True, text=True)
        if built.returncode != 0:
            fail(f"build {name}: the C API driver does not compile against "
                 f"{self.source}/include:\n{built.stderr}")
        self.env = dict(os.environ, XMLFILTER_LIBXMLTEXT=str(self.library))
        self.env.pop("XMLFILTER_MODULE", None)

    def find(self, program, candidates):
        for c in candidates:
            if c.is_file() and os.access(c, os.X_OK):
                return c
        for dirpath, dirnames, filenames in os.walk(self.dir):
            dirnames[:] = [d for d in dirnames if d != "CMakeFiles"]
            if program in filenames:
                return Path(dirpath) / program
        fail(f"build {self.name}: no {program} below {self.dir}")


# ---- Measurements ------------------------------------------------------------------------------

def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def run(cmd, cpus, env=None, stdout=subprocess.PIPE):
    """Runs cmd on cpus; returns (wall seconds, standard output)."""
    t = time.perf_counter()
    done = subprocess.run([str(c) for c in cmd], stdout=stdout, stderr=subprocess.PIPE,
                          env=env, preexec_fn=pinned(cpus), text=stdout is subprocess.PIPE)
    seconds = time.perf_counter() - t
    if done.returncode != 0:
        fail(f"{' '.join(str(c) for c in cmd[:6])} ... ended with status {done.returncode}:\n"
             f"{done.stderr.strip() if isinstance(done.stderr, str) else done.stderr.decode()}")
    return seconds, done.stdout


class Runner:
    def __init__(self, a, builds, work):
        self.a, self.builds, self.work = a, builds, Path(work)
        self.cpu = {a.cpu}
        self.batch_cpus = a.batch_cpus
        self.docs = {d: Path(a.corpus) / f"{d}.xml" for d in a.docs}
        self.files = sorted(str(p) for p in Path(a.many).rglob("*.xml"))
        self.list = self.work / "many.list"
        self.list.write_text("".join(f + "\n" for f in self.files), encoding="utf-8")

    def single(self, kind, build, doc):
        path = self.docs[doc]
        if kind == "module":
            _, out = run([self.a.compare, "--corpus", self.a.corpus, "--docs", doc, "--only",
                          "module", "--rounds", 1, "--module", build.module], self.cpu)
            for line in out.splitlines():
                p = line.split("\t")
                if p[0] == "time":
                    return float(p[4])
            fail(f"{self.a.compare} printed no time for {doc}")
        if kind == "capi":
            _, out = run([build.capi, path], self.cpu)
            return float(out.split("\t")[1])
        if kind == "xmltext":
            return run([build.xmltext, path], self.cpu, stdout=subprocess.DEVNULL)[0]
        _, out = run([PYTHON, ROOT / "python/bench_extract.py", "extract", "--package",
                      build.package, path], self.cpu, env=build.env)
        return float(out.split("\t")[0])

    def batch(self, kind, build, n):
        cpus = set(self.batch_cpus[:n])
        if kind == "xmltext-j":
            return run([build.xmltext, "-j", n] + self.files, cpus, stdout=subprocess.DEVNULL)[0]
        if kind == "xmltext-procs":
            t = time.perf_counter()
            procs = [subprocess.Popen([str(build.xmltext)] + self.files[i::n],
                                      stdout=subprocess.DEVNULL, preexec_fn=pinned(cpus))
                     for i in range(n)]
            codes = [p.wait() for p in procs]
            seconds = time.perf_counter() - t
            if any(codes):
                fail(f"{build.xmltext} over part of the batch ended with status {max(codes)}")
            return seconds
        if kind == "python-pool":
            _, out = run([PYTHON, ROOT / "python/bench_extract.py", "pool", "--package",
                          build.package, "--threads", n, self.list], cpus, env=build.env)
            return float(out.split("\t")[0])
        out_dir = Path(tempfile.mkdtemp(prefix="paths-dask-", dir=self.scratch()))
        try:
            _, out = run([PYTHON, ROOT / "python/bench_extract.py", "dask", "--package",
                          build.package, "--workers", n, "--example", build.example, "--out",
                          out_dir, self.a.many], cpus, env=build.env)
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
        seconds, written = out.split("\t")
        if int(written) != len(self.files):
            fail(f"dask with build {build.name} wrote {written.strip()} of {len(self.files)} texts")
        return float(seconds)

    @staticmethod
    def scratch():
        return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def digest_of(cmd, cpus):
    """SHA-256 and size of what cmd writes to standard output."""
    h, size = hashlib.sha256(), 0
    with subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE,
                          preexec_fn=pinned(cpus)) as p:
        for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(chunk)
            size += len(chunk)
    if p.returncode != 0:
        fail(f"{' '.join(str(c) for c in cmd[:4])} ... ended with status {p.returncode}")
    return h.hexdigest(), size


def check(runner, emit):
    """Every build's xmltext, C API and Python deliver the same text; xmltext -j keeps it."""
    seen = collections.defaultdict(dict)
    for b in runner.builds:
        for doc, path in runner.docs.items():
            sha, size = digest_of([b.xmltext, path], runner.cpu)
            _, out = run([b.capi, path], runner.cpu)
            _, _, capi_bytes, capi_chars = out.strip().split("\t")
            _, out = run([PYTHON, ROOT / "python/bench_extract.py", "extract", "--package",
                          b.package, path], runner.cpu, env=b.env)
            _, py_chars, py_sha = out.strip().split("\t")
            if int(capi_bytes) != size or py_sha != sha or int(py_chars) != int(capi_chars):
                fail(f"build {b.name}, {doc}: the paths disagree (xmltext {size} bytes, C API "
                     f"{capi_bytes} bytes and {capi_chars} characters, Python {py_chars} "
                     f"characters, {'the same' if py_sha == sha else 'other'} text): refused")
            seen[doc][b.name] = sha
            print(f"checked {b.name} {doc}: {size} bytes", file=sys.stderr)
        if runner.a.jobs and "xmltext-j" in runner.a.only:
            one = digest_of([b.xmltext, "-j", 1] + runner.files, set(runner.batch_cpus))
            many = digest_of([b.xmltext, "-j", max(runner.a.jobs)] + runner.files,
                             set(runner.batch_cpus))
            if one != many:
                fail(f"build {b.name}: xmltext -j {max(runner.a.jobs)} writes other text than "
                     f"-j 1 over the batch: refused")
            print(f"checked {b.name} batch: {one[1]} bytes", file=sys.stderr)
    for doc, by in seen.items():
        if len(set(by.values())) > 1:
            emit("note", f"{doc}: the builds' texts differ ("
                 + ", ".join(f"{n} {s[:12]}" for n, s in by.items()) + ")")


def rotated(items, k):
    k %= max(1, len(items))
    return items[k:] + items[:k]


def cpu_list(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def command_run(a):
    builds_arg = a.build or [f"this={ROOT / 'build/release'}"]
    a.docs = a.docs.split(",") if a.docs else DOCS
    a.only = a.only.split(",") if a.only else KINDS + BATCH_KINDS
    a.jobs = [int(j) for j in a.jobs.split(",")] if a.jobs else []
    a.batch_cpus = cpu_list(a.batch_cpus)
    if a.jobs and max(a.jobs) > len(a.batch_cpus):
        fail(f"--jobs {max(a.jobs)} needs as many CPUs in --batch-cpus")
    out = open(a.out, "w", encoding="utf-8") if a.out else sys.stdout

    def emit(*fields):
        print("\t".join(str(f) for f in fields), file=out, flush=True)

    work = tempfile.mkdtemp(prefix="paths-")
    try:
        builds = []
        for spec in builds_arg:
            name, sep, directory = spec.partition("=")
            if not sep or not name:
                fail(f"--build {spec}: NAME=DIR")
            builds.append(Build(name, directory, work))
        runner = Runner(a, builds, work)
        for b in builds:
            emit("build", b.name, b.dir, b.source, b.commit)
        emit("machine", "cpus", os.cpu_count())
        emit("machine", "date", datetime.datetime.now().isoformat(timespec="seconds"))
        emit("machine", "kernel", platform.release())
        emit("machine", "single-cpu", a.cpu)
        emit("machine", "batch-cpus", ",".join(map(str, a.batch_cpus)))
        for doc, path in runner.docs.items():
            emit("doc", doc, path.stat().st_size)
        emit("many", len(runner.files), sum(os.path.getsize(f) for f in runner.files))
        check(runner, emit)

        kinds = [k for k in KINDS if k in a.only]
        batch_kinds = [k for k in BATCH_KINDS if k in a.only]
        for r in range(a.rounds):
            emit("load", r, os.getloadavg()[0])
            for doc in rotated(list(runner.docs), r):
                for kind, b in rotated([(k, b) for k in kinds for b in builds], r):
                    emit("time", r, doc, kind, b.name, "%.6f" % runner.single(kind, b, doc))
            for n in rotated(a.jobs, r):
                for kind, b in rotated([(k, b) for k in batch_kinds for b in builds], r):
                    emit("batch", r, n, kind, b.name, "%.6f" % runner.batch(kind, b, n))
            print(f"round {r + 1} of {a.rounds} done", file=sys.stderr)
        emit("load", a.rounds, os.getloadavg()[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---- Report ------------------------------------------------------------------------------------

class Results:
    def __init__(self, path):
        self.builds, self.machine, self.docs, self.notes, self.loads = {}, {}, {}, [], []
        self.many = None
        self.times = collections.defaultdict(dict)   # (doc, kind, build) -> {round: s}
        self.btimes = collections.defaultdict(dict)  # (n, kind, build) -> {round: s}
        with open(path, encoding="utf-8") as f:
            for line in f:
                p = line.rstrip("\n").split("\t")
                if p[0] == "build":
                    self.builds[p[1]] = {"dir": p[2], "source": p[3], "commit": p[4]}
                elif p[0] == "machine":
                    self.machine[p[1]] = p[2]
                elif p[0] == "doc":
                    self.docs[p[1]] = int(p[2])
                elif p[0] == "many":
                    self.many = (int(p[1]), int(p[2]))
                elif p[0] == "note":
                    self.notes.append(p[1])
                elif p[0] == "load":
                    self.loads.append(float(p[2]))
                elif p[0] == "time":
                    self.times[(p[2], p[3], p[4])][int(p[1])] = float(p[5])
                elif p[0] == "batch":
                    self.btimes[(int(p[2]), p[3], p[4])][int(p[1])] = float(p[5])
        self.rounds = max((len(t) for t in list(self.times.values()) + list(self.btimes.values())),
                          default=0)
        self.jobs = sorted({n for n, _, _ in self.btimes})

    def mbs(self, doc, kind, build):
        t = self.times.get((doc, kind, build))
        return statistics.median(self.docs[doc] / 1e6 / s for s in t.values()) if t else None


def spread(num, den):
    """Median and half the interquartile range of num[r] / den[r] over the common rounds."""
    rs = sorted(num[r] / den[r] for r in set(num) & set(den))
    if not rs:
        return None
    if len(rs) < 2:
        return rs[0], 0.0
    q = statistics.quantiles(rs, n=4)
    return statistics.median(rs), (q[2] - q[0]) / 2


def speed(times, key, ref):
    """The speed of key over ref: ref's time over key's, round by round."""
    return spread(times.get(ref, {}), times.get(key, {}))


SPREADS = collections.defaultdict(list)  # table -> half-IQR over median of each ratio shown


def cell(r, digits=2, table=None):
    if r is None:
        return "–"
    if table and r[0]:
        SPREADS[table].append(r[1] / r[0])
    return "%.*f ±%.*f" % (digits, r[0], digits, r[1])


def num(x, digits=0):
    return "–" if x is None else "%.*f" % (digits, x)


def report(res):
    """(markdown lines, goal lines, summary lines) for the results."""
    md, goals, summary = [], [], []
    builds = list(res.builds)
    main = builds[0] if builds else None
    docs = [d for d in DOCS + sorted(set(res.docs) - set(DOCS)) if d in res.docs]
    kinds = [k for k in KINDS if any((d, k, b) in res.times for d in docs for b in builds)]

    def row(cells):
        md.append("| " + " | ".join(cells) + " |")

    lo, hi = (min(res.loads), max(res.loads)) if res.loads else (None, None)
    md.append(f"{res.rounds} rounds, {res.machine.get('date', '?')}; builds: " + "; ".join(
        f"**{b}** {v['commit']} (`{v['dir']}`)" for b, v in res.builds.items())
        + f". One document pinned to CPU {res.machine.get('single-cpu', '?')}, many documents on "
        f"the first N of CPUs {res.machine.get('batch-cpus', '?')}; the machine's 1-minute load "
        f"average went from {num(lo, 1)} to {num(hi, 1)} during the run (15 CPUs, shared).")
    md.append("")
    if docs and kinds:
        md.append("One document (64 MB, MB = 10^6 bytes), MB/s, median of the rounds:")
        md.append("")
        row([""] + docs)
        md.append("|---|" + "--:|" * len(docs))
        for k in kinds:
            for b in builds:
                if any((d, k, b) in res.times for d in docs):
                    row([f"{LABELS[k]}, {b}"] + [num(res.mbs(d, k, b)) for d in docs])
        md.append("")
        md.append("Speed over the module in process of the same build (median of the per-round "
                  "ratios ± half their interquartile range):")
        md.append("")
        row([""] + docs)
        md.append("|---|" + "--:|" * len(docs))
        pairs = [(k, "module") for k in kinds if k != "module"] + [("python", "xmltext")]
        for k, ref in pairs:
            for b in builds:
                cells = [cell(speed(res.times, (d, k, b), (d, ref, b)), table="one")
                         for d in docs]
                if any(c != "–" for c in cells):
                    row([f"{k} / {ref}, {b}"] + cells)
        if len(builds) > 1:
            for other in builds[1:]:
                for k in kinds:
                    cells = [cell(speed(res.times, (d, k, main), (d, k, other))) for d in docs]
                    if any(c != "–" for c in cells):
                        row([f"{k}: {main} / {other}"] + cells)
        md.append("")

    bkinds = [k for k in BATCH_KINDS if any((n, k, b) in res.btimes for n in res.jobs
                                             for b in builds)]
    if res.many and bkinds:
        count, size = res.many
        md.append(f"Many documents ({count:,} files, {size / 1e6:.0f} MB), seconds, median of the "
                  f"rounds:")
        md.append("")
        row([""] + [f"N = {n}" for n in res.jobs])
        md.append("|---|" + "--:|" * len(res.jobs))
        for k in bkinds:
            for b in builds:
                cells = []
                for n in res.jobs:
                    t = res.btimes.get((n, k, b))
                    cells.append(num(statistics.median(t.values()), 2) if t else "–")
                row([f"{LABELS[k]}, {b}"] + cells)
        md.append("")
        md.append("Speed-ups and ratios (median of the per-round ratios ± half their "
                  "interquartile range):")
        md.append("")
        row([""] + [f"N = {n}" for n in res.jobs])
        md.append("|---|" + "--:|" * len(res.jobs))
        first = res.jobs[0]
        for b in builds:
            for k in bkinds:
                cells = ["1" if n == first else
                         cell(speed(res.btimes, (n, k, b), (first, k, b)), table="many")
                         for n in res.jobs]
                row([f"{LABELS[k]} / N = {first}, {b}"] + cells)
            for k in ["xmltext-j", "python-pool", "dask"]:
                if k in bkinds and "xmltext-procs" in bkinds:
                    cells = [cell(speed(res.btimes, (n, k, b), (n, "xmltext-procs", b)),
                                  table="many") for n in res.jobs]
                    row([f"{LABELS[k]} / N xmltext processes, {b}"] + cells)
        for other in builds[1:]:
            for k in bkinds:
                cells = [cell(speed(res.btimes, (n, k, main), (n, k, other))) for n in res.jobs]
                row([f"{LABELS[k]}: {main} / {other}"] + cells)
        md.append("")
    noise = []
    for table, what in [("one", "one document"), ("many", "many documents")]:
        rs = sorted(SPREADS.pop(table, []))
        if rs:
            noise.append(f"{what}: median {100 * statistics.median(rs):.0f} %, largest "
                         f"{100 * rs[-1]:.0f} %")
    if noise:
        md.append("Noise, for the ratios within one build above: half the interquartile range "
                  "of the per-round values over their median, " + "; ".join(noise) + ".")
        md.append("")

    def goal(build, r, bound, text):
        if r is None:
            goals.append(f"not measured  {build}: {text} (at least {bound})")
        else:
            goals.append(("met           " if r[0] >= bound else "NOT MET       ")
                         + f"{build}: {text} {r[0]:.2f} (at least {bound})")

    for b in builds:
        for d in docs:
            goal(b, speed(res.times, (d, "xmltext", b), (d, "module", b)), 0.85,
                 f"{d}: xmltext / module in process")
        for d in ["text-utf8", "text-sjis"]:
            goal(b, speed(res.times, (d, "python", b), (d, "xmltext", b)), 0.8,
                 f"{d}: Python extract() / xmltext")
        goal(b, speed(res.btimes, (8, "xmltext-j", b), (8, "xmltext-procs", b)), 0.9,
             "batch: xmltext -j 8 / 8 processes")
        goal(b, speed(res.btimes, (8, "xmltext-j", b), (1, "xmltext-j", b)), 6,
             "batch: xmltext -j 8 / -j 1")
        goal(b, speed(res.btimes, (8, "python-pool", b), (1, "python-pool", b)), 5,
             "batch: Python pool of 8 threads / 1 thread")
        goal(b, speed(res.btimes, (8, "dask", b), (8, "xmltext-procs", b)), 0.6,
             "batch: Dask 8 workers / 8 xmltext processes")
        goal(b, speed(res.btimes, (8, "dask", b), (1, "dask", b)), 4,
             "batch: Dask 8 workers / 1 worker")

    if main:
        summary.extend(summary_lines(res, main, docs))
    return md, goals, summary


def summary_lines(res, b, docs):
    def rng(values):
        values = [v for v in values if v is not None]
        if not values:
            return "–"
        lo, hi = min(values), max(values)
        return f"{lo:.2f}" if round(lo, 2) == round(hi, 2) else f"{lo:.2f} to {hi:.2f}"

    def at(times, key, ref):
        r = speed(times, key, ref)
        return None if r is None else r[0]

    out = []
    by_doc = {k: {d: at(res.times, (d, k, b), (d, "module", b)) for d in docs}
              for k in ["capi", "xmltext", "python"]}
    worst = {k: min(((v, d) for d, v in by_doc[k].items() if v is not None), default=None)
             for k in by_doc}
    parts = []
    for k, what in [("xmltext", "`xmltext FILE > /dev/null`"), ("capi", "the C API"),
                    ("python", "Python `extract()`")]:
        if worst[k]:
            parts.append(f"{what} at {rng(by_doc[k].values())} of it (least on {worst[k][1]})")
    mod = [m for m in (res.mbs(d, "module", b) for d in docs) if m]
    if parts and mod:
        out.append(f"On one 64 MB document the module driven in process reads {min(mod):.0f} "
                   f"to {max(mod):.0f} MB/s; " + ", ".join(parts) + ".")
    if res.many and 8 in res.jobs and 1 in res.jobs:
        t = res.btimes
        j8 = at(t, (8, "xmltext-j", b), (1, "xmltext-j", b))
        jp = at(t, (8, "xmltext-j", b), (8, "xmltext-procs", b))
        p8 = at(t, (8, "python-pool", b), (1, "python-pool", b))
        d8 = at(t, (8, "dask", b), (1, "dask", b))
        dp = at(t, (8, "dask", b), (8, "xmltext-procs", b))
        j1 = t.get((1, "xmltext-j", b))
        count, size = res.many
        text = f"Over {count:,} small documents ({size / 1e6:.0f} MB)"
        if j1:
            text += f", `xmltext -j 1` takes {statistics.median(j1.values()):.2f} s"
        bits = []
        if j8 is not None:
            bits.append(f"`-j 8` is {j8:.1f} times `-j 1`"
                        + (f" and {jp:.2f} of 8 separate processes" if jp is not None else ""))
        if p8 is not None:
            bits.append(f"a pool of 8 Python threads {p8:.1f} times one")
        if d8 is not None:
            bits.append(f"Dask with 8 workers (start-up excluded) {d8:.1f} times one"
                        + (f" and {dp:.2f} of 8 xmltext processes" if dp is not None else ""))
        out.append(text + "; " + "; ".join(bits) + ".")
    return out


def draw(res, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no chart: matplotlib is missing (apt-get install python3-matplotlib)",
              file=sys.stderr)
        return
    builds = list(res.builds)
    docs = [d for d in DOCS if d in res.docs]
    colors = {"module": "#1f77b4", "capi": "#2ca02c", "xmltext": "#ff7f0e", "python": "#9467bd",
              "xmltext-j": "#ff7f0e", "xmltext-procs": "#7f7f7f", "python-pool": "#9467bd",
              "dask": "#d62728"}
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 5.4), dpi=100,
                                      gridspec_kw={"width_ratios": [3, 2]})
    kinds = [k for k in ["capi", "xmltext", "python"]
             if any((d, k, b) in res.times for d in docs for b in builds)]
    bars = [(k, b) for k in kinds for b in builds]
    width = 0.8 / max(1, len(bars))
    top = 1.0
    for i, (k, b) in enumerate(bars):
        xs = [j + (i - (len(bars) - 1) / 2) * width for j in range(len(docs))]
        ys = [(speed(res.times, (d, k, b), (d, "module", b)) or (0, 0))[0] for d in docs]
        top = max([top] + ys)
        first = b == builds[0]
        left.bar(xs, ys, width, color=colors[k], alpha=1.0 if first else 0.45,
                 hatch=None if first else "//", edgecolor="white" if first else colors[k],
                 label=f"{LABELS[k]}, {b}")
    left.axhline(1.0, color="#1f77b4", linewidth=1)
    left.axhline(0.85, color="#1f77b4", linewidth=1, linestyle=":")
    left.text(len(docs) - 0.5, 1.0, "module in process ", ha="right", va="bottom", fontsize=7,
              color="#1f77b4")
    left.text(len(docs) - 0.5, 0.85, "0.85 ", ha="right", va="bottom", fontsize=7,
              color="#1f77b4")
    left.set_xlim(-0.5, len(docs) - 0.5)
    left.set_ylim(0, 1.45 * top)  # room for the legend
    left.set_xticks(range(len(docs)))
    left.set_xticklabels(docs, fontsize=9)
    left.set_ylabel("speed / module in process (same build)")
    left.set_title("One 64 MB document, one CPU (median of %d rounds)" % res.rounds, fontsize=10)
    left.legend(fontsize=7, ncol=3, loc="upper left")
    left.grid(axis="y", alpha=0.3)

    for k in BATCH_KINDS:
        for b in builds:
            pts = [(n, speed(res.btimes, (n, k, b), (res.jobs[0], "xmltext-j", b)))
                   for n in res.jobs]
            pts = [(n, r[0]) for n, r in pts if r is not None]
            if pts:
                right.plot([n for n, _ in pts], [y for _, y in pts], marker="o",
                           color=colors[k], linestyle="-" if b == builds[0] else "--",
                           label=f"{LABELS[k]}, {b}")
    if res.jobs:
        right.plot(res.jobs, [n / res.jobs[0] for n in res.jobs], color="#bbbbbb",
                   linewidth=1, linestyle=":", label="N times xmltext -j 1")
        right.set_xscale("log", base=2)
        right.set_xticks(res.jobs)
        right.set_xticklabels([str(n) for n in res.jobs])
    right.set_xlabel("N (threads, processes or workers; CPUs)")
    right.set_ylabel("speed / xmltext -j %d (same build)" % (res.jobs[0] if res.jobs else 1))
    count = res.many[0] if res.many else 0
    right.set_title(f"{count:,} small documents (median of {res.rounds} rounds)", fontsize=10)
    right.legend(fontsize=7)
    right.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    print("chart: " + str(path), file=sys.stderr)


BEGIN, END = "<!-- paths:begin -->", "<!-- paths:end -->"


def command_report(a):
    res = Results(a.results)
    md, goals, summary = report(res)
    print("\n".join(md))
    print("\n".join(goals))
    print()
    for note in res.notes:
        print("note: " + note)
    print("\n".join(summary))
    if a.chart:
        draw(res, a.chart)
    if a.readme:
        readme = Path(a.readme)
        text = readme.read_text(encoding="utf-8")
        if BEGIN not in text or END not in text:
            fail(f"{readme} has no {BEGIN} ... {END} section")
        block = [BEGIN, "<!-- written by bench/paths.py report; edit paths.py, not this -->", ""]
        block += md
        if a.chart:
            rel = os.path.relpath(Path(a.chart).resolve(), readme.resolve().parent)
            block += [f"![the user's paths]({rel})", ""]
        block += ["Goals:", "", "```"] + goals + ["```", ""]
        block += [f"Note: {n}" for n in res.notes] + ([""] if res.notes else [])
        block += ["Summary:", ""] + summary + ["", END]
        head, rest = text.split(BEGIN, 1)
        readme.write_text(head + "\n".join(block) + rest.split(END, 1)[1], encoding="utf-8")
        print("written into " + str(readme), file=sys.stderr)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="measure")
    r.add_argument("--build", action="append", metavar="NAME=DIR")
    r.add_argument("--compare", default=str(ROOT / "build/release/bench/xmlfilter_compare"))
    r.add_argument("--corpus", default=str(ROOT / "build/release/bench/corpus"))
    r.add_argument("--many", default=str(ROOT / "build/release/bench/many"))
    r.add_argument("--rounds", type=int, default=7)
    r.add_argument("--cpu", type=int, default=6)
    r.add_argument("--batch-cpus", default="7-14")
    r.add_argument("--jobs", default="1,2,4,8", help="the Ns of the batch; empty: no batch")
    r.add_argument("--docs", help="documents of the corpus (default the six)")
    r.add_argument("--only", help="kinds to run: " + ",".join(KINDS + BATCH_KINDS))
    r.add_argument("--out", help="results file (default standard output)")
    p = sub.add_parser("report", help="tables, goals, chart, README section")
    p.add_argument("results")
    p.add_argument("--chart")
    p.add_argument("--readme")
    a = ap.parse_args(argv)
    return command_run(a) if a.command == "run" else command_report(a)


if __name__ == "__main__":
    sys.exit(main())
