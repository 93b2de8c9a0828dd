#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Report a run of xmlfilter_compare: the table, every goal as met or not, a bar chart.

    report.py RESULTS [--ipb IPB] [--ipb-before BEFORE] [--chart PNG]

With a second build in the run (xmlfilter_compare --module-b), it also prints the two builds'
per-document ratio with its quartiles.

RESULTS is the program's output. A ratio is the median over the rounds of the ratio of the two
times measured in the same round; the MB/s of the table are medians of the rounds too (MB =
10^6 bytes). IPB and BEFORE are outputs of callgrind.sh (instructions per byte inside the
module's read calls); the goal holds when no document's count grew. The chart needs
matplotlib (Debian: python3-matplotlib); without it the rest is printed all the same.
"""

import argparse
import collections
import statistics
import sys

DOCS = ["text-utf8", "markup-utf8", "text-utf16le", "text-sjis", "text-latin1", "refs-utf8",
        "catalogue"]
CONTENDERS = ["floor", "module", "module-stop", "expat", "expat-unit", "libxml2", "pugixml",
              "module-b", "module-b-stop"]
LABELS = {
    "floor": "floor (one call per text character)",
    "module": "module",
    "module-stop": "module, stopping at every break",
    "expat": "expat, text in runs",
    "expat-unit": "expat, one call per UTF-16 unit",
    "libxml2": "libxml2 SAX2",
    "pugixml": "pugixml DOM, in place, text in runs",
    "module-b": "module-b (the second build, --module-b)",
    "module-b-stop": "module-b, stopping at every break",
}

# (document, other contender, at least, what): the module's speed over the other's, that is
# the other's time over the module's, must reach the bound.
SPEED_GOALS = [
    ("text-utf8", "floor", 0.90), ("text-utf8", "expat-unit", 1.6),
    ("text-utf16le", "floor", 0.90), ("text-latin1", "floor", 0.90),
    ("text-sjis", "floor", 0.85), ("text-sjis", "expat", 4.5),
    ("markup-utf8", "floor", 0.5), ("markup-utf8", "expat", 4.0),
    ("markup-utf8", "libxml2", 2.0), ("markup-utf8", "pugixml", 3.2),
    ("refs-utf8", "floor", 0.5), ("refs-utf8", "expat", 2.5), ("refs-utf8", "pugixml", 1.3),
    ("catalogue", "floor", 0.7), ("catalogue", "pugixml", 2.5),
]
STOP_BOUND = 1.10   # module-stop time over module time, every document
SCALE_BOUND = 1.10  # largest over smallest cost per byte, 1 MB to 1 GB


def read_results(path):
    docs, times, allocs, scale = {}, collections.defaultdict(dict), {}, collections.defaultdict(dict)
    reads = {}
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if p[0] == "doc":
                docs[p[1]] = int(p[2])
            elif p[0] == "time":
                times[(p[2], p[3])][int(p[1])] = float(p[4])
            elif p[0] == "allocs":
                allocs[p[1]] = int(p[2])
            elif p[0] == "reads":
                reads[p[1]] = int(p[2])
            elif p[0] == "scale":
                scale[int(p[1])][int(p[2])] = (float(p[3]), int(p[4]))
    return docs, times, allocs, scale, reads


def ratio(times, doc, num, den):
    """Median over the rounds of time(num) / time(den) in the same round."""
    a, b = times.get((doc, num), {}), times.get((doc, den), {})
    rounds = sorted(set(a) & set(b))
    if not rounds:
        return None
    return statistics.median(a[r] / b[r] for r in rounds)


def ratios(times, doc, num, den):
    a, b = times.get((doc, num), {}), times.get((doc, den), {})
    return sorted(a[r] / b[r] for r in set(a) & set(b))


def mbs(docs, times, doc, contender):
    t = times.get((doc, contender))
    if not t:
        return None
    return statistics.median(docs[doc] / 1e6 / s for s in t.values())


def extra_ns(times, reads, doc):
    """Median over the rounds of the time that stopping at every break adds, per read call."""
    a, b = times.get((doc, "module-stop"), {}), times.get((doc, "module"), {})
    rounds = sorted(set(a) & set(b))
    if not rounds or not reads.get(doc):
        return None
    return statistics.median((a[r] - b[r]) * 1e9 / (reads[doc] - 1) for r in rounds)


def read_ipb(path):
    out = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) == 3 and p[0] == "ipb":
                out[p[1]] = float(p[2])
    return out


def fmt(x, digits=2):
    return "–" if x is None else "%.*f" % (digits, x)


def main(argv):
    ap = argparse.ArgumentParser(description="Report a run of xmlfilter_compare.")
    ap.add_argument("results")
    ap.add_argument("--ipb", help="callgrind.sh output of the module measured")
    ap.add_argument("--ipb-before", help="callgrind.sh output to compare with")
    ap.add_argument("--chart", help="write the bar chart to this PNG file")
    a = ap.parse_args(argv)
    docs, times, allocs, scale, reads = read_results(a.results)
    shown = [d for d in DOCS if d in docs]
    rounds = max((len(t) for t in times.values()), default=0)

    print("Median MB/s over %d rounds\n" % rounds)
    print("| | " + " | ".join(shown) + " |")
    print("|---|" + "--:|" * len(shown))
    for c in CONTENDERS:
        if any((d, c) in times for d in shown):
            print("| %s | %s |" % (LABELS[c], " | ".join(fmt(mbs(docs, times, d, c), 0) for d in shown)))
    print("| module / floor | %s |" % " | ".join(fmt(ratio(times, d, "floor", "module")) for d in shown))
    for c in ["expat", "expat-unit", "libxml2", "pugixml"]:
        print("| module / %s | %s |" % (c, " | ".join(fmt(ratio(times, d, c, "module")) for d in shown)))
    print("| stop at every break / one call | %s |"
          % " | ".join(fmt(ratio(times, d, "module-stop", "module")) for d in shown))
    print("| ns per extra read call when stopping | %s |" % " | ".join(
        fmt(extra_ns(times, reads, d), 1) for d in shown))
    print()
    if any((d, "module-b") in times for d in shown):
        print("Two builds in the same rounds: module-b's time over module's (above 1: module is"
              " faster), median [lower quartile, upper quartile] of the per-round ratios\n")
        print("| | " + " | ".join(shown) + " |")
        print("|---|" + "--:|" * len(shown))
        for num, den in [("module-b", "module"), ("module-b-stop", "module-stop")]:
            cells = []
            for d in shown:
                rs = ratios(times, d, num, den)
                if not rs:
                    cells.append("–")
                    continue
                q = statistics.quantiles(rs, n=4) if len(rs) >= 2 else [rs[0]] * 3
                cells.append("%.3f [%.3f, %.3f]" % (statistics.median(rs), q[0], q[2]))
            print("| %s / %s | %s |" % (num, den, " | ".join(cells)))
        print()

    met_all = True

    def goal(met, text):
        nonlocal met_all
        if met is None:
            print("not measured  " + text)
            met_all = False
            return
        met_all = met_all and met
        print(("met           " if met else "NOT MET       ") + text)

    for doc, other, bound in SPEED_GOALS:
        r = ratio(times, doc, other, "module")
        goal(None if r is None else r >= bound,
             "%s: module %s x %s (at least %.2f)" % (doc, fmt(r), other, bound))
    stops = [(d, ratio(times, d, "module-stop", "module")) for d in shown]
    stops = [(d, r) for d, r in stops if r is not None]
    worst = max(stops, key=lambda x: x[1]) if stops else None
    goal(None if worst is None else worst[1] <= STOP_BOUND,
         "stopping at every break costs at most %d %%: worst %s, %s x the time of one call"
         % (round((STOP_BOUND - 1) * 100), worst[0] if worst else "–", fmt(worst[1] if worst else None)))
    if a.ipb and a.ipb_before:
        now, before = read_ipb(a.ipb), read_ipb(a.ipb_before)
        common = [d for d in DOCS if d in now and d in before]
        grown = [d for d in common if now[d] > before[d]]
        goal(bool(common) and not grown,
             "instructions per byte do not grow: " + ", ".join(
                 "%s %.1f (was %.1f)" % (d, now[d], before[d]) for d in common))
    else:
        goal(None, "instructions per byte do not grow (give --ipb and --ipb-before)")
    if scale:
        per_byte = {size: statistics.median(s for s, _ in r.values()) / size for size, r in scale.items()}
        spread = max(per_byte.values()) / min(per_byte.values())
        goal(spread <= SCALE_BOUND,
             "cost per byte flat from 1 MB to 1 GB: " + ", ".join(
                 "%.0f MB %.2f ns" % (size / 1e6, per_byte[size] * 1e9) for size in sorted(per_byte))
             + " (largest / smallest %.2f, at most %.2f)" % (spread, SCALE_BOUND))
        scale_allocs = sum(n for r in scale.values() for _, n in r.values())
    else:
        goal(None, "cost per byte flat from 1 MB to 1 GB (run with --scaling)")
        scale_allocs = 0
    total = sum(allocs.values()) + scale_allocs
    goal(None if not allocs else total == 0,
         "zero allocations in read calls: %d over every module run" % total)
    print()
    print("every goal met" if met_all else "not every goal met")
    sys.stdout.flush()

    if a.chart:
        draw(a.chart, docs, times, shown, rounds)
    return 0


def draw(path, docs, times, shown, rounds):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no chart: matplotlib is missing (apt-get install python3-matplotlib)",
              file=sys.stderr)
        return
    contenders = [c for c in CONTENDERS if any((d, c) in times for d in shown)
                  and not c.startswith("module-b")]
    fig, ax = plt.subplots(figsize=(11, 5.2), dpi=110)
    width = 0.8 / len(contenders)
    colors = {"floor": "#9e9e9e", "module": "#1f77b4", "module-stop": "#aec7e8",
              "expat": "#d62728", "expat-unit": "#ff9896", "libxml2": "#2ca02c",
              "pugixml": "#9467bd"}
    for i, c in enumerate(contenders):
        xs = [k + (i - (len(contenders) - 1) / 2) * width for k in range(len(shown))]
        ys = [mbs(docs, times, d, c) or 0 for d in shown]
        ax.bar(xs, ys, width, label=LABELS[c], color=colors[c])
    ax.set_xticks(range(len(shown)))
    ax.set_xticklabels(shown)
    ax.set_ylabel("MB/s (median of %d rounds, one CPU)" % rounds)
    ax.set_title("Text extraction, side by side in one run")
    ax.legend(fontsize=8, ncol=2)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    print("chart: " + path, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
