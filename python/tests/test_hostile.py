# SPDX-License-Identifier: MIT
"""The package against careless and hostile callers: bad arguments to every entry point, file
objects that fail, shrink, grow, block or never end, signals during an extraction, iter_text
left or failing at every piece, errors through process pools, and forks while threads
extract."""

import errno
import io
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import xmlfilter
from xmlfilter import _binding
from conftest import EXAMPLES, ROOT

LATIN1 = EXAMPLES / "libxml2-isolat3.xml"


class _Fspath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class _NonBlocking(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, b):
        return None


BAD_ARGUMENTS = [  # call, the exception, its message
    (lambda: xmlfilter.extract(42), TypeError, "not int"),
    (lambda: xmlfilter.extract(None), TypeError, "not NoneType"),
    (lambda: xmlfilter.extract([b"<a/>"]), TypeError, "not list"),
    (lambda: xmlfilter.extract("a\0b.xml"), ValueError, "embedded null byte"),
    (lambda: xmlfilter.extract(Path("a\0b.xml")), ValueError, "embedded null byte"),
    (lambda: xmlfilter.extract(_Fspath(b"a\0b.xml")), ValueError, "embedded null byte"),
    (lambda: xmlfilter.extract(io.StringIO("<a/>")), TypeError, "binary mode"),
    (lambda: xmlfilter.extract(_NonBlocking()), xmlfilter.InputError, "non-blocking"),
    (lambda: xmlfilter.extract(b"<a/>", xmp="all"), ValueError, "'none', 'object' or 'props'"),
    (lambda: xmlfilter.extract(b"<a/>", xmp=None), ValueError, "not None"),
    (lambda: xmlfilter.extract(b"<a/>", xmp=["none"]), ValueError, "not ['none']"),
    (lambda: xmlfilter.extract(b"<a/>", xmp="OBJECT"), ValueError, "not 'OBJECT'"),
    (lambda: xmlfilter.extract(b"<a/>", buffer_kb=-1), ValueError, "from 0 to 16384"),
    (lambda: xmlfilter.extract(b"<a/>", buffer_kb=16385), ValueError, "from 0 to 16384"),
    (lambda: xmlfilter.extract(b"<a/>", buffer_kb=2.0), TypeError, "not float"),
    (lambda: xmlfilter.extract(b"<a/>", buffer_kb=True), TypeError, "not bool"),
    (lambda: xmlfilter.extract(b"<a/>", buffer_kb="2"), TypeError, "not str"),
    (lambda: xmlfilter.extract(b"<a/>", "object"), TypeError, "positional argument"),
    (lambda: list(xmlfilter.iter_text(b"<a/>", max_pending=0)), ValueError, "at least 1"),
    (lambda: list(xmlfilter.iter_text(b"<a/>", max_pending=-1)), ValueError, "at least 1"),
    (lambda: list(xmlfilter.iter_text(b"<a/>", max_pending="3")), ValueError, "at least 1"),
    (lambda: list(xmlfilter.iter_text(b"<a/>", buffer_kb=-5)), ValueError, "from 0 to 16384"),
    (lambda: list(xmlfilter.iter_text(42)), TypeError, "not int"),
]


@pytest.mark.parametrize("call,error,message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_with_their_cause(call, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("(", r"\(")):
        call()
    assert xmlfilter.extract(b"<a>still</a>").text == "still\n"


def test_file_objects_that_cannot_be_read(tmp_path):
    target = tmp_path / "out.xml"
    with open(target, "wb") as f:
        with pytest.raises(io.UnsupportedOperation):
            xmlfilter.extract(f)
    with open(target, "wb", buffering=0) as f:
        with pytest.raises(io.UnsupportedOperation):
            xmlfilter.extract(f)
    f = open(LATIN1, "rb")
    f.close()
    with pytest.raises(ValueError, match="closed file"):
        xmlfilter.extract(f)


class Reader(io.RawIOBase):
    """A file object over data whose read hands out at most `most` bytes a call, fails with
    `error` at call `fail_at`, and after the data goes on with `forever` without end."""

    def __init__(self, data, most=1 << 30, fail_at=None, error=None, forever=None):
        self.data, self.most, self.fail_at, self.error, self.forever = (
            data, most, fail_at, error, forever)
        self.calls = 0

    def readable(self):
        return True

    def read(self, n=-1):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        if not self.data and self.forever:
            return self.forever[:n]
        n = min(self.most, len(self.data) if n < 0 else n)
        piece, self.data = self.data[:n], self.data[n:]
        return piece


def test_a_file_object_read_in_small_or_large_pieces_gives_the_same_text():
    data = LATIN1.read_bytes()
    want = xmlfilter.extract(data).text
    for most in (1, 7, 4096, 1 << 30):
        assert xmlfilter.extract(Reader(data, most=most)).text == want, most


def test_a_read_that_fails_at_any_call_fails_the_extraction(tmp_path):
    data = LATIN1.read_bytes()
    pieces = -(-len(data) // 97) + 1
    for call in range(1, pieces + 1):
        reader = Reader(data, most=97, fail_at=call, error=OSError(errno.EIO, "I/O error"))
        with pytest.raises(xmlfilter.InputError) as e:
            xmlfilter.extract(reader)
        assert e.value.errno == errno.EIO and e.value.cause == "I/O error"
        custom = Reader(data, most=97, fail_at=call, error=LookupError("mine"))
        with pytest.raises(LookupError, match="mine"):
            xmlfilter.extract(custom)


def test_input_without_end_stops_at_the_limit(monkeypatch):
    monkeypatch.setattr(_binding, "_SPOOL_LIMIT", 3 << 20)
    monkeypatch.setattr(_binding, "_IN_MEMORY", 1 << 20)  # past it, the rest goes to a file
    for source in (Reader(b"<a>", forever=b"ab\n" * 50000), "/dev/zero"):
        with pytest.raises(xmlfilter.TooLongError, match="text after 3145728 bytes not read"):
            xmlfilter.extract(source)
    with pytest.raises(xmlfilter.TooLongError) as e:
        xmlfilter.extract(Reader(b"<a>", forever=b"ab\n" * 50000))
    text = e.value.document.text
    assert text.startswith("ab\nab\n") and len(text) == (3 << 20) - 3
    # Exactly at the limit is not too long.
    exact = b"<a>" + b"x" * ((3 << 20) - 7) + b"</a>"
    assert len(xmlfilter.extract(Reader(exact, most=65536)).text) == (3 << 20) - 7 + 1


def test_a_file_that_grows_or_shrinks_while_it_is_read(tmp_path):
    data = b"<a>" + b"grow\n" * 200000 + b"</a>"
    path = tmp_path / "moving.xml"
    for change in ("grow", "shrink"):
        path.write_bytes(data)

        def move():
            with open(path, "r+b") as f:
                for n in range(50):
                    if change == "grow":
                        f.seek(0, os.SEEK_END)
                        f.write(b"more\n" * 1000)
                    else:
                        f.truncate(len(data) - n * 20000)
                    time.sleep(0.001)

        mover = threading.Thread(target=move)
        mover.start()
        try:
            for _ in range(20):
                try:
                    text = xmlfilter.extract(path).text
                except xmlfilter.XmlFilterError as e:
                    assert change == "shrink" and isinstance(e, xmlfilter.InputError), e
                else:
                    assert text.startswith("grow\n") and set(text) <= set("growmre\n")
        finally:
            mover.join()


# ---- Signals and interruptions. -------------------------------------------------------------

INTERRUPTED = """
import os, sys, xmlfilter
source, kind, xmp = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == "bytes":
    source = b"<a>" + b"x" * (300 << 20) + b"</a>"
elif kind == "file":
    source = open(source, "rb")
elif kind == "pipe":  # a writer that never writes
    r, w = os.pipe()
    source = os.fdopen(r, "rb")
print("ready", flush=True)
try:
    doc = xmlfilter.extract(source, xmp=xmp)
    print("not interrupted:", len(doc.text))
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def interrupted(source, kind, xmp="none"):
    """Runs INTERRUPTED in a Debian python3 of its own and sends it SIGINT once it is under
    way; its standard output and error."""
    p = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(source), kind, xmp], cwd=ROOT,
                         text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline() == "ready\n"
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    return p.communicate(timeout=60)


@pytest.fixture(scope="module")
def one_element(tmp_path_factory):
    """A document of one element holding 200 MB of text: no break until its end."""
    path = tmp_path_factory.mktemp("large") / "one-element.xml"
    with open(path, "wb") as f:
        f.write(b"<a>")
        for _ in range(200):
            f.write(b"x" * (1 << 20))
        f.write(b"</a>")
    return path


@pytest.mark.parametrize("kind,xmp", [("path", "none"), ("file", "none"), ("bytes", "none"),
                                      ("path", "object"), ("path", "props")])
def test_ctrl_c_during_an_extraction_raises_keyboard_interrupt(one_element, kind, xmp):
    out, err = interrupted(one_element, kind, xmp)
    assert out == "KeyboardInterrupt\n", (out, err)
    assert "Exception ignored" not in err, err


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo", "pipe"])
def test_ctrl_c_interrupts_input_that_never_ends_or_never_comes(kind, tmp_path):
    source = kind
    if kind == "fifo":
        source = tmp_path / "fifo.xml"
        os.mkfifo(source)  # no writer ever comes
    out, err = interrupted(source, "pipe" if kind == "pipe" else "path")
    assert out == "KeyboardInterrupt\n", (out, err)


class Alarm(Exception):
    pass


def _raise_alarm(_signum, _frame):
    raise Alarm


def test_a_signal_handler_raising_at_any_point_of_an_extraction_loses_nothing(capfd):
    """An interval timer's handler raises during extractions, at whatever point each one is:
    every call either gives the whole text or raises Alarm, and nothing is dropped."""
    data = b"<a>" + b"line of text\n" * 400000 + b"</a>"
    want = xmlfilter.extract(data).text

    previous = signal.signal(signal.SIGALRM, _raise_alarm)
    raised = whole = 0
    try:
        for n in range(60):
            signal.setitimer(signal.ITIMER_REAL, 0.0005 + n * 0.0007)
            try:
                doc = xmlfilter.extract(data)
            except Alarm:
                raised += 1
                continue
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            assert doc.text == want
            whole += 1
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert raised and "Exception ignored" not in capfd.readouterr().err
    assert xmlfilter.extract(data).text == want


# ---- iter_text. -----------------------------------------------------------------------------

def test_iter_text_joins_a_long_run_without_a_break():
    run = "\u00e9" * (3 << 20)  # several buffers of two-byte characters
    data = ("<a>one\n" + run + "\ntwo</a>").encode()
    assert list(xmlfilter.iter_text(data)) == ["one\n", run + "\n", "two\n"]


def _iter_text_threads():
    return [t for t in threading.enumerate() if t.name == "xmlfilter.iter_text"]


def test_iter_text_left_or_failing_at_every_piece_stops_its_thread():
    data = b"<a>" + b"a line\n" * 300000 + b"</a>"

    def wait_for_threads():
        deadline = time.monotonic() + 10
        while _iter_text_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not _iter_text_threads(), "an extraction goes on after its consumer left"

    for stop_at in (0, 1, 2, 1000, 100000):
        pieces = xmlfilter.iter_text(data, max_pending=2)
        with pytest.raises(Alarm):
            for n, _ in enumerate(pieces):
                if n == stop_at:
                    raise Alarm
        pieces.close()
        wait_for_threads()
    # Input without end is read whole before the module sees any of it; a signal that ends
    # the wait for the first piece ends that reading too.
    previous = signal.signal(signal.SIGALRM, _raise_alarm)
    try:
        pieces = xmlfilter.iter_text(Reader(b"<a>", forever=b"x\n" * 1000))
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Alarm):
            next(pieces)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    wait_for_threads()


# ---- Errors across processes. ---------------------------------------------------------------

ERRORS = [
    xmlfilter.InputError("a.xml", "No such file or directory", None, errno.ENOENT),
    xmlfilter.DeclarationError("b.xml", "no closing '>'"),
    xmlfilter.ModuleError(None, "cannot load libxmltext"),
    xmlfilter.TooLongError("c.xml", "text after 4 GiB not read",
                           xmlfilter.extract(b"<a>partial</a>")),
    xmlfilter.OutOfMemoryError("d.xml", "no memory"),
    xmlfilter.ModuleFaultError("e.xml", "reading makes no progress at offset 3"),
    xmlfilter.InternalError("f.xml", "libxmltext failed: bad"),
    xmlfilter.ArgumentError("<bytes>", "unknown XMP mode"),
    xmlfilter.XmlFilterError("g.xml", "something"),
]


@pytest.mark.parametrize("error", ERRORS, ids=lambda e: type(e).__name__)
def test_every_error_survives_pickling_with_its_fields(error):
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is type(error) and str(back) == str(error)
    assert (back.source, back.cause) == (error.source, error.cause)
    if isinstance(error, OSError):
        assert (back.errno, back.strerror, back.filename) == (error.errno, error.strerror,
                                                              error.filename)
    if error.document is not None:
        assert back.document.text == error.document.text
        assert back.document.charset == error.document.charset


def _text_length(path):
    return len(xmlfilter.extract(path).text)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_failing_document_does_not_break_a_process_pool(method, tmp_path):
    docs = [str(LATIN1), str(tmp_path / "missing.xml"), str(LATIN1)]
    context = multiprocessing.get_context(method)
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        futures = [pool.submit(_text_length, d) for d in docs]
        with pytest.raises(xmlfilter.InputError) as e:
            futures[1].result(timeout=60)
        assert e.value.errno == errno.ENOENT and e.value.source == docs[1]
        assert futures[0].result(timeout=60) == futures[2].result(timeout=60) > 0
        assert pool.submit(_text_length, docs[0]).result(timeout=60) > 0
    with context.Pool(2) as pool:
        with pytest.raises(xmlfilter.InputError, match="No such file"):
            pool.map_async(_text_length, docs).get(timeout=60)
        assert pool.apply_async(_text_length, (docs[0],)).get(timeout=60) > 0


# ---- Forks and threads. ---------------------------------------------------------------------

def test_children_forked_while_threads_extract_do_not_hang():
    data = LATIN1.read_bytes()
    want = xmlfilter.extract(data).text
    stop = threading.Event()

    def work():
        while not stop.is_set():
            assert xmlfilter.extract(data, buffer_kb=1).text == want

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    hung = failed = 0
    try:
        for _ in range(40):
            pid = os.fork()
            if pid == 0:
                try:
                    ok = xmlfilter.extract(data).text == want
                finally:
                    os._exit(0 if ok else 1)
            deadline = time.monotonic() + 10
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    failed += os.waitstatus_to_exitcode(status) != 0
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    hung += 1
                    break
                time.sleep(0.002)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert (hung, failed) == (0, 0)
