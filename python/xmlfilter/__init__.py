# SPDX-License-Identifier: MIT
"""The text of XML documents through the XML filter module, from Python.

    >>> import xmlfilter
    >>> doc = xmlfilter.extract("examples/libxml2-isolat3.xml")
    >>> doc.charset.label, doc.charset.read_as
    ('ISO-8859-1', 'ISO-8859-1')

A thin layer over libxmltext's C API (``xmlfilter/xmltext.h``) through ctypes, so nothing is
compiled and any Python 3 can use it. The C side drives the module, converts its character
codes to UTF-8 and keeps the text in memory of its own; Python decodes it once, at the end.
One module load serves every thread; each call has its own context, and the GIL is released
for the whole of the C side's work, so a thread pool scales.
"""

from xmlfilter._binding import (
    ArgumentError,
    Charset,
    DeclarationError,
    Document,
    InputError,
    InternalError,
    ModuleError,
    ModuleFaultError,
    OutOfMemoryError,
    Packet,
    TooLongError,
    XmlFilterError,
    extract,
    iter_text,
    library_path,
    module_path,
)

# The project's version (include/xmlfilter/version.h, which a test holds it to).
__version__ = "8.6.0"

__all__ = [
    "ArgumentError",
    "Charset",
    "DeclarationError",
    "Document",
    "InputError",
    "InternalError",
    "ModuleError",
    "ModuleFaultError",
    "OutOfMemoryError",
    "Packet",
    "TooLongError",
    "XmlFilterError",
    "__version__",
    "extract",
    "iter_text",
    "library_path",
    "module_path",
]
