# SPDX-License-Identifier: MIT
"""xmlfilter.extract and iter_text: the text xmltext gives, from every kind of source, with
the charset report, XMP, the errors xmltext names, and many threads on one module."""

import errno
import io
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import xmlfilter
from conftest import EXAMPLES, ROOT

LATIN1 = EXAMPLES / "libxml2-isolat3.xml"
BLUE_SQUARE = EXAMPLES / "xmptk-BlueSquare.xmp"


def large_document(size):
    """UTF-8 text of about size bytes in two-byte characters and line ends, so a buffer cut
    inside a character would show."""
    line = "\u00e9\u00e8 caf\u00e9\n".encode()
    return b"<a>" + line * (size // len(line)) + b"</a>"


def test_corpus_text_equals_xmltext_byte_for_byte(corpus, xmltext_texts):
    for doc in corpus:
        assert xmlfilter.extract(doc).text.encode("utf-8") == xmltext_texts[doc], doc


def _pipe_reader(data, buffering=0):
    """A raw file object over a pipe that a Python thread fills: extraction must release the
    GIL while it reads, or the writer never runs past the pipe's buffer."""
    r, w = os.pipe()

    def write():
        with os.fdopen(w, "wb") as f:
            f.write(data)

    threading.Thread(target=write, daemon=True).start()
    return os.fdopen(r, "rb", buffering=buffering)


def _partly_read(path):
    f = open(path, "rb")
    f.read(7)
    f.seek(0)
    f.read(0)
    return f


SOURCES = {
    "str path": lambda p: str(p),
    "Path": lambda p: Path(p),
    "bytes": lambda p: Path(p).read_bytes(),
    "bytearray": lambda p: bytearray(Path(p).read_bytes()),
    "memoryview": lambda p: memoryview(Path(p).read_bytes()),
    "writable memoryview": lambda p: memoryview(bytearray(Path(p).read_bytes())),
    "open file": lambda p: open(p, "rb"),
    "file moved back to its start": _partly_read,
    "BytesIO": lambda p: io.BytesIO(Path(p).read_bytes()),
    "raw pipe": lambda p: _pipe_reader(Path(p).read_bytes()),
    "buffered pipe": lambda p: _pipe_reader(Path(p).read_bytes(), buffering=-1),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_kind_of_source_gives_the_same_text(kind, tmp_path):
    big = tmp_path / "big.xml"
    big.write_bytes(large_document(300 * 1024))
    for path in (LATIN1, big):
        want = xmlfilter.extract(path).text
        source = SOURCES[kind](path)
        result = [None]
        worker = threading.Thread(target=lambda: result.__setitem__(0, xmlfilter.extract(source)))
        worker.start()
        worker.join(60)
        assert not worker.is_alive(), "extraction holds the GIL"
        assert result[0].text == want
        if hasattr(source, "close"):
            source.close()


def test_a_file_read_past_its_start_gives_the_rest():
    with open(LATIN1, "rb") as f:
        head = f.read(40)
        rest = f.read()
        f.seek(40)
        assert xmlfilter.extract(f).text == xmlfilter.extract(rest).text
    assert head


def test_iter_text_yields_a_break_at_a_time():
    data = large_document(300 * 1024) + b"tail"
    pieces = list(xmlfilter.iter_text(data))
    assert "".join(pieces) == xmlfilter.extract(data).text
    assert all(p.endswith("\n") and p.count("\n") == 1 for p in pieces[:-1])
    assert pieces[-1] == "tail"


def test_iter_text_stops_when_left_early_and_raises_like_extract(tmp_path):
    data = large_document(4 * 1024 * 1024)
    for n, piece in enumerate(xmlfilter.iter_text(data)):
        if n == 3:
            break
    with pytest.raises(xmlfilter.InputError):
        list(xmlfilter.iter_text(tmp_path / "missing.xml"))


CHARSETS = [
    (b"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9</a>", "ISO-8859-1", "iso-8859-1",
     "ISO-8859-1", 'label "ISO-8859-1": row iso-8859-1 of XmlInit', "\u00e9\n"),
    (b"<a>x</a>", "", "unicode", "UTF-8", "no encoding label: UTF-8", "x\n"),
    ("\ufeff<?xml version='1.0' encoding='UTF-16'?><a>\u00e9</a>".encode("utf-16-le"), "UTF-16",
     "unicode", "UTF-16LE", "byte-order mark: UTF-16LE", "\u00e9\n"),
    (b"<?xml version='1.0' encoding='koi8-r'?><a>\xc1</a>", "koi8-r", "unicode", "koi8-r",
     'label "koi8-r": koi8-r, read through its table into Unicode', "\u0430\n"),
]


@pytest.mark.parametrize("data,label,name,read_as,reading,text", CHARSETS)
def test_charset_names_the_label_and_how_it_was_read(data, label, name, read_as, reading,
                                                     text):
    doc = xmlfilter.extract(data)
    assert doc.charset[:3] == (label, name, read_as)
    assert doc.charset.reading == reading
    assert doc.text == text


def test_xmp_packets_and_properties():
    raw = BLUE_SQUARE.read_bytes()
    packets = xmlfilter.extract(BLUE_SQUARE, xmp="object").packets
    assert len(packets) == 1
    assert packets[0].data == raw[packets[0].offset:packets[0].offset + len(packets[0].data)]
    assert packets[0].data.startswith(b"<?xpacket begin=")
    props = xmlfilter.extract(BLUE_SQUARE, xmp="props").properties
    assert props[:2] == [("dc:format", "application/vnd.adobe.photoshop"),
                         ("dc:title", "Blue Square Test File - .psd")]
    assert xmlfilter.extract(BLUE_SQUARE).packets == []


def test_errors_carry_the_causes_xmltext_names(tmp_path):
    missing = tmp_path / "missing.xml"
    with pytest.raises(xmlfilter.InputError) as e:
        xmlfilter.extract(missing)
    assert isinstance(e.value, OSError) and e.value.errno == errno.ENOENT
    assert str(e.value) == f"{missing}: No such file or directory"
    with pytest.raises(xmlfilter.InputError, match="is a directory"):
        xmlfilter.extract(tmp_path)
    with pytest.raises(xmlfilter.DeclarationError, match="no closing '>' within its first 1024"):
        xmlfilter.extract(b"<?xml version='1.0'" + b" " * 1100 + b"?>")
    with pytest.raises(ValueError):
        xmlfilter.extract(LATIN1, xmp="all")
    with pytest.raises(TypeError):
        xmlfilter.extract(42)


@pytest.mark.parametrize("variable,value,cause", [
    ("XMLFILTER_MODULE", "/nonexistent/libxmlfilter.so",
     "/nonexistent/libxmlfilter.so: cannot be loaded"),
    ("XMLFILTER_LIBXMLTEXT", "/nonexistent/libxmltext.so", "cannot load libxmltext"),
])
def test_a_module_that_cannot_be_loaded_raises_module_error(variable, value, cause):
    script = ("import xmlfilter\n"
              "try:\n"
              "    xmlfilter.extract(b'<a/>')\n"
              "except xmlfilter.ModuleError as e:\n"
              "    print(e)\n")
    env = dict(os.environ, **{variable: value})
    out = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    assert out.startswith(cause), out


def test_one_module_serves_a_thread_pool(corpus):
    serial = {doc: xmlfilter.extract(doc).text for doc in corpus}
    jobs = [(doc, kb) for doc in corpus for kb in (None, 1, 64)]
    with ThreadPoolExecutor(8) as pool:
        texts = list(pool.map(lambda job: xmlfilter.extract(job[0], buffer_kb=job[1]).text, jobs))
    for (doc, kb), text in zip(jobs, texts):
        assert text == serial[doc], (doc, kb)


def test_the_checkout_build_is_found_without_set_up():
    env = {k: v for k, v in os.environ.items() if not k.startswith("XMLFILTER_")}
    out = subprocess.run([sys.executable, "-c",
                          "import xmlfilter; print(xmlfilter.library_path()); "
                          f"print(xmlfilter.extract({str(LATIN1)!r}).text)"],
                         env=env, cwd=ROOT, check=True, capture_output=True, text=True).stdout
    assert out.startswith(str(ROOT / "build")), out
    assert "Éditions Gallimard" in out
