# SPDX-License-Identifier: MIT
"""The Dask example: on a LocalCluster, the same texts as a serial run and as xmltext, as text
files and as JSON-lines part files; a tree of same-named, odd and failing files; the checks
before any work; and a run on a scheduler and workers started by the dask command."""

import json
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")
import dask_extract  # noqa: E402 - after the skip
import xmlfilter  # noqa: E402
from conftest import ROOT  # noqa: E402

EXAMPLE = ROOT / "python" / "examples" / "dask_extract.py"


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def read_parts(directory):
    return [json.loads(line) for part in sorted(Path(directory).glob("part-*.jsonl"))
            for line in part.read_text(encoding="utf-8").split("\n")[:-1]]


def test_the_default_patterns_take_every_corpus_document(corpus):
    corpus_dir = Path(corpus[0]).parent
    found = dask_extract.find_inputs([corpus_dir])
    assert [path for path, _rel in found] == corpus


def test_sniffing_takes_files_that_begin_as_xml_whatever_their_names(tmp_path):
    files = {"declared": b"<?xml version='1.0'?><a/>", "utf16.dat": "\ufeff<a/>".encode(
        "utf-16-le"), "utf16-no-mark": "<a/>".encode("utf-16-be"), "spaced": b"\n  <a/>",
        "bom": b"\xef\xbb\xbf<!-- c --><a/>", "notes.txt": b"hello <a/>", "less": b"< 3",
        "empty": b"", "DOC.XML": b"not xml at all"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    os.mkfifo(tmp_path / "fifo")  # read by nobody: sniffing must not wait on it
    found = [rel for _path, rel in dask_extract.find_inputs([tmp_path], sniff=True)]
    assert found == ["DOC.XML", "bom", "declared", "spaced", "utf16-no-mark", "utf16.dat"]


def test_text_files_match_a_serial_run_and_xmltext(client, corpus, xmltext_texts, tmp_path):
    inputs = dask_extract.find_inputs(corpus)
    totals = dask_extract.run(inputs, client, out_dir=tmp_path, batch=7)
    assert totals["documents"] == len(corpus) and totals["failures"] == []
    assert totals["bytes"] == sum(os.path.getsize(doc) for doc in corpus)
    for doc in corpus:
        got = (tmp_path / (Path(doc).name + ".txt")).read_bytes()
        assert got == xmlfilter.extract(doc).text.encode("utf-8"), doc
        assert got == xmltext_texts[doc], doc
    assert not list(tmp_path.glob(".dask_extract-*")), "a temporary or check file is left"


def test_jsonl_part_files_in_input_order(client, corpus, tmp_path):
    totals = dask_extract.run(dask_extract.find_inputs(corpus), client, jsonl_dir=tmp_path,
                              batch=5)
    assert len(list(tmp_path.glob("part-*.jsonl"))) == -(-len(corpus) // 5)
    rows = read_parts(tmp_path)
    assert [r["path"] for r in rows] == corpus and totals["documents"] == len(corpus)
    for row in rows:
        doc = xmlfilter.extract(row["path"])
        assert row["text"] == doc.text
        assert row["length"] == len(doc.text)
        assert row["charset"] == {"label": doc.charset.label, "read_as": doc.charset.read_as}


def test_an_error_crosses_the_cluster_as_itself(client, tmp_path):
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(xmlfilter.InputError) as e:
        client.submit(xmlfilter.extract, missing).result()
    assert (e.value.source, e.value.errno) == (missing, 2)


def odd_tree(root):
    """A tree with same-named files, a FIFO and a directory named like documents, a name
    that is not UTF-8, a document that fails, and a document whose output name is taken by a
    directory already in the output."""
    for sub, body in (("a", b"<a>one</a>"), ("b", b"<a>two</a>"), ("c", b"<?xml " + b" " * 1100)):
        (root / sub).mkdir(parents=True)
        (root / sub / "x.xml").write_bytes(body)
    os.mkfifo(root / "a" / "pipe.xml")
    (root / "a" / "folder.xml").mkdir()
    (root / "a" / "link.xml").symlink_to("link.xml")
    (root / os.fsdecode(b"caf\xe9.xml")).write_bytes(b"<a>latin name</a>")
    (root / "taken.xml").write_bytes(b"<a>three</a>")


@pytest.mark.parametrize("mode", ["out", "jsonl"])
def test_a_tree_of_odd_files_is_extracted_and_every_failure_recorded(client, tmp_path, mode):
    odd_tree(tmp_path / "in")
    out = tmp_path / "out"
    (out / "taken.xml.txt").mkdir(parents=True)
    inputs = dask_extract.find_inputs([tmp_path / "in"])
    kwargs = {"out_dir": out} if mode == "out" else {"jsonl_dir": out}
    totals = dask_extract.run(inputs, client, batch=2, **kwargs)
    causes = {os.path.relpath(path, tmp_path / "in"): cause for path, cause in totals["failures"]}
    want = {"a/pipe.xml": "not a regular file",
            "a/link.xml": "Too many levels of symbolic links",
            "c/x.xml": "the XML declaration has no closing '>' within the 1021 characters after <?xml"}
    if mode == "out":
        want["taken.xml"] = "cannot write taken.xml.txt: Is a directory"
        assert (out / "a" / "x.xml.txt").read_text() == "one\n"
        assert (out / "b" / "x.xml.txt").read_text() == "two\n"
        assert (out / os.fsdecode(b"caf\xe9.xml.txt")).read_text() == "latin name\n"
    else:
        rows = read_parts(out)
        assert [r["path"] for r in rows] == [path for path, _rel in inputs]
        named = [r for r in rows if "latin name" in r.get("text", "")]
        assert os.fsencode(named[0]["path"]).endswith(b"/caf\xe9.xml")
        written = b"".join(p.read_bytes() for p in out.glob("part-*.jsonl"))
        assert b"\\udce9" in written and not any(
            ch in line.decode("utf-8") for line in written.split(b"\n")
            for ch in "\u0085\u2028\u2029")
    assert causes == want
    assert totals["documents"] == len(inputs) == 7


def test_outputs_that_would_collide_are_refused_before_any_work(client, tmp_path):
    (tmp_path / "in" / "a").mkdir(parents=True)
    (tmp_path / "in" / "a" / "x.xml").write_bytes(b"<a>one</a>")
    (tmp_path / "in" / "x.xml.txt").mkdir()
    (tmp_path / "in" / "x.xml.txt" / "y.xml").write_bytes(b"<a>two</a>")
    (tmp_path / "in" / "x.xml").write_bytes(b"<a>three</a>")
    out = tmp_path / "out"
    cases = [
        ([(str(tmp_path / "in/a/x.xml"), "x.xml"), (str(tmp_path / "in/x.xml"), "x.xml")],
         "would both be written to x.xml.txt"),
        (dask_extract.find_inputs([tmp_path / "in"]), "needs as a directory"),
    ]
    for inputs, cause in cases:
        with pytest.raises(dask_extract.Failed, match=cause):
            dask_extract.run(inputs, client, out_dir=out)
        assert not out.exists()


def example(*args, cwd=ROOT):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True,
                          text=True, timeout=120, cwd=cwd)


@pytest.mark.parametrize("args,message", [
    (["--workers", "0", "--out", "o", "x.xml"], "--workers: must be a whole number of 1 or "
     "more, not '0' (see --help)"),
    (["--workers", "-1", "--out", "o", "x.xml"], "must be a whole number of 1 or more, not "
     "'-1'"),
    (["--batch", "many", "--out", "o", "x.xml"], "--batch: must be a whole number"),
    (["--out", "o", "--jsonl", "j", "x.xml"], "not allowed with argument"),
    (["--scheduler", "tcp://127.0.0.1:9", "--workers", "2", "--out", "o", "x.xml"],
     "--workers starts a local cluster"),
    (["--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "1", "--out", "o",
      str(ROOT / "examples")], "cannot reach the scheduler at tcp://127.0.0.1:9: "),
    (["--scheduler", "nonsense:://", "--connect-timeout", "1", "--out", "o",
      str(ROOT / "examples")], "cannot reach the scheduler at nonsense:://: "),
])
def test_bad_arguments_and_unreachable_schedulers_end_in_one_line(args, message, tmp_path):
    done = example(*args, cwd=tmp_path)
    assert done.returncode == 2, done
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("dask_extract: ") and message in lines[0], (
        done.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A scheduler and two workers started by the dask command, as on machines of their own;
    and a third worker that cannot import xmlfilter, started when a test asks for it."""
    work = tmp_path_factory.mktemp("cluster")
    address = f"tcp://127.0.0.1:{free_port()}"
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    started = []

    def start(*args, environment=env):
        p = subprocess.Popen(["/usr/bin/dask", *args], cwd=work, env=environment,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(p)
        return p

    start("scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
          "--no-dashboard")
    for n in range(2):
        start("worker", address, "--nthreads", "1", "--name", f"good-{n}", "--no-dashboard")
    with distributed.Client(address, timeout=60) as c:
        c.wait_for_workers(2, timeout=60)

    def start_broken():
        broken = {k: v for k, v in env.items() if k != "PYTHONPATH"}
        p = start("worker", address, "--nthreads", "1", "--name", "broken", "--no-dashboard",
                  environment=broken)
        with distributed.Client(address, timeout=60) as c:
            c.wait_for_workers(3, timeout=60)
        return p

    yield address, start_broken
    for p in reversed(started):
        p.send_signal(signal.SIGINT)
    for p in started:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def test_a_run_on_workers_started_by_the_dask_command(dask_cluster, corpus, tmp_path):
    address, start_broken = dask_cluster
    corpus_dir = str(Path(corpus[0]).parent)
    done = example("--scheduler", address, "--jsonl", str(tmp_path / "j"), corpus_dir,
                   "--no-progress")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1].startswith(
        f"dask_extract: {len(corpus)} of {len(corpus)} documents extracted, 0 failed;")
    assert "on 2 workers" in done.stderr
    assert [r["path"] for r in read_parts(tmp_path / "j")] == corpus

    broken = start_broken()
    try:
        done = example("--scheduler", address, "--out", str(tmp_path / "o"), corpus_dir)
        assert done.returncode == 2
        assert done.stderr.startswith("dask_extract: worker tcp://127.0.0.1:")
        assert ": cannot import xmlfilter: No module named 'xmlfilter'\n" in done.stderr
        assert len(done.stderr.splitlines()) == 1, done.stderr
        assert not list((tmp_path / "o").iterdir()), "work began before the check"
    finally:
        broken.send_signal(signal.SIGINT)
        broken.wait(timeout=20)


def test_a_local_run_with_a_progress_bar(tmp_path):
    (tmp_path / "in").mkdir()
    for n in range(30):
        (tmp_path / "in" / f"d{n}.xml").write_bytes(b"<a>%d</a>" % n)
    done = example("--workers", "2", "--progress", "--out", str(tmp_path / "o"),
                   str(tmp_path / "in"))
    assert done.returncode == 0, done.stderr
    assert "] 30/30 documents, 0 MB, 0 failed," in done.stderr
    assert (tmp_path / "o" / "d7.xml.txt").read_text() == "7\n"
    done = example("--workers", "1", "--out", str(tmp_path / "o2"), str(tmp_path / "in" / "x"))
    assert done.returncode == 1 and "x: No such file or directory" in done.stderr
