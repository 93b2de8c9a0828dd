# SPDX-License-Identifier: MIT
"""The Dask example on a LocalCluster of two worker processes: the same texts as a serial run
and as xmltext, as text files and as a JSON-lines table."""

import json
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")
import dask_extract  # noqa: E402 - after the skip
import xmlfilter  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_text_files_match_a_serial_run_and_xmltext(client, corpus, xmltext_texts, tmp_path):
    inputs = dask_extract.find_inputs(corpus)
    records = dask_extract.run(inputs, client, out_dir=tmp_path)
    assert [r["path"] for r in records] == corpus
    assert all("error" not in r for r in records)
    for doc in corpus:
        got = (tmp_path / (Path(doc).name + ".txt")).read_bytes()
        assert got == xmlfilter.extract(doc).text.encode("utf-8"), doc
        assert got == xmltext_texts[doc], doc


def test_jsonl_table_in_input_order(client, corpus, tmp_path):
    table = tmp_path / "texts.jsonl"
    dask_extract.run(dask_extract.find_inputs(corpus), client, jsonl=table, npartitions=5)
    rows = [json.loads(line) for line in table.read_text(encoding="utf-8").split("\n")[:-1]]
    assert [r["path"] for r in rows] == corpus
    for row in rows:
        doc = xmlfilter.extract(row["path"])
        assert row["text"] == doc.text
        assert row["length"] == len(doc.text)
        assert row["charset"] == {"label": doc.charset.label, "read_as": doc.charset.read_as}


def test_a_tree_keeps_same_named_files_apart_and_reports_failures(client, tmp_path):
    for sub, body in (("a", b"<a>one</a>"), ("b", b"<a>two</a>"), ("c", b"<?xml " + b" " * 1100)):
        (tmp_path / "in" / sub).mkdir(parents=True)
        (tmp_path / "in" / sub / "x.xml").write_bytes(body)
    inputs = dask_extract.find_inputs([tmp_path / "in"])
    records = dask_extract.run(inputs, client, out_dir=tmp_path / "out")
    assert (tmp_path / "out" / "a" / "x.xml.txt").read_text() == "one\n"
    assert (tmp_path / "out" / "b" / "x.xml.txt").read_text() == "two\n"
    assert [("error" in r) for r in records] == [False, False, True]
    with pytest.raises(SystemExit, match="would both be written to x.xml.txt"):
        dask_extract.run([(str(tmp_path / "in/a/x.xml"), "x.xml"),
                          (str(tmp_path / "in/b/x.xml"), "x.xml")], client, out_dir=tmp_path)
