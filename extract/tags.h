// SPDX-License-Identifier: MIT
// The common case of markup, read a window of held bytes at a time, for the read loop (which
// takes a whole tag so, without the scanner) and for the tag loop: outside comments and values
// quoted with apostrophes, with no bracket open, where nothing but quotation marks, "/" and ">"
// act. A byte is inside a value when the quotation marks before it are odd in number, so the
// ">" that closes the markup, and whether a "/" came before it, come out of a few masks, with
// no step per character.
#pragma once

#include <cstdint>

#include "extract/extract.h"
#include "input/loops.h"
#include "xmlfilter/xmlfilter.h"

// Bit i set where the bits of x up to and including bit i are odd in number.
inline uint32_t PrefixParity(uint32_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  return x ^ x << 16;
}

// Where a run of plain markup from a byte ended.
struct PlainMarkupEnd {
  uint32_t Length;  // the bytes taken, a character each; the closing ">" among them
  bool Closed;      // a ">" outside values closed the markup
  bool InValue;     // inside a value quoted with quotation marks, where the run ended
  bool Slash;       // a "/" among the bytes taken
};

// The run of plain markup from p, inside a value quoted with quotation marks or not (inValue),
// up to where the held bytes end: it ends after the first ">" outside values, or before the
// first byte anything else acts on (an apostrophe, "<", "[" or "]" outside a value, "?"
// anywhere, a byte from 0x80 up where the decoder Read must take it), or at end.
template <ReadCharFn Read, typename Blocks>
[[gnu::always_inline]] inline PlainMarkupEnd RunOfPlainMarkup(const uint8_t* p,
                                                             const uint8_t* end,
                                                             bool inValue) {
  constexpr int Width = Blocks::WindowWidth;
  static_assert(Width == 32);
  const uint8_t* start = p;
  uint32_t in = inValue ? ~0u : 0;  // every bit: inside a value at the start of the window
  bool slash = false;
  for (;;) {
    size_t held = size_t(end - p);
    uint32_t valid = held < Width ? (1u << held) - 1 : ~0u;
    // Bit i: byte i is inside a value; an opening quotation mark counts as inside, a closing
    // one as outside.
    uint32_t inside = PrefixParity(Blocks::template EqualIn<'"'>(p) & valid) ^ in;
    uint32_t closes = Blocks::template EqualIn<'>'>(p) & ~inside;
    uint32_t stops = Blocks::template EqualIn<'?'>(p) |
                     (Blocks::template EqualIn<'\'', '<', '[', ']'>(p) & ~inside);
    if constexpr (HighBytesStop<Read>)
      stops |= Blocks::HighIn(p);
    uint32_t slashes = Blocks::template EqualIn<'/'>(p);
    uint32_t at = (closes | stops) & valid;
    if (at != 0) {
      int n = __builtin_ctz(at);
      bool closed = (closes >> n & 1) != 0;
      slash |= (slashes & ((1u << n) - 1)) != 0;
      return {uint32_t(p - start) + uint32_t(n) + closed, closed, (inside >> n & 1) != 0, slash};
    }
    slash |= (slashes & valid) != 0;
    if (held <= size_t(Width)) {
      bool last = held == 0 ? in != 0 : (inside >> (held - 1) & 1) != 0;
      return {uint32_t(end - start), false, last, slash};
    }
    in = -(inside >> 31);
    p += Width;
  }
}

// Whether the scan state of the context lets a run of plain markup start: outside comments
// and values quoted with apostrophes.
inline bool PlainMarkupMayStart(const XmlProc* proc) {
  return (proc->Mode & ModeInComment) == 0 && proc->InSingleQuote == 0;
}

// The common case of markup for a read loop that holds the reader just after "<", in a
// decoder whose characters below 0x80 are bytes (UnitsOf Bytes): a start tag, an end tag or
// an empty-element tag that closes within the held bytes, taken whole. Returns true with the
// tag taken, the scan's result in result (what ScanMarkup would return); false, having taken
// nothing, for everything else, which the scanner reads.
template <ReadCharFn Read, typename Blocks>
[[gnu::always_inline]] inline bool TakeShortTag(XmlProc* proc, HeldReader& h, uint32_t& result) {
  if (h.Cur == h.End || !PlainMarkupMayStart(proc) || proc->InDoubleQuote != 0)
    return false;
  uint8_t first = *h.Cur;
  if (first == '!' || first == '?')
    return false;
  bool endTag = first == '/';
  PlainMarkupEnd run = RunOfPlainMarkup<Read, Blocks>(h.Cur + endTag, h.End, false);
  if (!run.Closed)
    return false;
  result = run.Slash ? ScanInnerSlash : endTag ? ScanEndTag : 0;
  uint32_t n = run.Length + endTag;
  h.Cur += n;
  h.TookOneByteRun(n);
  return true;
}
