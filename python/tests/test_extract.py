# SPDX-License-Identifier: MIT
"""xmlfilter.extract and iter_text: the text xmltext gives, from every kind of source, with
the charset report, XMP, the errors xmltext names, and many threads on one module."""

import array
import bz2
import errno
import gzip
import io
import lzma
import mmap
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy
import pytest

import xmlfilter
from xmlfilter import _binding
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


def _fifo(path):
    """A FIFO beside the document that a Python thread fills."""
    fifo = Path(path).parent / (Path(path).name + ".fifo")
    os.mkfifo(fifo)
    data = Path(path).read_bytes()

    def write():
        with open(fifo, "wb") as f:
            f.write(data)
        os.unlink(fifo)

    threading.Thread(target=write, daemon=True).start()
    return fifo


def _mapped(path):
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


class _Fspath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def _matrix(path, order):
    """The document's bytes as the rows of a numpy matrix in the given memory order."""
    data = Path(path).read_bytes()
    rows = next(n for n in range(7, 1, -1) if len(data) % n == 0)
    return numpy.array(numpy.frombuffer(data, numpy.uint8).reshape(rows, -1), order=order)


def _every_other_byte(path):
    """A strided view: the document's bytes at even positions of a buffer twice its size."""
    data = numpy.frombuffer(Path(path).read_bytes(), numpy.uint8)
    twice = numpy.zeros(2 * len(data), numpy.uint8)
    twice[::2] = data
    return twice[::2]


SOURCES = {
    "str path": lambda p: str(p),
    "Path": lambda p: Path(p),
    "bytes path": lambda p: _Fspath(os.fsencode(p)),
    "FIFO path": _fifo,
    "bytes": lambda p: Path(p).read_bytes(),
    "bytearray": lambda p: bytearray(Path(p).read_bytes()),
    "memoryview": lambda p: memoryview(Path(p).read_bytes()),
    "memoryview of a slice": lambda p: memoryview(b"junk" + Path(p).read_bytes())[4:],
    "writable memoryview": lambda p: memoryview(bytearray(Path(p).read_bytes())),
    "array": lambda p: array.array("B", Path(p).read_bytes()),
    "read-only mmap": _mapped,
    "numpy, C order": lambda p: _matrix(p, "C"),
    "numpy, Fortran order": lambda p: _matrix(p, "F"),
    "numpy, strided": _every_other_byte,
    "open file": lambda p: open(p, "rb"),
    "raw open file": lambda p: open(p, "rb", buffering=0),
    "file moved back to its start": _partly_read,
    "BytesIO": lambda p: io.BytesIO(Path(p).read_bytes()),
    "raw pipe": lambda p: _pipe_reader(Path(p).read_bytes()),
    "buffered pipe": lambda p: _pipe_reader(Path(p).read_bytes(), buffering=-1),
    "gzip": lambda p: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(Path(p).read_bytes()))),
    "bz2": lambda p: bz2.BZ2File(io.BytesIO(bz2.compress(Path(p).read_bytes()))),
    "lzma": lambda p: lzma.LZMAFile(io.BytesIO(lzma.compress(Path(p).read_bytes()))),
}


def _compressed_file(tmp_path, module):
    """A compressed copy of LATIN1 on disk, opened: its descriptor reads the compressed
    bytes."""
    path = tmp_path / ("doc." + module.__name__)
    path.write_bytes(module.compress(LATIN1.read_bytes()))
    return module.open(path, "rb")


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
        if isinstance(source, memoryview):
            source.release()


@pytest.mark.parametrize("module", [gzip, bz2, lzma])
def test_a_compressed_file_object_is_read_through_its_read_method(module, tmp_path):
    with _compressed_file(tmp_path, module) as f:
        assert xmlfilter.extract(f).text == xmlfilter.extract(LATIN1).text


def test_a_descriptor_serves_only_a_plain_file_object():
    class Upper(io.FileIO):
        def read(self, size=-1):
            return super().read(size).upper()

    with Upper(LATIN1) as f:
        assert xmlfilter.extract(f).text == xmlfilter.extract(LATIN1.read_bytes().upper()).text


def test_input_longer_than_memory_holds_goes_through_a_file(monkeypatch, tmp_path):
    big = tmp_path / "big.xml"
    big.write_bytes(large_document(3 << 20))
    want = xmlfilter.extract(big).text
    monkeypatch.setattr(_binding, "_IN_MEMORY", 1 << 20)
    monkeypatch.setattr(_binding, "_SPOOL_PIECE", 100000)
    with open(big, "rb") as f:
        f.read(1)
        f.seek(0)
        assert xmlfilter.extract(io.BufferedReader(io.BytesIO(f.read()))).text == want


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
    with pytest.raises(xmlfilter.DeclarationError, match="no closing '>' within the 1021"):
        xmlfilter.extract(b"<?xml version='1.0'" + b" " * 1100 + b"?>")
    with pytest.raises(ValueError):
        xmlfilter.extract(LATIN1, xmp="all")
    with pytest.raises(TypeError):
        xmlfilter.extract(42)


def _build_file(name):
    return str(Path(xmlfilter.library_path()).parent / name)


@pytest.mark.parametrize("variable,value,cause", [
    ("XMLFILTER_MODULE", lambda: "/nonexistent/libxmlfilter.so",
     "/nonexistent/libxmlfilter.so: cannot be loaded"),
    ("XMLFILTER_MODULE", lambda: _build_file("libxmltext.so"), "is not a filter module"),
    ("XMLFILTER_LIBXMLTEXT", lambda: "/nonexistent/libxmltext.so", "cannot load libxmltext"),
    ("XMLFILTER_LIBXMLTEXT", lambda: _build_file("libxmlhost.so"),
     "libxmlhost.so: is not libxmltext 9.2 or later: it has no XmlTextLoad"),
    ("XMLFILTER_LIBXMLTEXT", lambda: _build_file("libxmlfilter.so"), "cannot load libxmltext"),
])
def test_a_library_that_cannot_be_used_raises_module_error_and_leaves_the_package_usable(
        variable, value, cause):
    """Each call tries again, so once the environment names the right file, all is well."""
    script = ("import os, sys, xmlfilter\n"
              "for _ in range(2):\n"
              "    try:\n"
              "        xmlfilter.extract(b'<a/>')\n"
              "    except xmlfilter.ModuleError as e:\n"
              "        print(e)\n"
              "os.environ[sys.argv[1]] = sys.argv[2]\n"
              "print(xmlfilter.extract(b'<a>fine</a>').text, end='')\n")
    good = {"XMLFILTER_MODULE": xmlfilter.module_path(),
            "XMLFILTER_LIBXMLTEXT": xmlfilter.library_path()}[variable]
    env = dict(os.environ, **{variable: value()})
    out = subprocess.run([sys.executable, "-c", script, variable, good], env=env, cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout.split("\n")
    assert cause in out[0] and out[1] == out[0], out
    assert out[2:] == ["fine", ""]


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
