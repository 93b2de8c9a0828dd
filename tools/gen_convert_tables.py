#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes libxmltext/convert_tables.cpp, the tables by which libxmltext turns the codes of the
module's character sets into Unicode.

Every value is what this machine's glibc iconv gives for the set's ConvertAs name in
module/charsets.h, read through ctypes; ISO-2022-JP's codes are EUC-JP's pairs with both high
bits set. The script checks, for every code of every set, that the tables together with the
converter's one rule give exactly iconv's text. The rule: a double-byte code that iconv reads as
two characters (a lead that is a character of its own, such as GBK's 80 or Shift_JIS's
half-width katakana, and a trail that is one too) is not in the tables, and the converter writes
the two characters from row 0.

It stops, writing nothing, when iconv gives anything the tables cannot hold. The file is
committed; the test Generated.ConvertTablesAreWhatTheGeneratorWrites runs this script with
--check, which fails when the committed file differs from what it would write.

    tools/gen_convert_tables.py            rewrite libxmltext/convert_tables.cpp
    tools/gen_convert_tables.py --check    compare only
"""
import ctypes
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')

# {"name", id, CodesKind, "ICONV-NAME" or nullptr}, as module/charsets.h lists the sets.
ROW = re.compile(r'\{"([^"]+)",\s*(\w+),\s*(Codes\w+),\s*(?:"([^"]+)"|nullptr)\}')


def char_set_rows():
  with open(os.path.join(ROOT, 'module', 'charsets.h'), encoding='utf-8') as f:
    text = f.read()
  body = text[text.index('constexpr CharSetRow CharSetRows[]'):]
  body = body[:body.index('};')]
  rows = [(m.group(1), m.group(3), m.group(4)) for m in ROW.finditer(body)]
  if not rows:
    raise SystemExit('no CharSetRows found in module/charsets.h')
  return rows


class Iconv:
  """One iconv descriptor into UTF-8, converting whole byte strings as libxmltext did."""

  def __init__(self, name):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    pp = ctypes.POINTER(ctypes.c_char_p)
    sp = ctypes.POINTER(ctypes.c_size_t)
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
    self.libc = libc
    self.cd = libc.iconv_open(b'UTF-8', name.encode())
    if self.cd in (None, ctypes.c_void_p(-1).value, 2**64 - 1):
      raise SystemExit('iconv cannot open %s here' % name)
    self.out = ctypes.create_string_buffer(32)

  def text(self, data):
    """The characters iconv makes of exactly these bytes, or None when it takes not all."""
    failed = ctypes.c_size_t(-1).value
    inb = ctypes.create_string_buffer(data, len(data))
    ip = ctypes.cast(inb, ctypes.c_char_p)
    il = ctypes.c_size_t(len(data))
    op = ctypes.cast(self.out, ctypes.c_char_p)
    ol = ctypes.c_size_t(32)
    iconv = self.libc.iconv
    ok = iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op),
               ctypes.byref(ol)) != failed and il.value == 0
    if ok:
      ok = iconv(self.cd, None, None, ctypes.byref(op), ctypes.byref(ol)) != failed
    iconv(self.cd, None, None, None, None)
    return self.out.raw[:32 - ol.value].decode('utf-8') if ok else None


def code_bytes(code):
  return bytes([code]) if code < 0x100 else bytes([code >> 8, code & 0xFF])


def one_bmp(text, what):
  """The code point of a text of one character in the Basic Multilingual Plane."""
  if len(text) != 1 or ord(text) > 0xFFFF or ord(text) == 0:
    raise SystemExit('%s: iconv gives %r, which a table entry cannot hold' % (what, text))
  return ord(text)


def single_byte_table(name, conv):
  """Row 0 holds bytes 80 to FF; codes above FF are no characters. A byte that iconv reads as
  anything but one character is none either, as libxmltext's table of 256 had it."""
  row = [0] * 256
  for b in range(0x80, 0x100):
    text = conv.text(bytes([b]))
    if text is not None and len(text) == 1:
      row[b] = one_bmp(text, '%s %02X' % (name, b))
  return {0: row}


def double_byte_table(name, conv):
  """Row 0: the bytes 80 to FF alone; row L: the pairs with lead L. A pair that iconv reads as
  two characters must be its two bytes' own, and is left to the converter's rule."""
  rows = {}
  singles = [0] * 256
  for b in range(0x80, 0x100):
    text = conv.text(bytes([b]))
    if text is not None:
      singles[b] = one_bmp(text, '%s %02X' % (name, b))
  rows[0] = singles

  def single(b):
    return chr(b) if b < 0x80 else (chr(singles[b]) if singles[b] else None)

  for lead in range(0x01, 0x100):
    row = [0] * 256
    for trail in range(0x100):
      text = conv.text(bytes([lead, trail]))
      if text is not None and len(text) == 1:
        row[trail] = one_bmp(text, '%s %02X %02X' % (name, lead, trail))
        continue
      a, b = single(lead), single(trail)
      modelled = a + b if a is not None and b is not None else None
      if text != modelled:
        raise SystemExit('%s %02X %02X: iconv gives %r, the two bytes alone %r' %
                         (name, lead, trail, text, modelled))
    if any(row):
      rows[lead] = row
  return rows


def jis_table(euc_rows, conv):
  """ISO-2022-JP's codes: JIS X 0208 row and cell, each from 21 to 7E, as EUC-JP's pair with
  both high bits set; iconv gives the same for that pair."""
  rows = {}
  for row in range(0x21, 0x7F):
    cells = [0] * 256
    euc = euc_rows.get(row | 0x80, [0] * 256)
    for cell in range(0x21, 0x7F):
      text = conv.text(bytes([row | 0x80, cell | 0x80]))
      want = 0 if text is None else one_bmp(text, 'iso-2022-jp %02X %02X' % (row, cell))
      if euc[cell | 0x80] != want:
        raise SystemExit('iso-2022-jp %02X %02X: not the EUC-JP pair' % (row, cell))
      cells[cell] = want
    if any(cells):
      rows[row] = cells
  return rows


def tables():
  """[(set name, {lead: row of 256})] in the order of CharSetRows; an empty dict for a set
  whose codes above 7F are no characters."""
  out = []
  euc = None
  for name, codes, convert_as in char_set_rows():
    if codes == 'CodesSingleByte':
      rows = single_byte_table(name, Iconv(convert_as))
    elif codes in ('CodesDoubleByte', 'CodesShiftJis', 'CodesEucJp'):
      rows = double_byte_table(name, Iconv(convert_as))
      if codes == 'CodesEucJp':
        euc = (convert_as, rows)
    elif codes == 'CodesJis':
      if euc is None or euc[0] != convert_as:
        raise SystemExit('%s: no EUC-JP set before it converts as %s' % (name, convert_as))
      rows = jis_table(euc[1], Iconv(convert_as))
    elif codes == 'CodesAscii':
      rows = {}
    else:
      raise SystemExit('%s: codes %s unknown to this script' % (name, codes))
    out.append((name, rows))
  return out


def render():
  sets = tables()
  cells = [tuple([0] * 256)]  # row 0 of the cells: no characters
  where = {cells[0]: 0}
  users = [[]]
  index = []
  for name, rows in sets:
    lead_rows = [0] * 256
    for lead, row in sorted(rows.items()):
      key = tuple(row)
      if key not in where:
        where[key] = len(cells)
        cells.append(key)
        users.append([])
      lead_rows[lead] = where[key]
      users[where[key]].append('%s %02X' % (name, lead))
    index.append((name, lead_rows))
  if len(cells) > 0xFFFF:
    raise SystemExit('%d rows of cells do not fit a 16-bit index' % len(cells))

  out = []
  w = out.append
  w('// SPDX-License-Identifier: MIT')
  w('// Generated by tools/gen_convert_tables.py from glibc\'s iconv, whose every answer it checks;')
  w('// do not edit. The code points of the codes of each set of module/charsets.h; 0 marks a code')
  w('// that is no character of the set. Codes below 0x80 are ASCII in every set and not looked up.')
  w('#include "libxmltext/convert_tables.h"')
  w('')
  w('#include "module/charsets.h"')
  w('')
  w('// clang-format off')
  w('const uint16_t ConvertCells[][256] = {')
  for n, row in enumerate(cells):
    w('    {  // %d: %s' % (n, ', '.join((['no characters'] if n == 0 else []) + users[n])))
    for i in range(0, 256, 8):
      w('        /* %02X */ %s,' % (i, ', '.join('0x%04X' % v for v in row[i:i + 8])))
    w('    },')
  w('};')
  w('')
  w('const int ConvertCellRowCount = %d;' % len(cells))
  w('')
  w('// For each set, in the order of CharSetRows, the row of ConvertCells of each lead byte.')
  w('const uint16_t ConvertRows[CharSetRowCount][256] = {')
  for name, lead_rows in index:
    w('    {  // %s' % name)
    for i in range(0, 256, 16):
      w('        /* %X0 */ %s,' % (i // 16, ', '.join('%d' % v for v in lead_rows[i:i + 16])))
    w('    },')
  w('};')
  w('// clang-format on')
  w('')
  for n, (name, _) in enumerate(index):
    w('static_assert(FindCharSetRow("%s") == &CharSetRows[%d]);' % (name, n))
  return '\n'.join(out) + '\n'


def main():
  target = os.path.join(ROOT, 'libxmltext', 'convert_tables.cpp')
  args = sys.argv[1:]
  text = render()
  if args and args[0] == '--check':
    if len(args) > 1:
      target = args[1]
    with open(target, encoding='utf-8') as f:
      if f.read() != text:
        sys.stderr.write('%s is not what tools/gen_convert_tables.py writes: run it and commit\n'
                         % target)
        return 1
    return 0
  with open(target, 'w', encoding='utf-8') as f:
    f.write(text)
  return 0


if __name__ == '__main__':
  sys.exit(main())
