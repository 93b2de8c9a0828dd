#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads a small document in every label of input/labels.h with xmltext and with xmllint, and
fails unless both give the same text (ASCII white space removed on both sides).

    tools/check_labels.py XMLTEXT [XMLLINT]

Each document holds characters of its set in text, attribute values, CDATA and a character
reference. Where xmllint does not know a label (iconv has no such name), its copy of the
document names the set instead (also where iconv knows the label as another set); the bytes stay
the same. A single-byte set's sample holds the bytes that the module, Python's codec and iconv
read alike: the WHATWG overrides of tools/gen_tables.py, and the bytes where the WHATWG index
differs from iconv, are left out.
"""
import functools
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_tables  # noqa: E402
import readme_labels  # noqa: E402

# Per set: the codec that writes the sample, the name xmllint's iconv knows, the sample text.
JAPANESE = '日本語のテキスト、漢字とかな。'
SETS = {
    'iso-8859-1': ('latin-1', 'ISO-8859-1', None),
    'iso-8859-2': ('iso8859_2', 'ISO-8859-2', None),
    'iso-8859-3': ('iso8859_3', 'ISO-8859-3', None),
    'iso-8859-4': ('iso8859_4', 'ISO-8859-4', None),
    'iso-8859-5': ('iso8859_5', 'ISO-8859-5', None),
    'iso-8859-6': ('iso8859_6', 'ISO-8859-6', None),
    'iso-8859-7': ('iso8859_7', 'ISO-8859-7', None),
    'iso-8859-8': ('iso8859_8', 'ISO-8859-8', None),
    'iso-8859-9': ('iso8859_9', 'ISO-8859-9', None),
    'iso-8859-11': ('iso8859_11', 'ISO-8859-11', None),
    'us-ascii': ('ascii', 'US-ASCII', 'plain ASCII text'),
    'shift_jis': ('shift_jis', 'SHIFT_JIS', JAPANESE + 'ｱｲｳｴｵ'),
    'euc-jp': ('euc_jp', 'EUC-JP', JAPANESE + 'ｱｲｳ丂丄'),
    'iso-2022-jp': ('iso2022_jp', 'ISO-2022-JP', JAPANESE),
    'gb2312': ('gb2312', 'GB2312', '中文文本，汉字。'),
    'big5': ('big5', 'BIG5', '中文繁體字。'),
    'euc-kr': ('euc_kr', 'EUC-KR', '한국어 텍스트입니다.'),
    'windows-1256': ('cp1256', 'CP1256', None),
    'gbk': ('gbk', 'GBK', '中文文本，汉字。丂丄'),
    'gb18030': ('gb18030', 'GB18030', '中文文本，汉字。丂丄€😀𠮷'),
    'utf-8': ('utf-8', 'UTF-8', 'Grüße, 日本語, 😀𠮷'),
    'utf-16': (None, 'UTF-16', 'Grüße, 日本語, 😀𠮷'),
}
ICONV_NAMES = {
    'ibm855': 'IBM855', 'ibm866': 'IBM866', 'iso-8859-8-i': 'ISO-8859-8',
    'iso-8859-10': 'ISO-8859-10', 'iso-8859-13': 'ISO-8859-13', 'iso-8859-14': 'ISO-8859-14',
    'iso-8859-15': 'ISO-8859-15', 'iso-8859-16': 'ISO-8859-16', 'koi8-r': 'KOI8-R',
    'koi8-u': 'KOI8-U', 'macintosh': 'MACINTOSH', 'windows-874': 'CP874',
    'x-mac-cyrillic': 'MAC-CYRILLIC',
}
ICONV_NAMES.update({'windows-%d' % n: 'CP%d' % n for n in (1250, 1251, 1252, 1253, 1254, 1255,
                                                          1257, 1258)})


def xml_char(cp):
  return cp in (0x9, 0xA, 0xD) or 0x20 <= cp <= 0xD7FF or 0xE000 <= cp <= 0xFFFD


def by_iconv(name, data):
  """The text glibc's iconv makes of these bytes, or None."""
  ran = subprocess.run(['iconv', '-f', name, '-t', 'UTF-8'], input=data, capture_output=True)
  return ran.stdout.decode('utf-8') if ran.returncode == 0 else None


@functools.lru_cache(maxsize=None)
def sample_single_byte(name, codec, iconv_name):
  """The upper-half bytes that the module, the codec and iconv read alike, one space apart (so
  that iconv composes no character across two of them), and some ASCII."""
  table = dict(gen_tables.SINGLE_BYTE_SETS)
  upper = gen_tables.single_byte_upper(name, table[name]) if name in table else None
  out = b'abc'
  for b in range(0x80, 0x100):
    try:
      ch = bytes([b]).decode(codec)
    except UnicodeDecodeError:
      continue
    if upper is not None and upper[b - 0x80] != ord(ch):
      continue  # a WHATWG override of the codec
    if by_iconv(iconv_name, bytes([b])) != ch:
      continue  # iconv reads it otherwise
    if xml_char(ord(ch)) and not 0x80 <= ord(ch) <= 0x9F:
      out += b' ' + bytes([b])
  return out


def document(label, set_name, kind):
  codec, iconv_name, text = SETS.get(set_name, (None, ICONV_NAMES.get(set_name), None))
  if kind in ('ReadAsTable',):
    codec = dict(gen_tables.SINGLE_BYTE_SETS)[set_name]
  if set_name == 'utf-16':
    order = 'utf-16-be' if label in ('utf-16be', 'unicodefffe', 'csutf16be') else 'utf-16-le'
    head = '<?xml version="1.0" encoding="%s"?>\n' % label
    body = '<r a="%s">%s<b>%s</b>&amp;&#x1F600;<![CDATA[%s]]></r>\n' % (text, text, text, text)
    return (head + body).encode(order), iconv_name, order
  if text is None:
    sample = sample_single_byte(set_name, codec, iconv_name)
  else:
    sample = text.encode(codec)
  body = (b'<r a="' + sample + b'">' + sample + b'<b>' + sample + b'</b>&amp;&#x1F600;'
          b'<![CDATA[' + sample + b']]></r>\n')
  return (b'<?xml version="1.0" encoding="' + label.encode() + b'"?>\n' + body), iconv_name, None


def squeeze(data):
  return bytes(b for b in data if b not in b' \t\n\r\f\v')


def main():
  xmltext = sys.argv[1]
  xmllint = sys.argv[2] if len(sys.argv) > 2 else 'xmllint'
  failed = passed = 0
  with tempfile.TemporaryDirectory() as tmp:
    for set_name, kind, labels in readme_labels.sets():
      for label in labels:
        doc, iconv_name, order = document(label, set_name, kind)
        path = os.path.join(tmp, 'doc.xml')
        with open(path, 'wb') as f:
          f.write(doc)
        ours = subprocess.run([xmltext, path], capture_output=True)
        lint = subprocess.run([xmllint, '--xpath', 'string(/)', path], capture_output=True)
        # iconv may not know the label, or know it as another set (koi8-ru is KOI8-U to the
        # label table, another set to iconv): then xmllint reads a copy that names the set.
        if (lint.returncode != 0 or squeeze(ours.stdout) != squeeze(lint.stdout)) and iconv_name:
          named = doc.replace(('encoding="%s"' % label).encode(order or 'ascii'),
                              ('encoding="%s"' % iconv_name).encode(order or 'ascii'))
          with open(path, 'wb') as f:
            f.write(named)
          lint = subprocess.run([xmllint, '--xpath', 'string(/)', path], capture_output=True)
        if ours.returncode != 0 or lint.returncode != 0 or squeeze(ours.stdout) != squeeze(
            lint.stdout):
          failed += 1
          a = squeeze(ours.stdout).decode('utf-8', 'replace')
          b = squeeze(lint.stdout).decode('utf-8', 'replace')
          at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
          print('label %s (%s): from character %d, xmltext %r, xmllint %r %s' % (
              label, set_name, at, a[at:at + 12], b[at:at + 12], lint.stderr[:200]))
        else:
          passed += 1
  print('%d passed, %d failed' % (passed, failed))
  return 1 if failed else 0


if __name__ == '__main__':
  sys.exit(main())
