# SPDX-License-Identifier: MIT
"""Where the tests find the corpus, xmltext and the example: set by the build's test (ctest),
else the checkout's own layout."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "examples"))
# Python processes that the tests start import the package from the checkout too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (str(ROOT / "python"), os.environ.get("PYTHONPATH")) if p)

CORPUS = Path(os.environ.get("XMLFILTER_CORPUS_DIR", ROOT.parent / "shared" / "corpus"))
XMLTEXT = Path(os.environ.get("XMLTEXT", ROOT / "build" / "gcc" / "tools" / "xmltext"))
EXAMPLES = ROOT / "examples"


def corpus_documents():
    """The corpus documents, as the C++ tests pick them."""
    if not (CORPUS / "MANIFEST.tsv").is_file():
        return []
    return sorted(str(p) for p in CORPUS.iterdir()
                  if p.is_file() and p.name not in ("MANIFEST.tsv", "README.md")
                  and p.suffix not in (".py", ".sh"))


@pytest.fixture(scope="session")
def corpus():
    docs = corpus_documents()
    if not docs:
        pytest.skip(f"no corpus at {CORPUS}")
    return docs


@pytest.fixture(scope="session")
def xmltext_texts(corpus, tmp_path_factory):
    """xmltext's text of every corpus document, as bytes, by path."""
    out = tmp_path_factory.mktemp("xmltext")
    # Relative names, so that -o, which mirrors the paths it is given, writes NAME.txt.
    subprocess.run([str(XMLTEXT), "-o", str(out), *(Path(d).name for d in corpus)], check=True,
                   cwd=CORPUS)
    return {doc: (out / (Path(doc).name + ".txt")).read_bytes() for doc in corpus}
