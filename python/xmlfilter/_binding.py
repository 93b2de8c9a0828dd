# SPDX-License-Identifier: MIT
"""ctypes declarations of libxmltext's C API and the Python API over them."""

from __future__ import annotations

import ctypes
import errno
import io
import os
import queue
import stat
import struct
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Iterator, List, NamedTuple, Optional, Tuple

# ---- Errors. ---------------------------------------------------------------------------------


class XmlFilterError(Exception):
    """A document could not be read, or the module could not be used.

    ``cause`` is the one-line cause xmltext prints; ``document`` is the Document as far as it
    was read (its text may be partial), or None when nothing was read.
    """

    def __init__(self, source: Optional[str], cause: str, document: Optional[Document] = None):
        super().__init__(f"{source}: {cause}" if source is not None else cause)
        self.source = source
        self.cause = cause
        self.document = document

    # Rebuilt from its fields, so that it crosses a process pool or a Dask cluster whole.
    def __reduce__(self):
        return type(self), (self.source, self.cause, self.document)


class InputError(XmlFilterError, OSError):
    """The input cannot be opened or read; ``errno`` is the system's error number."""

    def __init__(self, source: Optional[str], cause: str, document: Optional[Document] = None,
                 err: int = 0):
        XmlFilterError.__init__(self, source, cause, document)
        self.errno = err or None
        self.strerror = cause
        self.filename = source

    def __str__(self):
        return XmlFilterError.__str__(self)

    def __reduce__(self):
        return type(self), (self.source, self.cause, self.document, self.errno or 0)


class DeclarationError(XmlFilterError):
    """The XML declaration has no closing '>' within the 1021 characters after <?xml."""


class ModuleError(XmlFilterError):
    """libxmltext or the module cannot be loaded, or the module is not a filter module."""


class TooLongError(XmlFilterError):
    """The document is longer than the module can address (4 GiB); ``document`` has the text
    up to that point."""


class OutOfMemoryError(XmlFilterError, MemoryError):
    """The module or libxmltext ran out of memory."""


class ModuleFaultError(XmlFilterError):
    """The module broke its contract (reading made no progress)."""


class InternalError(XmlFilterError):
    """libxmltext failed in itself; the cause says how."""


class ArgumentError(XmlFilterError, ValueError):
    """An argument libxmltext refuses."""


# Codes of xmlfilter/xmltext.h. _STOPPED never reaches a caller: only this package stops an
# extraction, and says why itself.
(_OK, _ARGUMENT, _MODULE, _INPUT, _DECLARATION, _MEMORY, _TOO_LONG, _STOPPED, _FAULT,
 _INTERNAL) = range(10)
_ERRORS = {
    _ARGUMENT: ArgumentError,
    _MODULE: ModuleError,
    _INPUT: InputError,
    _DECLARATION: DeclarationError,
    _MEMORY: OutOfMemoryError,
    _TOO_LONG: TooLongError,
    _FAULT: ModuleFaultError,
    _INTERNAL: InternalError,
}

# ---- The C API's records. --------------------------------------------------------------------


class _Record(ctypes.Structure):
    """A record the caller allocates: StructSize, its first field, is set to its size."""

    def __init__(self, *fields):
        super().__init__(ctypes.sizeof(type(self)), *fields)


class _Result(_Record):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("Code", ctypes.c_int32),
        ("Errno", ctypes.c_int32),
        ("CharSet", ctypes.c_uint32),
        ("ReadAs", ctypes.c_uint32),
        ("CharSetName", ctypes.c_char * 24),
        ("Label", ctypes.c_char * 56),
        ("ReadAsName", ctypes.c_char * 24),
        ("Reading", ctypes.c_char * 128),
        ("Size", ctypes.c_uint64),
        ("TextBytes", ctypes.c_uint64),
        ("Packets", ctypes.c_uint32),
        ("ModuleError", ctypes.c_uint32),
        ("Message", ctypes.c_char * 512),
    ]


class _Options(_Record):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("Xmp", ctypes.c_uint32),
        ("BufferKb", ctypes.c_uint32),
        ("ResumeEvery", ctypes.c_uint32),
        ("Flags", ctypes.c_uint32),
    ]


_TextFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
_PacketFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint64,
                             ctypes.c_void_p, ctypes.c_uint32)
_PropertyFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
_NoteFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p)
_PollFn = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p)


class _Sink(_Record):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("User", ctypes.c_void_p),
        ("Text", _TextFn),
        ("Packet", _PacketFn),
        ("Property", _PropertyFn),
        ("Note", _NoteFn),
    ]


class _PacketHeader(ctypes.Structure):
    _fields_ = [
        ("Id", ctypes.c_uint32),
        ("Size", ctypes.c_uint32),
        ("Offset", ctypes.c_uint64),
    ]


# The three XmlTextBytes records of XmlTextCollector are spelled out field by field
# (Text.Data as TextData, ...): a nested ctypes record costs an object at every access.
_BYTES_FIELDS = (("Data", ctypes.c_void_p), ("Length", ctypes.c_uint64),
                 ("Capacity", ctypes.c_uint64))


class _Collector(_Record):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("OutOfMemory", ctypes.c_uint32),
        ("Poll", _PollFn),
        ("PollUser", ctypes.c_void_p),
    ] + [(part + name, kind) for part in ("Text", "Packets", "Properties")
         for name, kind in _BYTES_FIELDS] + [
        ("Form", ctypes.c_uint32),
        ("Width", ctypes.c_uint32),
        ("MaxCodePoint", ctypes.c_uint32),
    ]


_PACKET_HEADER = struct.Struct("=IIQ")
_XMP_MODES = {"none": 0, "object": 1, "props": 2}
_COLLECT_CODE_POINTS = 1
# MaxBufferKb of host/host.h: the largest read buffer the module takes, in KiB.
_MAX_BUFFER_KB = 16384

# ---- Finding and loading the library. --------------------------------------------------------

_SONAME = "libxmltext.so.9"
_ABI = "9.2"  # the first with every entry point below and a collector of code points
# The builds a checkout may hold, in the order they are tried: the README's build first. The
# sanitizer builds are left out: their libraries load only into a sanitized process.
_CHECKOUT_BUILDS = ("gcc", "release", "clang")
# What this package calls; a library without one of them is not (this) libxmltext.
_ENTRY_POINTS = ("XmlTextLoad", "XmlTextModulePath", "XmlTextVersion", "XmlTextExtractPath",
                 "XmlTextExtractFd", "XmlTextExtractMemory", "XmlTextCollect",
                 "XmlTextFreeCollected")


def _candidates():
    """Where libxmltext may be, in the order it is looked for.

    1. $XMLFILTER_LIBXMLTEXT, when set: that file and nothing else.
    2. Run from a checkout (this package is python/xmlfilter in it): the checkout's own build,
       build/gcc, build/release, build/clang, so a fresh build is used without any set-up.
    3. Installed: beside this package's install (PREFIX/lib/python3/dist-packages/xmlfilter
       goes with PREFIX/lib/libxmltext.so.9, or with the one in the multiarch directory
       PREFIX/lib/x86_64-linux-gnu), then the dynamic linker's search path, then
       /usr/local/lib and /usr/lib.
    """
    env = os.environ.get("XMLFILTER_LIBXMLTEXT")
    if env:
        yield env
        return
    here = Path(__file__).resolve().parent
    root = here.parent.parent
    if (root / "include" / "xmlfilter" / "xmltext.h").is_file():
        for build in _CHECKOUT_BUILDS:
            yield str(root / "build" / build / "libxmltext.so")
    if len(here.parents) > 2:
        yield str(here.parents[2] / _SONAME)
        yield str(here.parents[2] / "x86_64-linux-gnu" / _SONAME)
    yield _SONAME
    for d in ("/usr/local/lib", "/usr/local/lib/x86_64-linux-gnu", "/usr/lib",
              "/usr/lib/x86_64-linux-gnu"):
        yield d + "/" + _SONAME


def _declare(lib):
    p = ctypes.POINTER
    lib.XmlTextLoad.argtypes = [ctypes.c_char_p, p(ctypes.c_void_p), p(_Result)]
    lib.XmlTextLoad.restype = ctypes.c_int32
    lib.XmlTextModulePath.argtypes = [ctypes.c_void_p]
    lib.XmlTextModulePath.restype = ctypes.c_char_p
    lib.XmlTextVersion.argtypes = []
    lib.XmlTextVersion.restype = ctypes.c_char_p
    for name, source in (("XmlTextExtractPath", [ctypes.c_char_p]),
                         ("XmlTextExtractFd", [ctypes.c_int32]),
                         ("XmlTextExtractMemory", [ctypes.c_void_p, ctypes.c_uint64])):
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.c_void_p] + source + [p(_Options), p(_Sink), p(_Result)]
        fn.restype = ctypes.c_int32
    lib.XmlTextCollect.argtypes = [p(_Sink), p(_Collector)]
    lib.XmlTextCollect.restype = ctypes.c_int32
    lib.XmlTextFreeCollected.argtypes = [p(_Collector)]
    lib.XmlTextFreeCollected.restype = None


class _Library:
    """libxmltext twice over: ``calls`` releases the GIL around each call (the extractions),
    ``quick`` keeps it (calls that return at once, where handing the GIL to another thread and
    waiting to get it back would cost more than the call). ``extract_path`` is
    XmlTextExtractPath without argument types, for extract's common case, which passes only
    ready pointers (byref) and bytes: converting each argument by its declared type costs as
    much as the rest of the call."""

    def __init__(self, path):
        self.calls = ctypes.CDLL(path)
        missing = [n for n in _ENTRY_POINTS if not hasattr(self.calls, n)]
        if missing:
            raise ModuleError(None, f"{path}: is not libxmltext {_ABI} or later: it has no "
                              f"{missing[0]}")
        self.quick = ctypes.PyDLL(path)
        _declare(self.calls)
        _declare(self.quick)
        # A library before 9.2 takes the collector but ignores its Form, and would hand out
        # UTF-8 where code points are read: XmlTextCollect sets Width only from 9.2 on.
        probe = _Collector()
        probe.Form, probe.Width = _COLLECT_CODE_POINTS, 0
        if self.quick.XmlTextCollect(ctypes.byref(_Sink()), ctypes.byref(probe)) != _OK or (
                probe.Width != 1):
            raise ModuleError(None, f"{path}: is not libxmltext {_ABI} or later: its "
                              "collector keeps no code points")
        self.extract_path = ctypes.CDLL(path).XmlTextExtractPath
        self.extract_path.restype = ctypes.c_int32
        self.path = path


_lock = threading.Lock()
_lib = None
_module = None


def _load():
    """The library and the module, loaded once for the process. A failure leaves nothing
    half-loaded: the next call tries again, with the environment as it is then."""
    global _lib, _module
    if _module is not None:
        return _lib, _module
    with _lock:
        if _module is not None:
            return _lib, _module
        lib = _lib
        if lib is None:
            tried = []
            for candidate in _candidates():
                if "/" in candidate and not os.path.exists(candidate):
                    continue
                try:
                    lib = _Library(candidate)
                    break
                except OSError as e:
                    tried.append(str(e))
            if lib is None:
                raise ModuleError(None, "cannot load libxmltext; build the checkout (see its "
                                  "README) or install it: " + "; ".join(tried or ["not found"]))
        module = ctypes.c_void_p()
        result = _Result()
        wanted = os.environ.get("XMLFILTER_MODULE")
        if lib.calls.XmlTextLoad(os.fsencode(wanted) if wanted else None, ctypes.byref(module),
                                 ctypes.byref(result)) != _OK:
            _lib = lib
            raise ModuleError(None, result.Message.decode("utf-8", "replace"))
        _lib = lib
        _module = module
        return _lib, _module


def library_path() -> str:
    """The libxmltext that was loaded."""
    return _load()[0].path


def module_path() -> str:
    """The module (libxmlfilter.so) that was loaded."""
    lib, module = _load()
    return os.fsdecode(lib.quick.XmlTextModulePath(module))


# ---- Results. -------------------------------------------------------------------------------

class Charset(NamedTuple):
    """How the document was read.

    ``label``: the encoding label of the XML declaration as written ("" for none);
    ``name``: the module's name of the character set it announced ("unicode", "shift_jis", ...);
    ``read_as``: what the bytes were read as ("UTF-8", "UTF-16LE", "ISO-8859-1", "koi8-r", ...);
    ``id``: the character-set id the module announced;
    ``reading``: how the module came to read it so, as xmltext --info says it
    ('label "latin1": row iso-8859-1 of XmlInit', "byte-order mark: UTF-16LE", ...).
    """

    label: str
    name: str
    read_as: str
    id: int
    reading: str

    def __str__(self):
        label = f"{self.label!r}, " if self.label else ""
        return f"{label}read as {self.read_as}"


class Packet(NamedTuple):
    """An XMP packet handed on as a byte range: its id, offset and bytes."""

    id: int
    offset: int
    data: bytes


class Document:
    """What extract gives: ``text`` (str), ``charset`` (Charset), ``packets`` (with
    xmp="object": a list of Packet), ``properties`` (with xmp="props": a list of (name, value)
    pairs, in document order; a name may come once per packet) and ``size`` (bytes of
    input)."""

    __slots__ = ("text", "charset", "packets", "properties", "size")

    def __init__(self, text: str, charset: Charset, packets: List[Packet],
                 properties: List[Tuple[str, str]], size: int):
        self.text = text
        self.charset = charset
        self.packets = packets
        self.properties = properties
        self.size = size

    def __repr__(self):
        return (f"<Document {len(self.text)} characters, {self.charset}, "
                f"{len(self.packets)} packets, {len(self.properties)} properties>")


# A batch of documents comes in few character sets: each Charset is made once, keyed by the
# bytes of the result that it is made of (CharSet to the end of Reading).
_CHARSET_START = _Result.CharSet.offset
_CHARSET_SIZE = _Result.Reading.offset + _Result.Reading.size - _CHARSET_START
_charsets = {}


def _charset(result, key):
    """key: those bytes of result as a ctypes array (its .raw copies them at once)."""
    key = key.raw
    charset = _charsets.get(key)
    if charset is None:
        charset = Charset(result.Label.decode("ascii", "replace"),
                          result.CharSetName.decode("ascii", "replace"),
                          result.ReadAsName.decode("ascii", "replace"), result.CharSet,
                          result.Reading.decode("utf-8", "replace"))
        if len(_charsets) < 256:
            _charsets[key] = charset
    return charset


def _raise_for(result, name, document):
    if result.Code == _OK:
        return
    cause = result.Message.decode("utf-8", "replace")
    cls = _ERRORS.get(result.Code, InternalError)
    if cls is InputError:
        raise InputError(name, cause, document, result.Errno)
    raise cls(name, cause, document)


# ---- Sources. -------------------------------------------------------------------------------

# Input that cannot be handed to the C side whole is read here, a piece at a time, so that a
# signal or a consumer that leaves interrupts it: up to _IN_MEMORY bytes are kept in memory,
# longer input goes on to an unlinked temporary file. The module reads no byte at or past
# offset 2**32 - 1, so input is read no further than _SPOOL_LIMIT.
_SPOOL_PIECE = 1 << 20
_IN_MEMORY = 16 << 20
_SPOOL_LIMIT = 1 << 32


class _Py_buffer(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in ("buf", "obj")] + [
        ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int)] + [(name, ctypes.c_void_p) for name in (
            "format", "shape", "strides", "suboffsets", "internal")]


# PyBUF_SIMPLE asks for the bytes in place, in C order: what the C side can read. The export
# also keeps a bytearray from being resized while the C side reads it.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_Py_buffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_Py_buffer)]
_release_buffer.restype = None
# The str of code points that the C side kept in the width of a str's kind (PyUnicode_KIND):
# one copy, no decoding under the GIL.
_str_of_kind = ctypes.pythonapi.PyUnicode_FromKindAndData
_str_of_kind.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_ssize_t]
_str_of_kind.restype = ctypes.py_object


class _Cancelled(Exception):
    """The consumer of iter_text left while its input was being read."""


def _spool(read, name, cancelled):
    """Reads all of a source through read(n). Returns (bytes, None, cut) or (None, temporary
    file, cut); cut: the input goes on past _SPOOL_LIMIT."""
    pieces, spill, total, limit = [], None, 0, _SPOOL_LIMIT
    try:
        while True:
            if cancelled is not None and cancelled():
                raise _Cancelled
            piece = read(min(_SPOOL_PIECE, limit - total) or 1)
            if piece is None:
                raise InputError(name, "the file object is non-blocking and has nothing to "
                                 "read yet", None, errno.EAGAIN)
            if isinstance(piece, str):
                raise TypeError("a file object for extract must be opened in binary mode")
            if not piece:
                return (b"".join(pieces), None, False) if spill is None else (None, spill, False)
            if total + len(piece) > limit:
                piece = memoryview(piece)[:limit - total]
            total += len(piece)
            if spill is None and total > _IN_MEMORY:
                spill = tempfile.TemporaryFile()
                spill.write(b"".join(pieces))
                pieces = None
            if spill is None:
                pieces.append(piece)
            else:
                spill.write(piece)
            if total == limit:
                if not read(1):
                    continue  # exactly at the limit: the next read ends it
                return (b"".join(pieces), None, True) if spill is None else (None, spill, True)
    except BaseException:
        if spill is not None:
            spill.close()
        raise


def _cut_cause():
    return f"text after {_SPOOL_LIMIT} bytes not read: the input goes on past them"


def _plain_descriptor(f):
    """f's descriptor when the C side can read f whole from it: a plain file object over a
    regular file, at its start. None when the bytes must come through f.read(): any other
    object (gzip, bz2, lzma, a wrapper) may hand out something else than its descriptor's
    bytes."""
    raw = f.raw if type(f) in (io.BufferedReader, io.BufferedRandom) else f
    if type(raw) is not io.FileIO or not raw.readable():
        return None
    fd = f.fileno()
    if not stat.S_ISREG(os.fstat(fd).st_mode) or f.tell() != 0:
        return None
    return fd


def _input_error(name, e):
    return InputError(name, e.strerror or str(e), None, e.errno or 0)


def _feed(source, args, interruptible, cancelled=None):
    """Runs one extraction of source; args: pointers to the options, the sink and the result.
    Returns a name for messages and whether the input went on past _SPOOL_LIMIT. interruptible: a path that is not a regular file is read
    here, where a signal or cancelled() stops it, not by the C side (whose copy nothing stops;
    but only the main thread sees signals)."""
    lib, module = _load()
    calls = lib.calls
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        raw = os.fsencode(path)
        name = os.fsdecode(path)
        if b"\0" in raw:
            raise ValueError("embedded null byte")
        kind = stat.S_IFREG
        if interruptible:
            try:
                kind = os.stat(raw).st_mode
            except OSError:
                pass  # the C side tells why
        if stat.S_ISREG(kind) or stat.S_ISDIR(kind):
            calls.XmlTextExtractPath(module, raw, *args)
            return name, False
        try:
            f = open(raw, "rb", buffering=0)  # a FIFO waits here for a writer
        except OSError as e:
            raise _input_error(name, e) from None
        with f:
            return name, _feed_read(f.read, name, args, calls, module, cancelled)
    if isinstance(source, bytes):
        calls.XmlTextExtractMemory(module, source, len(source), *args)
        return "<bytes>", False
    try:
        view = memoryview(source)
    except TypeError:
        view = None
    if view is not None:
        with view:
            buffer = _Py_buffer()
            try:
                _get_buffer(view, ctypes.byref(buffer), 0)
            except BufferError:  # not in C order (a Fortran-ordered array): copied in C order
                data = view.tobytes()
                calls.XmlTextExtractMemory(module, data, len(data), *args)
                return "<bytes>", False
            try:
                calls.XmlTextExtractMemory(module, buffer.buf, buffer.len, *args)
            finally:
                _release_buffer(ctypes.byref(buffer))
        return "<bytes>", False
    if hasattr(source, "read"):
        name = getattr(source, "name", None)
        name = name if isinstance(name, str) else "<file>"
        fd = _plain_descriptor(source)
        if fd is not None:
            calls.XmlTextExtractFd(module, fd, *args)
            return name, False
        return name, _feed_read(source.read, name, args, calls, module, cancelled)
    raise TypeError(f"extract reads a path, bytes or a binary file object, not "
                    f"{type(source).__name__}")


def _feed_read(read, name, args, calls, module, cancelled):
    try:
        data, spill, cut = _spool(read, name, cancelled)
    except (InputError, io.UnsupportedOperation):  # not opened for reading: the caller's
        raise
    except OSError as e:
        raise _input_error(name, e) from None
    if spill is None:
        calls.XmlTextExtractMemory(module, data, len(data), *args)
        return cut
    with spill:
        spill.flush()
        calls.XmlTextExtractFd(module, spill.fileno(), *args)
    return cut


# ---- Extraction. ----------------------------------------------------------------------------

_options_made = {}


def _options(xmp, buffer_kb):
    """A pointer to the options record for xmp and buffer_kb; the C side only reads it, so one
    serves every call and thread."""
    key = (xmp, buffer_kb, type(buffer_kb))  # True and 1.0 are refused, not taken for 1
    try:
        options = _options_made.get(key)
    except TypeError:  # unhashable: refused below
        options = None
    if options is not None:
        return options
    if not isinstance(xmp, str) or xmp not in _XMP_MODES:
        raise ValueError(f"xmp is 'none', 'object' or 'props', not {xmp!r}")
    if buffer_kb is not None:
        if not isinstance(buffer_kb, int) or isinstance(buffer_kb, bool):
            raise TypeError(f"buffer_kb is an int or None, not {type(buffer_kb).__name__}")
        if not 0 <= buffer_kb <= _MAX_BUFFER_KB:
            raise ValueError(f"buffer_kb is from 0 to {_MAX_BUFFER_KB}, not {buffer_kb!r}")
    options = ctypes.pointer(_Options(_XMP_MODES[xmp], buffer_kb or 0, 0, 0))
    if len(_options_made) < 64:
        _options_made[key] = options
    return options


def _interrupt_points():
    """The frame in which libxmltext's polls of a main-thread extraction run: each poll
    resumes it after its yield, where a pending signal's exception (KeyboardInterrupt) is
    raised, inside the try. A plain Python callback would raise it on entry, outside any try
    of its own, and ctypes would print and drop it."""
    answer = 0
    while True:
        try:
            yield answer
            answer = 0
        except GeneratorExit:
            return
        except BaseException as e:  # noqa: B902 - raised again after the call
            _interrupted.append(e)
            answer = 1


_interrupted = []
_points = _interrupt_points()
next(_points)
_POLL = _PollFn(_points.send)


def _collected_packets(data, length):
    raw = ctypes.string_at(data, length)
    packets, at = [], 0
    while at < len(raw):
        ident, size, offset = _PACKET_HEADER.unpack_from(raw, at)
        start = at + _PACKET_HEADER.size
        packets.append(Packet(ident, offset, raw[start:start + size]))
        at = start + (size + 7) // 8 * 8
    return packets


def _collected_properties(data, length):
    fields = ctypes.string_at(data, length).split(b"\0")
    return [(fields[i].decode("utf-8", "replace"), fields[i + 1].decode("utf-8", "replace"))
            for i in range(0, len(fields) - 1, 2)]


# The text memory a thread's collector keeps from one call to the next; more is given back.
_KEEP = 1 << 20


class _ExtractRecords:
    """What one extract call needs, kept for the next call of its thread: a sink pointed at a
    collector of code points, and a result, which the C side fills anew; the collector is
    emptied after each call. ``main``: made on the main thread, whose extractions the
    collector's Poll lets a signal stop."""

    __slots__ = ("lib", "sink", "collector", "result", "main", "pointers", "path_args",
                 "charset_key")

    def __init__(self, lib, module):
        self.lib = lib
        self.sink, self.collector, self.result = _Sink(), _Collector(), _Result()
        self.charset_key = (ctypes.c_char * _CHARSET_SIZE).from_buffer(self.result,
                                                                        _CHARSET_START)
        self.collector.Form = _COLLECT_CODE_POINTS
        self.main = threading.current_thread() is threading.main_thread()
        if self.main:
            self.collector.Poll = _POLL
        if lib.quick.XmlTextCollect(ctypes.byref(self.sink),
                                    ctypes.byref(self.collector)) != _OK:
            raise InternalError(None, "libxmltext refuses its own collector")
        self.pointers = (ctypes.pointer(self.sink), ctypes.pointer(self.result),
                         ctypes.pointer(self.collector))
        # XmlTextExtractPath's arguments but the path, as lib.extract_path takes them: the
        # module (byref of a byte at its address passes the address itself), no options (the
        # defaults), the sink and the result.
        self.path_args = (ctypes.byref(ctypes.c_char.from_address(module.value)), None,
                          ctypes.byref(self.sink), ctypes.byref(self.result))

    def document(self, name, cut):
        """The Document of the call just made, and the collector emptied for the next;
        raises the call's error."""
        collector, result = self.collector, self.result
        try:
            if collector.OutOfMemory:
                raise OutOfMemoryError(name, "no memory to keep the text")
            length = collector.TextLength
            if length:
                width = collector.Width
                text = _str_of_kind(width, collector.TextData, length // width)
            else:
                text = ""
            length = collector.PacketsLength
            packets = _collected_packets(collector.PacketsData, length) if length else []
            length = collector.PropertiesLength
            properties = _collected_properties(collector.PropertiesData,
                                               length) if length else []
            document = Document(text, _charset(result, self.charset_key), packets, properties,
                                result.Size)
        finally:
            self.empty()
        code = result.Code
        if code:
            if code == _STOPPED:
                raise InternalError(name, "the extraction stopped without a cause")
            if cut and code == _TOO_LONG:
                raise TooLongError(name, _cut_cause(), document)
            _raise_for(result, name, document if code == _TOO_LONG else None)
        if cut:
            raise TooLongError(name, _cut_cause(), document)
        return document

    def empty(self):
        collector = self.collector
        if collector.TextCapacity > _KEEP:
            # Unmapping a large block takes long enough that other threads should run.
            self.lib.calls.XmlTextFreeCollected(self.pointers[2])
        elif collector.PacketsData or collector.PropertiesData or collector.OutOfMemory:
            self.lib.quick.XmlTextFreeCollected(self.pointers[2])
        else:
            collector.TextLength = 0


_spare = threading.local()


def _forget_records():
    # A child forked from another thread than the main one has that thread for its main.
    global _spare
    _spare = threading.local()


os.register_at_fork(after_in_child=_forget_records)
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()


def extract(source: Any, *, xmp: str = "none", buffer_kb: Optional[int] = None) -> Document:
    """The text of one document, with its character set and XMP packets or properties.

    source: a path (str or os.PathLike), bytes or any other buffer (bytearray, memoryview,
    mmap, array, a numpy array), or a binary file object. A plain file object over a regular
    file at its start is read through its descriptor; any other (gzip, bz2, a pipe, a file
    read past its start) through its read(), from where it stands. A path that is not a regular
    file (a FIFO, a device) is read too; input that goes on past 4 GiB is read no further.
    xmp: "none", "object" (Document.packets) or "props" (Document.properties).
    buffer_kb: the module's read buffer in KiB; None for its default (2 KiB).

    Raises an XmlFilterError subclass with the cause xmltext prints: InputError (also an
    OSError, with errno), DeclarationError, ModuleError, TooLongError (its ``document`` has
    the text before 4 GiB), OutOfMemoryError (also a MemoryError), ModuleFaultError,
    InternalError. The C side works without the GIL, so threads extract in parallel; on the
    main thread a signal's exception (KeyboardInterrupt) stops the extraction at the module's
    next break and is raised from the call.
    """
    records = getattr(_spare, "records", None)
    # A call made while this one runs (from a finaliser, a signal handler) gets records of
    # its own.
    _spare.records = None
    if records is None:
        lib, module = _load()
        records = _ExtractRecords(lib, module)
    # The common case, kept short, since a thread pool's threads wait for each other's time
    # under the GIL: a str path on another thread than the main one, which no signal
    # interrupts and so needs neither the look at the file's kind nor the polls.
    if source.__class__ is str and xmp == "none" and buffer_kb is None and not records.main:
        try:
            raw = source.encode(_FS_ENCODING, _FS_ERRORS)
            if b"\0" in raw:
                raise ValueError("embedded null byte")
            records.lib.extract_path(records.path_args[0], raw, *records.path_args[1:])
            return records.document(source, False)
        finally:
            _spare.records = records
    try:
        options = _options(xmp, buffer_kb)
        if records.main:
            _interrupted.clear()
        sink_at, result_at, _ = records.pointers
        try:
            name, cut = _feed(source, (options, sink_at, result_at), records.main)
        except BaseException:
            records.empty()
            raise
        if records.main and _interrupted:
            error = _interrupted.pop()
            _interrupted.clear()
            records.empty()
            raise error
        return records.document(name, cut)
    finally:
        _spare.records = records


class _Call:
    """The text callback of one iter_text extraction, kept alive for the call."""

    def __init__(self, on_text):
        self.error = None  # an exception raised inside the callback, raised again after

        def text(_user, data, size):
            try:
                return 1 if on_text(ctypes.string_at(data, size)) else 0
            except BaseException as e:  # noqa: B902 - carried across the C frames
                self.error = e
                return 1

        self.sink = _Sink(None, _TextFn(text))


def iter_text(source: Any, *, buffer_kb: Optional[int] = None,
              max_pending: int = 16) -> Iterator[str]:
    """Yields the text of one document a break at a time: each piece ends with its new line
    (a line end, an end tag, or a NUL in the text), the last one perhaps without.

    For documents too large to hold: the extraction runs on a thread of its own and waits
    while more than max_pending buffers of 64 KiB are not yet consumed, so memory stays
    bounded. Leaving the loop early stops the extraction, also while a source that must be
    read first is still being read. Errors are raised as extract raises them, after the text
    that came before them.
    """
    options = _options("none", buffer_kb)
    if not isinstance(max_pending, int) or isinstance(max_pending, bool) or max_pending < 1:
        raise ValueError(f"max_pending is an int of at least 1, not {max_pending!r}")
    pending = queue.Queue(max_pending)
    abandoned = threading.Event()
    done = object()

    def put(chunk):
        while not abandoned.is_set():
            try:
                pending.put(chunk, timeout=0.1)
                return False
            except queue.Full:
                continue
        return True  # the consumer is gone: stop

    outcome = {}

    def produce():
        call = _Call(put)
        result = _Result()
        try:
            args = (options, ctypes.byref(call.sink), ctypes.byref(result))
            outcome["result"] = (result, *_feed(source, args, True, abandoned.is_set))
            if call.error is not None:
                outcome["error"] = call.error
        except _Cancelled:
            pass
        except BaseException as e:  # noqa: B902 - raised again on the consumer's side
            outcome["error"] = e
        put(done)

    worker = threading.Thread(target=produce, name="xmlfilter.iter_text", daemon=True)
    worker.start()
    # A run of text without a break is kept as its pieces until the break comes, so a long
    # one costs its length once, not once per buffer.
    tail = []
    try:
        while True:
            chunk = pending.get()
            if chunk is done:
                break
            text = chunk.decode("utf-8")
            end = text.find("\n")
            if end < 0:
                tail.append(text)
                continue
            tail.append(text[:end + 1])
            yield "".join(tail)
            last = text.rfind("\n")
            start = end + 1
            while start <= last:
                end = text.index("\n", start)
                yield text[start:end + 1]
                start = end + 1
            tail = [text[start:]] if start < len(text) else []
        if tail:
            yield "".join(tail)
        worker.join()
        if "error" in outcome:
            raise outcome["error"]
        result, name, cut = outcome["result"]
        if cut and result.Code in (_OK, _TOO_LONG):
            raise TooLongError(name, _cut_cause())
        _raise_for(result, name, None)
    finally:
        abandoned.set()
