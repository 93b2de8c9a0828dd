# SPDX-License-Identifier: MIT
"""The text of XML documents through the XML filter module, from Python.

    >>> import xmlfilter
    >>> doc = xmlfilter.extract("examples/libxml2-isolat3.xml")
    >>> doc.charset.label, doc.charset.read_as
    ('ISO-8859-1', 'ISO-8859-1')

A thin layer over libxmltext's C API (``xmlfilter/xmltext.h``) through ctypes, so nothing is
compiled and any Python 3 can use it. The C side drives the module, converts its character
codes to UTF-8 and hands the text over in buffers of up to 64 KiB; Python only joins and
decodes them. One module load serves every thread; each call has its own context, and the
GIL is released while the C side works, so a thread pool scales.
"""

from xmlfilter._binding import (
    ArgumentError,
    Charset,
    DeclarationError,
    Document,
    InputError,
    ModuleError,
    ModuleFaultError,
    Packet,
    TooLongError,
    XmlFilterError,
    extract,
    iter_text,
    library_path,
    module_path,
)

__all__ = [
    "ArgumentError",
    "Charset",
    "DeclarationError",
    "Document",
    "InputError",
    "ModuleError",
    "ModuleFaultError",
    "Packet",
    "TooLongError",
    "XmlFilterError",
    "extract",
    "iter_text",
    "library_path",
    "module_path",
]
