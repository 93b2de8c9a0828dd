#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes README.md's list of encoding labels from input/labels.h, the module's only copy.

    tools/readme_labels.py            rewrite the list between the markers in README.md
    tools/readme_labels.py --check    fail when README.md's list is not what it would write
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LABELS = os.path.join(HERE, '..', 'input', 'labels.h')
README = os.path.join(HERE, '..', 'README.md')
BEGIN = '<!-- The labels below are written by tools/readme_labels.py from input/labels.h. -->'
END = '<!-- End of the labels. -->'

HOW = {
    'ReadAsRow': 'its row: codes of the set',
    'ReadAsTable': 'a table into Unicode',
    'ReadAsGb18030': 'tables into Unicode',
    'ReadAsUtf8': 'UTF-8',
    'ReadAsUtf16': 'UTF-16 when the bytes are (`3C 00 3F 00`, `00 3C 00 3F`), else UTF-8',
}


def sets():
  with open(LABELS, encoding='utf-8') as f:
    text = f.read()
  body = text[text.index('EncodingSets[] = {'):]
  body = body[:body.index('\n};')]
  entry = re.compile(r'\{"([^"]+)", (ReadAs\w+), \d+,\s*((?:"[^"]*"\s*)+)\}')
  for name, kind, literals in entry.findall(body):
    labels = ''.join(re.findall(r'"([^"]*)"', literals)).split(' ')
    yield name, kind, labels


def render():
  lines = [BEGIN, '', '| Set | Read as | Labels |', '|---|---|---|']
  for name, kind, labels in sets():
    lines.append('| %s | %s | %s |' % (name, HOW[kind], ' '.join('`%s`' % l for l in labels)))
  lines += ['', END]
  return '\n'.join(lines)


def main():
  with open(README, encoding='utf-8') as f:
    readme = f.read()
  start, end = readme.find(BEGIN), readme.find(END)
  if start < 0 or end < 0:
    sys.stderr.write('README.md has no label list between the markers\n')
    return 1
  updated = readme[:start] + render() + readme[end + len(END):]
  if sys.argv[1:] == ['--check']:
    if updated != readme:
      sys.stderr.write('README.md\'s label list is not current: run tools/readme_labels.py\n')
      return 1
    return 0
  with open(README, 'w', encoding='utf-8') as f:
    f.write(updated)
  return 0


if __name__ == '__main__':
  sys.exit(main())
