// SPDX-License-Identifier: MIT
// The common case of markup, read a window of held bytes at a time, for the read loop (which
// takes a whole tag so, without the scanner) and for the tag loop: outside comments and values
// quoted with apostrophes, with no bracket open, where nothing but quotation marks, "/" and ">"
// act. A byte is inside a value when the quotation marks before it are odd in number, so the
// ">" that closes the markup, and whether a "/" came before it, come out of a few masks, with
// no step per character.
#pragma once

#include <array>
#include <cstdint>

#include "extract/extract.h"
#include "input/loops.h"
#include "input/vectors.h"
#include "xmlfilter/xmlfilter.h"

// The classes of bytes a block tells apart in markup, one bit each, in the order of TagClass.
enum TagClass { QuoteClass, ApostropheClass, DashClass, BangClass, SlashClass, AngleClass,
                QuestionClass, BracketClass };
constexpr ByteClasses TagClasses = {{"\"", "'", "-", "!", "/", "<>", "?", "[]"}};

// Where a run of plain markup from a byte ended.
struct PlainMarkupEnd {
  uint32_t Length;  // the bytes taken, the closing ">" among them
  bool Closed;      // a ">" outside values closed the markup
  bool InValue;     // inside a value quoted with quotation marks, where the run ended
  bool Slash;       // a "/" among the bytes taken
};

// The run of plain markup from p, inside a value quoted with quotation marks or not (inValue),
// up to where the held bytes end: it ends after the first ">" outside values, or before the
// first byte anything else acts on (an apostrophe, "<", "[" or "]" outside a value, "?"
// anywhere, and with HighStops a byte from 0x80 up), or at end.
//
// Without HighStops the bytes from 0x80 up are taken with the others, as parts of characters
// whose bytes the loop does not look at: exact only for a caller that takes nothing unless the
// markup closes, for the bytes that close or count in markup ('"', ">", "/") are below 0x40,
// so in every decoder of single bytes each is a character by itself, never a trail byte.
// Blocks classifies by TagClasses.
template <typename Blocks, bool HighStops>
[[gnu::always_inline]] inline PlainMarkupEnd RunOfPlainMarkup(const uint8_t* p,
                                                             const uint8_t* end,
                                                             bool inValue) {
  constexpr int Width = Blocks::WindowWidth;
  static_assert(Width == 32);
  static_assert('"' < FirstTrailByte && '>' < FirstTrailByte && '/' < FirstTrailByte);
  const uint8_t* start = p;
  uint32_t in = inValue ? ~0u : 0;  // every bit: inside a value at the start of the window
  bool slash = false;
  for (;;) {
    size_t held = size_t(end - p);
    uint32_t valid = held < Width ? (1u << held) - 1 : ~0u;
    // Bit i: byte i is inside a value; an opening quotation mark counts as inside, a closing
    // one as outside.
    std::array<uint32_t, 8> masks = Blocks::ClassMasksIn(p);
    uint32_t inside = Blocks::PrefixParity(masks[QuoteClass] & valid) ^ in;
    uint32_t anywhere = masks[QuestionClass];
    if constexpr (HighStops)
      anywhere |= Blocks::HighIn(p);
    uint32_t outside = masks[AngleClass] | masks[ApostropheClass] | masks[BracketClass];
    uint32_t at = ((outside & ~inside) | anywhere) & valid;
    uint32_t slashes = masks[SlashClass];
    if (at != 0) {
      int n = __builtin_ctz(at);
      bool closed = p[n] == '>';
      slash |= (slashes & (at ^ (at - 1))) != 0;  // the byte at n is no "/"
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

// A tag taken whole: where it ends (null when it was not taken) and what the scanner would
// return for it. Two words, returned in registers.
struct ShortTag {
  const uint8_t* After;
  uint32_t Result;
};

// A start tag, an end tag or an empty-element tag from p, just after "<", that closes before
// end, whatever characters from 0x80 up stand in its values; null for everything else, which
// the scanner reads, and for a tag whose windows would pass end. For a caller that has checked
// the scan state (PlainMarkupMayStart, and no value open). The bytes that close or count in
// such a tag ('"', ">", "/") are below 0x40, so in every decoder of single bytes each is a
// character by itself, never a trail byte: the bytes between them need no decoding.
template <typename Blocks>
[[gnu::always_inline]] inline ShortTag ShortTagFrom(const uint8_t* p, const uint8_t* end) {
  constexpr int Width = Blocks::WindowWidth;
  static_assert('"' < FirstTrailByte && '>' < FirstTrailByte && '/' < FirstTrailByte);
  if (end - p <= Width || *p == '!' || *p == '?')
    return {nullptr, 0};
  bool endTag = *p == '/';
  const uint8_t* q = p + endTag;
  uint32_t in = 0;  // every bit: inside a value at the start of the window
  uint32_t slashes = 0;
  for (;;) {
    std::array<uint32_t, 8> masks = Blocks::ClassMasksIn(q);
    // Bit i: byte i is inside a value; an opening quotation mark counts as inside, a closing
    // one as outside.
    uint32_t inside = Blocks::PrefixParity(masks[QuoteClass]) ^ in;
    uint32_t at = ((masks[AngleClass] | masks[ApostropheClass] | masks[BracketClass]) & ~inside) |
                  masks[QuestionClass];
    if (at != 0) {
      int n = __builtin_ctz(at);
      if (q[n] != '>')
        return {nullptr, 0};
      slashes |= masks[SlashClass] & ((1u << n) - 1);
      return {q + n + 1, slashes != 0 ? ScanInnerSlash : endTag ? ScanEndTag : 0};
    }
    slashes |= masks[SlashClass];
    in = -(inside >> 31);
    q += Width;
    if (end - q <= Width)
      return {nullptr, 0};
  }
}

// The common case of markup for a read loop that holds the reader just after "<", in a
// decoder whose characters below 0x80 are bytes (UnitsOf Bytes): a tag that ShortTagFrom
// takes, through Path::TagFrom, a function of its own that has the registers to itself.
// Returns true with the tag taken and the scanner's result in result; false, having taken
// nothing.
template <typename Path>
[[gnu::always_inline]] inline bool TakeShortTag(XmlProc* proc, HeldReader& h, uint32_t& result) {
  if (!PlainMarkupMayStart(proc) || proc->InDoubleQuote != 0)
    return false;
  ShortTag tag = Path::TagFrom(h.Cur, h.End);
  if (tag.After == nullptr)
    return false;
  h.TookOneByteRun(tag.After - h.Cur);
  h.Cur = const_cast<uint8_t*>(tag.After);
  result = tag.Result;
  return true;
}
