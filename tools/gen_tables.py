#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes input/tables.cpp, the decoding tables of the sets that the module reads into Unicode,
and extract/htmlnames.cpp, the named character references of the HTML standard.

Every decoding value comes from Python's codecs, as a fresh Debian 12 machine has them
(/usr/bin/python3), except where the WHATWG Encoding Standard's indexes differ; those overrides
are listed below and nowhere else. The names come from Python's html.entities.html5, those
that end in ";". The files are committed; the test Generated.TablesAreWhatTheGeneratorWrites
runs this script with --check, which fails when a committed file differs from what it would
write.

    tools/gen_tables.py            rewrite both files
    tools/gen_tables.py --check    compare only
"""
import codecs
import html.entities
import os
import sys

# The single-byte sets without a row of their own, by the name the label table gives them, and
# the codec that supplies their upper half (bytes 0x80 to 0xFF; the lower half is ASCII).
SINGLE_BYTE_SETS = [
    ('ibm855', 'cp855'),
    ('ibm866', 'cp866'),
    ('iso-8859-8-i', 'iso8859_8'),
    ('iso-8859-10', 'iso8859_10'),
    ('iso-8859-13', 'iso8859_13'),
    ('iso-8859-14', 'iso8859_14'),
    ('iso-8859-15', 'iso8859_15'),
    ('iso-8859-16', 'iso8859_16'),
    ('koi8-r', 'koi8_r'),
    ('koi8-u', 'koi8_u'),
    ('macintosh', 'mac_roman'),
    ('windows-874', 'cp874'),
    ('windows-1250', 'cp1250'),
    ('windows-1251', 'cp1251'),
    ('windows-1252', 'cp1252'),
    ('windows-1253', 'cp1253'),
    ('windows-1254', 'cp1254'),
    ('windows-1255', 'cp1255'),
    ('windows-1257', 'cp1257'),
    ('windows-1258', 'cp1258'),
    ('x-mac-cyrillic', 'mac_cyrillic'),
]

# WHATWG overrides. In the windows-* sets a byte from 0x80 to 0x9F that the codepage leaves
# undefined is the C1 control of the same value (windows-1252: 81, 8D, 8F, 90 and 9D; the
# other sets have their own gaps); bytes above 0x9F stay undefined.
C1_FOR_UNDEFINED = {'windows-874', 'windows-1250', 'windows-1251', 'windows-1252',
                    'windows-1253', 'windows-1254', 'windows-1255', 'windows-1257',
                    'windows-1258'}
SINGLE_BYTE_OVERRIDES = {
    'windows-1255': {0xCA: 0x05BA},               # HEBREW POINT HOLAM HASER FOR VAV
    'koi8-u': {0xAE: 0x045E, 0xBE: 0x040E},       # the KOI8-RU letters, not box drawing
}
# gb18030 (and GBK, which WHATWG decodes the same way): the 2005 edition's exchange of U+1E3F
# and U+E7C7 between A8 BC and 81 35 F4 37, which the codec keeps in its 2000 form. The single
# byte 0x80 (U+20AC) is the decoder's, not a table entry.
GB18030_PAIR_OVERRIDES = {(0xA8, 0xBC): 0x1E3F}
GB18030_FOUR_OVERRIDES = {7457: 0xE7C7}           # pointer of 81 35 F4 37
# JIS X 0212 (EUC-JP 8F b1 b2): 0x2237 is FULLWIDTH TILDE, where the codec gives U+007E.
JIS0212_OVERRIDES = {(0xA2, 0xB7): 0xFF5E}


def decode_one(data, codec):
  try:
    text = data.decode(codec)
  except UnicodeDecodeError:
    return 0
  return ord(text) if len(text) == 1 else 0


def single_byte_upper(name, codec):
  upper = [decode_one(bytes([b]), codec) for b in range(0x80, 0x100)]
  if name in C1_FOR_UNDEFINED:
    for b in range(0x80, 0xA0):
      if upper[b - 0x80] == 0:
        upper[b - 0x80] = b
  for b, cp in SINGLE_BYTE_OVERRIDES.get(name, {}).items():
    upper[b - 0x80] = cp
  return upper


def gb18030_pairs():
  pairs = []
  for lead in range(0x81, 0xFF):
    for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFF)):
      cp = GB18030_PAIR_OVERRIDES.get((lead, trail))
      if cp is None:
        cp = decode_one(bytes([lead, trail]), 'gb18030')
      pairs.append(cp if cp < 0x10000 else 0)
  return pairs


def four_byte(pointer):
  b0, rest = divmod(pointer, 12600)
  b1, rest = divmod(rest, 1260)
  b2, b3 = divmod(rest, 10)
  return bytes([0x81 + b0, 0x30 + b1, 0x81 + b2, 0x30 + b3])


def gb18030_ranges():
  """Runs of four-byte pointers below 39420 whose code points rise with them."""
  runs = []
  for pointer in range(39420):
    cp = GB18030_FOUR_OVERRIDES.get(pointer)
    if cp is None:
      cp = decode_one(four_byte(pointer), 'gb18030')
    if cp == 0:
      raise SystemExit('four-byte pointer %d has no code point' % pointer)
    if runs and runs[-1][1] + (pointer - runs[-1][0]) == cp:
      continue
    runs.append((pointer, cp))
  return runs


def jis0212_rows():
  rows = []
  for b1 in range(0xA1, 0xFF):
    cells = []
    for b2 in range(0xA1, 0xFF):
      cp = JIS0212_OVERRIDES.get((b1, b2))
      if cp is None:
        cp = decode_one(bytes([0x8F, b1, b2]), 'euc_jp')
      cells.append(cp if cp < 0x10000 else 0)
    rows.append(cells)
  return rows


def hex_rows(values, per_row, label=None, indent='    '):
  lines = []
  for i in range(0, len(values), per_row):
    chunk = ', '.join('0x%04X' % v for v in values[i:i + per_row])
    prefix = indent + (label(i) if label else '')
    lines.append(prefix + chunk + ',')
  return lines


def render():
  out = []
  w = out.append
  w('// SPDX-License-Identifier: MIT')
  w('// Generated by tools/gen_tables.py from Python\'s codecs with the overrides listed there;')
  w('// do not edit. 0 marks a byte or sequence that the set leaves undefined.')
  w('#include "input/tables.h"')
  w('')
  w('// Laid out as the tables are read, a row of each a line: clang-format leaves them as they are.')
  w('// clang-format off')
  w('const SingleByteTable SingleByteTables[] = {')
  for name, codec in SINGLE_BYTE_SETS:
    w('    {"%s", {' % name)
    out.extend(hex_rows(single_byte_upper(name, codec), 8,
                        lambda i: '/* %X%X */ ' % (8 + i // 16, i % 16 // 8 * 8), '        '))
    w('    }},')
  w('};')
  w('const int SingleByteTableCount = %d;' % len(SINGLE_BYTE_SETS))
  w('')
  w('// Lead 81 to FE, trail 40 to 7E and 80 to FE: (lead - 0x81) * 190 + trail index.')
  w('const uint16_t Gb18030Pairs[Gb18030PairCount] = {')
  pairs = gb18030_pairs()
  out.extend(hex_rows(pairs, 10, lambda i: '/* %02X %02X */ ' % (
      0x81 + i // 190, (0x40 + i % 190) if i % 190 < 0x3F else (0x41 + i % 190))))
  w('};')
  w('')
  w('// Four-byte pointers below 39420: each run starts at Pointer with CodePoint and rises by one.')
  w('const Gb18030Range Gb18030Ranges[] = {')
  runs = gb18030_ranges()
  for i in range(0, len(runs), 6):
    w('    ' + ' '.join('{%d, 0x%04X},' % r for r in runs[i:i + 6]))
  w('};')
  w('const int Gb18030RangeCount = %d;' % len(runs))
  w('')
  rows = jis0212_rows()
  used = [i for i, cells in enumerate(rows) if any(cells)]
  index = [0xFF] * 94
  for n, i in enumerate(used):
    index[i] = n
  w('// JIS X 0212 row (b1 - 0xA1) to its place in Jis0212Cells; 0xFF: the row is empty.')
  w('const uint8_t Jis0212Rows[94] = {')
  for i in range(0, 94, 16):
    w('    ' + ' '.join('0x%02X,' % v for v in index[i:i + 16]))
  w('};')
  w('const uint16_t Jis0212Cells[][94] = {')
  for i in used:
    w('    {  // row %d (%02X)' % (i + 1, 0xA1 + i))
    out.extend(hex_rows(rows[i], 10, None, '        '))
    w('    },')
  w('};')
  w('// clang-format on')
  return '\n'.join(out) + '\n'


# The HTML names are found by a perfect hash: a name's FNV-1a hash with seed 0 picks one of
# HTML_BUCKETS buckets, whose seed, found here, makes the hash pick a slot of HTML_SLOTS that no
# other name has. extract/entity.cpp computes the same two hashes.
HTML_BUCKETS = 1024
HTML_SLOTS = 4096


def html_names():
  """(name without its ";", the one or two UTF-16 units it stands for), sorted by name."""
  names = []
  for key, text in html.entities.html5.items():
    if not key.endswith(';'):
      continue
    units = text.encode('utf-16-le')
    units = [int.from_bytes(units[i:i + 2], 'little') for i in range(0, len(units), 2)]
    if len(units) > 2 or 0 in units:
      raise SystemExit('%s stands for more than two units' % key)
    names.append((key[:-1], units + [0] * (2 - len(units))))
  return sorted(names)


def fnv1a(data, seed):
  h = 0x811C9DC5 ^ seed
  for b in data:
    h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
  return h


def html_hash(names):
  """The seed of each bucket, and each slot's name (its index + 1, 0 for none)."""
  buckets = [[] for _ in range(HTML_BUCKETS)]
  for i, (name, _) in enumerate(names):
    buckets[fnv1a(name.encode(), 0) % HTML_BUCKETS].append(i)
  seeds = [0] * HTML_BUCKETS
  slots = [0] * HTML_SLOTS
  for b in sorted(range(HTML_BUCKETS), key=lambda b: -len(buckets[b])):
    if not buckets[b]:
      continue
    for seed in range(1, 0x10000):
      chosen = [fnv1a(names[i][0].encode(), seed) % HTML_SLOTS for i in buckets[b]]
      if len(set(chosen)) == len(chosen) and not any(slots[c] for c in chosen):
        break
    else:
      raise SystemExit('no seed for bucket %d' % b)
    seeds[b] = seed
    for i, c in zip(buckets[b], chosen):
      slots[c] = i + 1
  return seeds, slots


def render_html():
  names = html_names()
  seeds, slots = html_hash(names)
  out = []
  w = out.append
  w('// SPDX-License-Identifier: MIT')
  w('// Generated by tools/gen_tables.py from Python\'s html.entities.html5; do not edit.')
  w('#include "extract/htmlnames.h"')
  w('')
  w('static_assert(HtmlNameBuckets == %d && HtmlNameSlotCount == %d);' % (HTML_BUCKETS, HTML_SLOTS))
  w('')
  w('// clang-format off')
  w('const char HtmlNameText[] =')
  text, at, line = '', [], ''
  for name, _ in names:
    at.append(len(text))
    text += name
    line += name
    if len(line) >= 80:
      w('    "%s"' % line)
      line = ''
  w('    "%s";' % line)
  w('')
  w('// Offset in HtmlNameText, length, and the UTF-16 units (the second 0 for one unit).')
  w('const HtmlName HtmlNames[] = {')
  for (name, (first, second)), offset in zip(names, at):
    w('    {%d, %d, 0x%04X, 0x%04X},  // %s' % (offset, len(name), first, second, name))
  w('};')
  w('const int HtmlNameCount = %d;' % len(names))
  w('')
  for decl, values in (('const uint16_t HtmlNameSeeds[HtmlNameBuckets] = {', seeds),
                       ('// Index in HtmlNames + 1 of the name in each slot, 0 for none.\n'
                        'const uint16_t HtmlNameSlots[HtmlNameSlotCount] = {', slots)):
    w(decl)
    for i in range(0, len(values), 16):
      w('    ' + ' '.join('%d,' % v for v in values[i:i + 16]))
    w('};')
    w('')
  w('// clang-format on')
  return '\n'.join(out) + '\n'


def main():
  here = os.path.dirname(os.path.abspath(__file__))
  tables = os.path.join(here, '..', 'input', 'tables.cpp')
  names = os.path.join(here, '..', 'extract', 'htmlnames.cpp')
  outputs = [(tables, render()), (names, render_html())]
  args = sys.argv[1:]
  if args and args[0] == '--check':
    if len(args) > 1:
      outputs = [(args[1], render())]
    failed = 0
    for target, text in outputs:
      with open(target, encoding='utf-8') as f:
        if f.read() != text:
          sys.stderr.write('%s is not what tools/gen_tables.py writes: run it and commit\n' % target)
          failed = 1
    return failed
  for target, text in outputs:
    with open(target, 'w', encoding='utf-8') as f:
      f.write(text)
  return 0


if __name__ == '__main__':
  sys.exit(main())
