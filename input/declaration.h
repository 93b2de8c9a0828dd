// SPDX-License-Identifier: MIT
// The XML declaration and its encoding label, read by one rule wherever they are read:
// detection reads the declaration through the reader, xmltext's --info and libxmltext's result
// read it from a document's first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xmlfilter/xmlfilter.h"

// A declaration is "<?xml", white space, and characters up to its '>', which must come among
// the CharsAfterXml characters after "xml" (else the open fails with OpenDeclarationUnclosed).
constexpr int CharsAfterXml = 1021;
constexpr int DeclarationRoom = 3 + CharsAfterXml;  // "xml", the characters before '>', a NUL

// The first bytes of a document that hold any declaration the module reads, in its widest
// form: a byte-order mark of two bytes, then "<?xml" and the characters after it in UTF-16.
constexpr size_t DeclarationHeadBytes = 2 + 2 * (5 + CharsAfterXml);

inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsQuote(char c) { return c == '\'' || c == '"'; }

// One character of a declaration as a byte, from nextByte(), which gives a byte or -1 when
// none is left: in single bytes (kind ModeKindCharSet) the byte itself, in UTF-16
// (ModeKindUtf16LE, ModeKindUtf16BE) the code unit when it is below 0x80 and 0x80 otherwise.
// No byte left arrives as 0xFF, which matches nothing.
template <typename NextByteFn>
inline char DeclarationChar(NextByteFn nextByte, uint16_t kind) {
  int b0 = nextByte();
  if (kind == ModeKindCharSet)
    return char(b0);
  int b1 = nextByte();
  if (b0 < 0 || b1 < 0)
    return char(0xFF);
  int unit = kind == ModeKindUtf16LE ? b1 << 8 | b0 : b0 << 8 | b1;
  return char(unit < 0x80 ? unit : 0x80);
}

// A declaration's text from "xml" to the character before its '>', NUL-terminated, and its
// encoding label in that text: the characters between the first quote of either kind after
// "encoding" and the next quote, ended early by a NUL among them.
struct Declaration {
  char Text[DeclarationRoom];
  const char* Label = nullptr;  // null when there is none
  size_t LabelLength = 0;
};

// Reads a declaration after its "<?" from next(), one character (as DeclarationChar gives it)
// a call: the three of "xml", then one at a time up to the one that decides. Only "xml" and
// white space make a
// declaration ("<?xml-" and "<?xmlx" open instructions of other names): for anything else 0,
// with no label. Returns OpenDeclarationUnclosed when the '>' does not come among the
// CharsAfterXml characters after "xml", else 0 with d's text and label.
template <typename NextFn>
int32_t ReadDeclaration(NextFn next, Declaration& d) {
  char* text = d.Text;
  d.Label = nullptr;
  for (int i = 0; i < 3; ++i)
    text[i] = next();
  if (std::memcmp(text, "xml", 3) != 0)
    return 0;
  int len = 3;
  for (int i = 0;; ++i) {
    if (i == CharsAfterXml)
      return OpenDeclarationUnclosed;
    char c = next();
    if (i == 0 && !IsXmlSpace(c))
      return 0;
    if (c == '>')
      break;
    text[len++] = c;
  }
  text[len] = '\0';

  const char* end = text + len;
  const char* open = end;
  for (const char* p = text; p + 8 <= end; ++p) {
    if (std::memcmp(p, "encoding", 8) == 0) {
      open = p;
      break;
    }
  }
  while (open < end && !IsQuote(*open))
    ++open;
  if (open == end)
    return 0;
  const char* close = open + 1;
  while (close < end && !IsQuote(*close))
    ++close;
  if (close < end) {
    d.Label = open + 1;
    d.LabelLength = strnlen(d.Label, size_t(close - d.Label));
  }
  return 0;
}

// The declaration at the start of a document's first n bytes, read as detection reads one: in
// single bytes after "<?", or in UTF-16 where 3C 00 3F 00 or 00 3C 00 3F start the bytes.
// After a byte-order mark, behind which detection reads none, in the form the mark gives.
// Returns whether a declaration with a label was read, the label in d.
inline bool ReadDeclarationAtStart(const uint8_t* bytes, size_t n, Declaration& d) {
  auto startsWith = [&](const char* mark, size_t len) {
    return n >= len && std::memcmp(bytes, mark, len) == 0;
  };
  size_t at = 0;
  uint16_t kind = ModeKindCharSet;
  if (startsWith("\xFE\xFF", 2)) {
    at = 2;
    kind = ModeKindUtf16BE;
  } else if (startsWith("\xFF\xFE", 2)) {
    at = 2;
    kind = ModeKindUtf16LE;
  } else if (startsWith("\xEF\xBB\xBF", 3) || startsWith("\xEF\xBF\xBE", 3)) {
    at = 3;
  } else if (startsWith("<\0?\0", 4)) {
    kind = ModeKindUtf16LE;
  } else if (startsWith("\0<\0?", 4)) {
    kind = ModeKindUtf16BE;
  }
  auto nextByte = [&] { return at < n ? int(bytes[at++]) : -1; };
  auto next = [&] { return DeclarationChar(nextByte, kind); };
  if (next() != '<' || next() != '?')
    return false;
  return ReadDeclaration(next, d) == 0 && d.Label != nullptr;
}
