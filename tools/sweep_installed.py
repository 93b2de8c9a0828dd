#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads every well-formed XML-like file installed on this machine with xmltext and with
xmllint, and reports how their texts compare, ASCII white space removed on both sides.

    tools/sweep_installed.py XMLTEXT [--xmllint PATH] [--root DIR] [-j N] [--show N]

Files are found by their suffix under DIR (default /), outside /proc, /sys, /dev, /run, /tmp
and /work. A file is well-formed when `xmllint --nonet --noout` accepts it; the others are
counted and left out. Each well-formed file falls into one class:

  same          the texts are equal
  dtd-entities  they differ, the document declares general entities in its internal subset
                or refers to a named entity other than the five of XML (which only a DTD can
                declare: xmllint loads no external DTD, the module reads none), and with each
                such reference outside CDATA sections replaced by what the module gives for
                it (the characters the HTML standard names, or nothing) xmllint gives the
                module's text
  mapping       they differ, and the document, turned into UTF-8 by Python's codec of the
                set that the module reads its label as (the codec its tables come from:
                the WHATWG and Windows tables), gives xmllint the module's text: only
                iconv's tables differ from the module's (a document can be both, counted
                here with the DTD entities)
  differ        anything else; each is listed with the first place where the texts part

Exit status: 0 when no file is in the class differ, 1 otherwise.
"""
import argparse
import concurrent.futures
import html.entities
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_tables  # noqa: E402
import readme_labels  # noqa: E402

SUFFIXES = ('.xml', '.svg', '.xsl', '.xslt', '.xsd', '.rdf', '.rss', '.atom', '.xhtml',
            '.plist', '.kml', '.gpx', '.fodt', '.xmp', '.pom', '.wsdl', '.policy', '.ui',
            '.glade', '.xbel', '.page', '.mml', '.docbook', '.xlf', '.metainfo')
PRUNED = ('/proc', '/sys', '/dev', '/run', '/tmp', '/work', '/farm')

ENTITY_DECLARATION = re.compile(rb'<!ENTITY\s+[^%\s]')
NAMED_REFERENCE = re.compile(rb'&([A-Za-z_:][-A-Za-z0-9._:]*);')
PREDEFINED = {b'amp', b'lt', b'gt', b'quot', b'apos'}
DECLARED_ENCODING = re.compile(
    r'^(\ufeff?<\?xml\s[^>]*?encoding\s*=\s*)(["\'])([^"\']*)(["\'])')

# The codec of each set with a row that reads as a host's converter reads its codes (the
# double-byte sets as the supersets real documents use); the sets read through a table have
# the codec their table comes from.
ROW_CODECS = {'us-ascii': 'ascii', 'shift_jis': 'cp932', 'euc-jp': 'euc_jp',
              'iso-2022-jp': 'iso2022_jp', 'gb2312': 'gbk', 'big5': 'cp950', 'euc-kr': 'cp949',
              'windows-1256': 'cp1256', 'iso-8859-11': 'iso8859_11'}
ROW_CODECS.update({'iso-8859-%d' % n: 'iso8859_%d' % n for n in range(1, 10)})


def module_codecs():
  """Each label of input/labels.h with the codec of the set the module reads it as."""
  tables = dict(gen_tables.SINGLE_BYTE_SETS)
  codecs = {}
  for name, kind, labels in readme_labels.sets():
    codec = {'ReadAsRow': ROW_CODECS.get(name), 'ReadAsTable': tables.get(name),
             'ReadAsGb18030': 'gb18030'}.get(kind)
    for label in labels:
      codecs[label] = codec
  return codecs


CODECS = module_codecs()


def candidates(root):
  for top, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if os.path.join(top, d) not in PRUNED]
    for name in files:
      path = os.path.join(top, name)
      if name.lower().endswith(SUFFIXES) and os.path.isfile(path) and not os.path.islink(path):
        yield path


def squeeze(data):
  return bytes(b for b in data if b not in b' \t\n\r\f\v').decode('utf-8', 'replace')


def uses_dtd_entities(data):
  if ENTITY_DECLARATION.search(data):
    return True
  return any(name not in PREDEFINED for name in NAMED_REFERENCE.findall(data))


def text_of(xmllint, path):
  return subprocess.run([xmllint, '--nonet', '--xpath', 'string(/)', path], capture_output=True)


def decoded(data, module_tables):
  """The document as text, by its byte-order mark, or else by the codec of the set its label
  names (Python's codec of the module's set, or iconv's own set when module_tables is false);
  None when it cannot say."""
  for mark, codec in ((b'\xef\xbb\xbf', 'utf-8-sig'), (b'\xff\xfe', 'utf-16'), (b'\xfe\xff', 'utf-16')):
    if data.startswith(mark):
      return data.decode(codec, 'replace')
  found = DECLARED_ENCODING.match(data[:1024].decode('latin-1'))
  label = found.group(3).strip().lower() if found else 'utf-8'
  if not module_tables:
    try:
      return data.decode(label, 'replace')
    except LookupError:
      pass
  codec = CODECS.get(label)
  if codec is None:
    return data.decode('utf-8', 'replace') if not found or label.startswith('utf') else None
  return data.decode(codec, 'replace')


def lint_text(xmllint, text):
  """xmllint's text of a document given as text, its declaration made to say UTF-8."""
  found = DECLARED_ENCODING.match(text)
  if found:
    text = found.group(1) + found.group(2) + 'UTF-8' + found.group(4) + text[found.end():]
  with tempfile.NamedTemporaryFile(suffix='.xml') as f:
    f.write(text.encode('utf-8'))
    f.flush()
    return squeeze(text_of(xmllint, f.name).stdout)


def module_mapping_text(data, xmllint):
  """xmllint's text of the document read with the module's tables, or None."""
  if not DECLARED_ENCODING.match(data[:1024].decode('latin-1')):
    return None
  text = decoded(data, True)
  return None if text is None else lint_text(xmllint, text)


CDATA = re.compile(r'(<!\[CDATA\[.*?\]\]>)', re.S)
TEXT_REFERENCE = re.compile(r'&([A-Za-z_:][-A-Za-z0-9._:]*);')


def as_module_reads_references(match):
  name = match.group(1)
  if name.encode() in PREDEFINED:
    return match.group(0)
  chars = html.entities.html5.get(name + ';', '')
  return ''.join('&#%d;' % ord(c) for c in chars)


def without_dtd_entities_text(data, xmllint, module_tables):
  """xmllint's text of the document with every reference to a named entity beyond the five,
  outside CDATA sections, replaced by what the module gives for it; None when the document
  cannot be read so."""
  text = decoded(data, module_tables)
  if text is None:
    return None
  parts = CDATA.split(text)
  text = ''.join(p if p.startswith('<![CDATA[') else TEXT_REFERENCE.sub(as_module_reads_references, p)
                 for p in parts)
  return lint_text(xmllint, text)


def classify(path, xmltext, xmllint):
  try:
    with open(path, 'rb') as f:
      data = f.read()
  except OSError:
    return path, 'unreadable', ''
  check = subprocess.run([xmllint, '--nonet', '--noout', path], capture_output=True)
  if check.returncode != 0:
    return path, 'not-well-formed', ''
  lint = text_of(xmllint, path)
  ours = subprocess.run([xmltext, path], capture_output=True)
  if ours.returncode != 0:
    return path, 'differ', 'xmltext failed: %s' % ours.stderr.decode('utf-8', 'replace')[:200]
  a, b = squeeze(ours.stdout), squeeze(lint.stdout)
  if a == b:
    return path, 'same', ''
  if uses_dtd_entities(data):
    if a in (without_dtd_entities_text(data, xmllint, False),
             without_dtd_entities_text(data, xmllint, True)):
      return path, 'dtd-entities', ''
  elif module_mapping_text(data, xmllint) == a:
    return path, 'mapping', ''
  at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
  return path, 'differ', 'from character %d: xmltext %r, xmllint %r' % (
      at, a[max(0, at - 10):at + 30], b[max(0, at - 10):at + 30])


def main():
  parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
  parser.add_argument('xmltext')
  parser.add_argument('--xmllint', default='xmllint')
  parser.add_argument('--root', default='/')
  parser.add_argument('-j', type=int, default=6)
  parser.add_argument('--show', type=int, default=50, help='list at most N differing files')
  args = parser.parse_args()

  paths = sorted(candidates(args.root))
  classes = {}
  with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
    for path, kind, detail in pool.map(lambda p: classify(p, args.xmltext, args.xmllint), paths):
      classes.setdefault(kind, []).append((path, detail))

  print('%d files with an XML suffix' % len(paths))
  for kind in ('not-well-formed', 'unreadable', 'same', 'dtd-entities', 'mapping', 'differ'):
    print('%6d %s' % (len(classes.get(kind, [])), kind))
  for kind in ('mapping', 'differ'):
    for path, detail in classes.get(kind, [])[:args.show]:
      print('%s %s %s' % (kind, path, detail))
  return 1 if classes.get('differ') else 0


if __name__ == '__main__':
  sys.exit(main())
