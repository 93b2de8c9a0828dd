# SPDX-License-Identifier: MIT
"""The package against the C header it stands on: the records' layouts and the codes, as the C
compiler sees them; its version; and its install by pip, offline."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import xmlfilter
from xmlfilter import _binding
from conftest import ROOT

HEADER = ROOT / "include" / "xmlfilter" / "xmltext.h"

# Each ctypes record of the binding and the C type it stands for. The collector's XmlTextBytes
# records are spelled out in the binding: TextData is Text.Data.
RECORDS = {
    _binding._Result: "XmlTextResult",
    _binding._Options: "XmlTextOptions",
    _binding._Sink: "XmlTextSink",
    _binding._Collector: "XmlTextCollector",
    _binding._PacketHeader: "XmlTextPacketHeader",
}
CODES = {
    "XmlTextOk": _binding._OK, "XmlTextErrorArgument": _binding._ARGUMENT,
    "XmlTextErrorModule": _binding._MODULE, "XmlTextErrorInput": _binding._INPUT,
    "XmlTextErrorDeclaration": _binding._DECLARATION, "XmlTextErrorMemory": _binding._MEMORY,
    "XmlTextErrorTooLong": _binding._TOO_LONG, "XmlTextErrorStopped": _binding._STOPPED,
    "XmlTextErrorModuleFault": _binding._FAULT, "XmlTextErrorInternal": _binding._INTERNAL,
    "XmlTextXmpNone": _binding._XMP_MODES["none"],
    "XmlTextXmpObject": _binding._XMP_MODES["object"],
    "XmlTextXmpProps": _binding._XMP_MODES["props"],
    "XmlTextCollectCodePoints": _binding._COLLECT_CODE_POINTS,
    "MaxBufferKb": _binding._MAX_BUFFER_KB,  # of host/host.h
}


def c_member(record, field):
    for part in ("Text", "Packets", "Properties"):
        if record is _binding._Collector and field.startswith(part) and field != part:
            return f"{part}.{field[len(part):]}"
    return field


@pytest.fixture(scope="module")
def c_view(tmp_path_factory):
    """What a C program compiled with the headers prints: "NAME VALUE" lines, for each record
    its size and each field's offset and size, and each code and constant."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which(
        "clang")
    if not cc:
        pytest.skip("no C compiler")
    lines = []
    for record, c_type in RECORDS.items():
        lines.append(f'printf("{c_type} %zu\\n", sizeof({c_type}));')
        for field, *_ in record._fields_:
            member = c_member(record, field)
            lines.append(f'printf("{c_type}.{member} %zu %zu\\n", offsetof({c_type}, {member}), '
                         f'sizeof((({c_type}*)0)->{member}));')
    for name in CODES:
        lines.append(f'printf("{name} %lld\\n", (long long){name});')
    program = ("#include <stddef.h>\n#include <stdio.h>\n#include <xmlfilter/xmltext.h>\n"
               "#include \"host/host.h\"\n"
               "int main(void) {\n  " + "\n  ".join(lines) + "\n  return 0;\n}\n")
    work = tmp_path_factory.mktemp("layout")
    (work / "layout.c").write_text(program)
    subprocess.run([cc, "-std=c99", "-Wall", "-Werror", "-I", str(ROOT / "include"), "-I",
                    str(ROOT), "-o", str(work / "layout"), str(work / "layout.c")], check=True)
    out = subprocess.run([str(work / "layout")], check=True, capture_output=True,
                         text=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: RECORDS[r])
def test_each_record_is_laid_out_as_the_c_compiler_lays_it_out(record, c_view):
    c_type = RECORDS[record]
    assert int(c_view[c_type]) == ctypes.sizeof(record)
    for field, kind in record._fields_:
        offset, size = map(int, c_view[f"{c_type}.{c_member(record, field)}"].split())
        assert (offset, size) == (getattr(record, field).offset, ctypes.sizeof(kind)), field


def test_every_code_of_the_header_has_its_value_and_its_class(c_view):
    for name, value in CODES.items():
        assert int(c_view[name]) == value, name
    in_header = set(re.findall(r"\b(XmlText(?:Ok|Error\w+))\s*=", HEADER.read_text()))
    assert in_header == {n for n in CODES if n.startswith(("XmlTextOk", "XmlTextError"))}
    errors = {CODES[n] for n in in_header} - {_binding._OK, _binding._STOPPED}
    assert set(_binding._ERRORS) == errors
    assert issubclass(_binding._ERRORS[_binding._MEMORY], MemoryError)
    assert issubclass(_binding._ERRORS[_binding._INPUT], OSError)
    assert issubclass(_binding._ERRORS[_binding._ARGUMENT], ValueError)
    assert len(set(_binding._ERRORS.values())) == len(errors), "a class of its own each"
    assert all(issubclass(c, xmlfilter.XmlFilterError) for c in _binding._ERRORS.values())


def test_the_version_is_the_projects():
    version = re.search(r'#define XMLFILTER_VERSION_STRING "([^"]+)"',
                        (ROOT / "include" / "xmlfilter" / "version.h").read_text()).group(1)
    assert xmlfilter.__version__ == version
    lib = _binding._load()[0]
    assert lib.quick.XmlTextVersion().decode() == version


def test_pip_installs_the_package_offline(tmp_path):
    """With Debian's pip and setuptools and nothing from an index, from a copy of python/ (a
    build in place would leave its files in the checkout)."""
    source = tmp_path / "source"
    shutil.copytree(ROOT / "python", source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    target = tmp_path / "site"
    env = dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-index",
                    "--no-build-isolation", "--target", str(target), str(source)], check=True,
                   env=env, cwd=tmp_path)
    assert (target / "xmlfilter" / "py.typed").is_file()
    script = ("import importlib.metadata, xmlfilter\n"
              "print(xmlfilter.__file__)\n"
              "print(importlib.metadata.version('xmlfilter'), xmlfilter.__version__)\n"
              "print(xmlfilter.extract(b'<a>installed</a>').text, end='')\n")
    env["PYTHONPATH"] = str(target)
    env["XMLFILTER_LIBXMLTEXT"] = xmlfilter.library_path()
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True, env=env, cwd=tmp_path).stdout.split("\n")
    assert out[0] == str(target / "xmlfilter" / "__init__.py")
    assert out[1] == f"{xmlfilter.__version__} {xmlfilter.__version__}"
    assert out[2] == "installed"
