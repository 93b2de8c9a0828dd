# SPDX-License-Identifier: MIT
"""ctypes declarations of libxmltext's C API and the Python API over them."""

import ctypes
import os
import queue
import threading
from collections import namedtuple
from pathlib import Path

# ---- Finding and loading the library. --------------------------------------------------------

_SONAME = "libxmltext.so.9"
# The builds a checkout may hold, in the order they are tried: the README's build first. The
# sanitizer builds are left out: their libraries load only into a sanitized process.
_CHECKOUT_BUILDS = ("gcc", "release", "clang")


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


class XmlFilterError(Exception):
    """A document could not be read, or the module could not be used.

    ``cause`` is the one-line cause xmltext prints; ``document`` is the Document as far as it
    was read (its text may be partial), or None when nothing was read.
    """

    def __init__(self, source, cause, document=None):
        super().__init__(f"{source}: {cause}" if source is not None else cause)
        self.source = source
        self.cause = cause
        self.document = document


class InputError(XmlFilterError, OSError):
    """The input cannot be opened or read; ``errno`` is the system's error number."""

    def __init__(self, source, cause, document=None, err=0):
        XmlFilterError.__init__(self, source, cause, document)
        self.errno = err or None
        self.strerror = cause
        self.filename = source

    def __str__(self):
        return XmlFilterError.__str__(self)


class DeclarationError(XmlFilterError):
    """The XML declaration has no closing '>' within its first 1024 bytes."""


class ModuleError(XmlFilterError):
    """libxmltext or the module cannot be loaded, or the module is not a filter module."""


class TooLongError(XmlFilterError):
    """The document is longer than the module can address (4 GiB); ``document`` has the text
    up to that point."""


class ModuleFaultError(XmlFilterError):
    """The module broke its contract, or ran out of memory."""


class ArgumentError(XmlFilterError, ValueError):
    """An argument libxmltext refuses."""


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


class _Sink(_Record):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("User", ctypes.c_void_p),
        ("Text", _TextFn),
        ("Packet", _PacketFn),
        ("Property", _PropertyFn),
        ("Note", _NoteFn),
    ]


# Codes of xmlfilter/xmltext.h.
_OK, _ARGUMENT, _MODULE, _INPUT, _DECLARATION, _MEMORY, _TOO_LONG, _STOPPED, _FAULT = range(9)
_ERRORS = {
    _ARGUMENT: ArgumentError,
    _MODULE: ModuleError,
    _INPUT: InputError,
    _DECLARATION: DeclarationError,
    _MEMORY: ModuleFaultError,
    _TOO_LONG: TooLongError,
    _FAULT: ModuleFaultError,
}
_XMP_MODES = {"none": 0, "object": 1, "props": 2}

_lock = threading.Lock()
_lib = None
_lib_path = None
_module = None


def _declare(lib):
    p = ctypes.POINTER
    lib.XmlTextLoad.argtypes = [ctypes.c_char_p, p(ctypes.c_void_p), p(_Result)]
    lib.XmlTextLoad.restype = ctypes.c_int32
    lib.XmlTextModulePath.argtypes = [ctypes.c_void_p]
    lib.XmlTextModulePath.restype = ctypes.c_char_p
    for name, source in (("XmlTextExtractPath", [ctypes.c_char_p]),
                         ("XmlTextExtractFd", [ctypes.c_int32]),
                         ("XmlTextExtractMemory", [ctypes.c_void_p, ctypes.c_uint64])):
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.c_void_p] + source + [p(_Options), p(_Sink), p(_Result)]
        fn.restype = ctypes.c_int32


def _load():
    """The library and the module, loaded once for the process."""
    global _lib, _lib_path, _module
    with _lock:
        if _module is not None:
            return _lib, _module
        if _lib is None:
            tried = []
            for candidate in _candidates():
                if "/" in candidate and not os.path.exists(candidate):
                    continue
                try:
                    # ctypes.CDLL releases the GIL around every call into the library.
                    _lib = ctypes.CDLL(candidate)
                    _lib_path = candidate
                    break
                except OSError as e:
                    tried.append(str(e))
            if _lib is None:
                raise ModuleError(None, "cannot load libxmltext; build the checkout (see its "
                                  "README) or install it: " + "; ".join(tried or ["not found"]))
            _declare(_lib)
        module = ctypes.c_void_p()
        result = _Result()
        wanted = os.environ.get("XMLFILTER_MODULE")
        if _lib.XmlTextLoad(wanted.encode() if wanted else None, ctypes.byref(module),
                            ctypes.byref(result)) != _OK:
            raise ModuleError(None, result.Message.decode("utf-8", "replace"))
        _module = module
        return _lib, _module


def library_path():
    """The libxmltext that was loaded."""
    _load()
    return _lib_path


def module_path():
    """The module (libxmlfilter.so) that was loaded."""
    lib, module = _load()
    return lib.XmlTextModulePath(module).decode()


# ---- Results. -------------------------------------------------------------------------------

class Charset(namedtuple("Charset", "label name read_as id reading")):
    """How the document was read.

    ``label``: the encoding label of the XML declaration as written ("" for none);
    ``name``: the module's name of the character set it announced ("unicode", "shift_jis", ...);
    ``read_as``: what the bytes were read as ("UTF-8", "UTF-16LE", "ISO-8859-1", "koi8-r", ...);
    ``id``: the character-set id the module announced;
    ``reading``: how the module came to read it so, as xmltext --info says it
    ('label "latin1": row iso-8859-1 of XmlInit', "byte-order mark: UTF-16LE", ...).
    """

    def __str__(self):
        label = f"{self.label!r}, " if self.label else ""
        return f"{label}read as {self.read_as}"


Packet = namedtuple("Packet", "id offset data")
Packet.__doc__ = "An XMP packet handed on as a byte range: its id, offset and bytes."


class Document:
    """What extract gives: ``text`` (str), ``charset`` (Charset), ``packets`` (with
    xmp="object": a list of Packet) and ``properties`` (with xmp="props": a list of
    (name, value) pairs, in document order; a name may come once per packet)."""

    __slots__ = ("text", "charset", "packets", "properties", "size")

    def __init__(self, text, charset, packets, properties, size):
        self.text = text
        self.charset = charset
        self.packets = packets
        self.properties = properties
        self.size = size

    def __repr__(self):
        return (f"<Document {len(self.text)} characters, {self.charset}, "
                f"{len(self.packets)} packets, {len(self.properties)} properties>")


# ---- Extraction. ----------------------------------------------------------------------------

class _Call:
    """One extraction: the callbacks (kept alive for the call) and what they gathered."""

    def __init__(self, on_text=None):
        self.chunks = []
        self.packets = []
        self.properties = []
        self.error = None  # an exception raised inside a callback, raised again after the call
        if on_text is None:
            append = self.chunks.append

            def text(_user, data, size):
                append(ctypes.string_at(data, size))
                return 0
        else:
            def text(_user, data, size):
                try:
                    return 1 if on_text(ctypes.string_at(data, size)) else 0
                except BaseException as e:  # noqa: B902 - carried across the C frames
                    self.error = e
                    return 1

        def packet(_user, ident, offset, data, size):
            self.packets.append(Packet(ident, offset, ctypes.string_at(data, size)))
            return 0

        def prop(_user, name, value):
            self.properties.append((name.decode("utf-8", "replace"),
                                    value.decode("utf-8", "replace")))
            return 0

        # No Note callback: a Document has no place for the notes.
        self.sink = _Sink(None, _TextFn(text), _PacketFn(packet), _PropertyFn(prop))


def _options(xmp, buffer_kb):
    if xmp not in _XMP_MODES:
        raise ValueError(f"xmp is 'none', 'object' or 'props', not {xmp!r}")
    if buffer_kb is not None and not 0 <= buffer_kb <= 16384:
        raise ValueError(f"buffer_kb is from 0 to 16384, not {buffer_kb!r}")
    return _Options(_XMP_MODES[xmp], buffer_kb or 0, 0, 0)


def _run(source, options, call):
    """Runs one extraction of source; returns the result record and a name for messages."""
    lib, module = _load()
    result = _Result()
    args = (ctypes.byref(options), ctypes.byref(call.sink), ctypes.byref(result))
    if isinstance(source, (str, os.PathLike)):
        name = os.fspath(source)
        lib.XmlTextExtractPath(module, os.fsencode(name), *args)
    elif isinstance(source, (bytes, bytearray, memoryview)):
        name = "<bytes>"
        data, size = _memory(source)
        lib.XmlTextExtractMemory(module, data, size, *args)
    elif hasattr(source, "read"):
        name = getattr(source, "name", None)
        name = name if isinstance(name, str) else "<file>"
        fd = _descriptor_at_start(source)
        if fd is not None:
            lib.XmlTextExtractFd(module, fd, *args)
        else:
            data = source.read()
            if not isinstance(data, bytes):
                raise TypeError("a file object for extract must be opened in binary mode")
            lib.XmlTextExtractMemory(module, data, len(data), *args)
    else:
        raise TypeError(f"extract reads a path, bytes or a binary file object, not "
                        f"{type(source).__name__}")
    if call.error is not None:
        raise call.error
    return result, name


def _memory(source):
    """A pointer to source's bytes and their number; the C side reads them in place during the
    call. Only a read-only or non-contiguous view is copied."""
    if isinstance(source, bytes):
        return source, len(source)
    view = memoryview(source).cast("B") if memoryview(source).contiguous else None
    if view is None or view.readonly:
        data = bytes(source)
        return data, len(data)
    return (ctypes.c_char * len(view)).from_buffer(view), len(view)


def _descriptor_at_start(f):
    """f's descriptor when the C side can read it whole: a file at its start, or a pipe whose
    Python buffer is still empty. None when the bytes must come through f.read()."""
    try:
        fd = f.fileno()
    except (AttributeError, OSError, ValueError):
        return None
    try:
        return fd if f.tell() == 0 else None
    except OSError:  # not seekable: a pipe or a terminal
        peek = getattr(f, "peek", None)
        buffered = getattr(f, "raw", None) is not None
        if buffered and peek is not None:
            return None  # bytes may already wait in Python's buffer
        return fd


def _charset(result):
    return Charset(result.Label.decode("ascii", "replace"),
                   result.CharSetName.decode("ascii", "replace"),
                   result.ReadAsName.decode("ascii", "replace"), result.CharSet,
                   result.Reading.decode("utf-8", "replace"))


def _raise_for(result, name, document):
    if result.Code == _OK:
        return
    cause = result.Message.decode("utf-8", "replace")
    cls = _ERRORS.get(result.Code, XmlFilterError)
    if cls is InputError:
        raise InputError(name, cause, document, result.Errno)
    raise cls(name, cause, document)


def extract(source, *, xmp="none", buffer_kb=None):
    """The text of one document, with its character set and XMP packets or properties.

    source: a path (str or os.PathLike), bytes (also bytearray or memoryview), or a binary
    file object. A path or descriptor that cannot seek (a FIFO, a pipe) is copied to a
    temporary file by the C side first; a file object not at its start, or one without a
    descriptor, is read into memory.
    xmp: "none", "object" (Document.packets) or "props" (Document.properties).
    buffer_kb: the module's read buffer in KiB; None for its default (2 KiB).

    Raises an XmlFilterError subclass with the cause xmltext prints: InputError (also an
    OSError, with errno), DeclarationError, ModuleError, TooLongError (its ``document`` has
    the text before 4 GiB), ModuleFaultError.
    """
    options = _options(xmp, buffer_kb)
    call = _Call()
    result, name = _run(source, options, call)
    text = b"".join(call.chunks).decode("utf-8")
    document = Document(text, _charset(result), call.packets, call.properties, result.Size)
    _raise_for(result, name, document if result.Code == _TOO_LONG else None)
    return document


def iter_text(source, *, buffer_kb=None, max_pending=16):
    """Yields the text of one document a break at a time: each piece ends with its new line
    (a line end, an end tag, or a NUL in the text), the last one perhaps without.

    For documents too large to hold: the extraction runs on a thread of its own and waits
    while more than max_pending buffers of 64 KiB are not yet consumed, so memory stays
    bounded. Leaving the loop early stops the extraction. Errors are raised as extract
    raises them, after the text that came before them.
    """
    options = _options("none", buffer_kb)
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
        try:
            outcome["result"] = _run(source, options, _Call(put))
        except BaseException as e:  # noqa: B902 - raised again on the consumer's side
            outcome["error"] = e
        put(done)

    worker = threading.Thread(target=produce, name="xmlfilter.iter_text", daemon=True)
    worker.start()
    tail = ""
    try:
        while True:
            chunk = pending.get()
            if chunk is done:
                break
            lines = (tail + chunk.decode("utf-8")).split("\n")
            tail = lines.pop()
            for line in lines:
                yield line + "\n"
        if tail:
            yield tail
        worker.join()
        if "error" in outcome:
            raise outcome["error"]
        result, name = outcome["result"]
        _raise_for(result, name, None)
    finally:
        abandoned.set()

