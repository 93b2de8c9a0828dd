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
// up to where the held bytes end, in characters of the decoder's Units: it ends after the
// first ">" outside values, or before the first character anything else acts on (an
// apostrophe, "<", "[" or "]" outside a value, "?" anywhere, and with HighStops a byte from
// 0x80 up), or at end. Blocks classifies by TagClasses. A UTF-16 unit is of a class when its
// low byte is and its high byte is 0; every other unit is a character the run takes.
template <typename Blocks, RunUnits Units, bool HighStops>
[[gnu::always_inline]] inline PlainMarkupEnd RunOfPlainMarkup(const uint8_t* p,
                                                             const uint8_t* end,
                                                             bool inValue) {
  static_assert(Units != RunUnits::None && (Units == RunUnits::Bytes || !HighStops));
  constexpr int Width = Blocks::WindowWidth;
  constexpr uint32_t UnitBytes = Units == RunUnits::Bytes ? 1 : 2;
  static_assert(Width == 32);
  const uint8_t* start = p;
  uint32_t in = inValue ? ~0u : 0;  // every bit: inside a value at the start of the window
  bool slash = false;
  for (;;) {
    size_t held = size_t(end - p);
    // A unit is held when its last byte is.
    size_t usable = held < Width ? held - (held != 0 ? UnitBytes - 1 : 0) : Width;
    uint32_t valid = uint32_t((uint64_t(1) << usable) - 1);
    std::array<uint32_t, 8> masks = Blocks::ClassMasksIn(p);
    if constexpr (Units != RunUnits::Bytes) {
      // Bit i for the unit at p + i, i even.
      uint32_t zero = Blocks::ZeroIn(p);
      for (uint32_t& m : masks)
        m = (Units == RunUnits::Utf16LE ? m & (zero >> 1) : (m >> 1) & zero) & 0x55555555u;
    }
    uint32_t quotes = masks[QuoteClass] & valid;
    // Bit i: byte i is inside a value; an opening quotation mark counts as inside, a closing
    // one as outside.
    uint32_t inside = Blocks::PrefixParity(quotes) ^ in;
    uint32_t anywhere = masks[QuestionClass];
    if constexpr (HighStops)
      anywhere |= Blocks::HighIn(p);
    uint32_t outside = masks[AngleClass] | masks[ApostropheClass] | masks[BracketClass];
    uint32_t at = ((outside & ~inside) | anywhere) & valid;
    uint32_t slashes = masks[SlashClass];
    if (at != 0) {
      int n = __builtin_ctz(at);
      bool closed = p[n + (Units == RunUnits::Utf16BE)] == '>';
      slash |= (slashes & (at ^ (at - 1))) != 0;  // the character at n is no "/"
      return {uint32_t(p - start) + uint32_t(n) + (closed ? UnitBytes : 0), closed,
              (inside >> n & 1) != 0, slash};
    }
    slash |= (slashes & valid) != 0;
    if (held <= size_t(Width)) {
      bool last = (in != 0) != (__builtin_parity(quotes) != 0);
      return {uint32_t(p - start) + uint32_t(held & ~size_t(UnitBytes - 1)), false, last, slash};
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
// end, whatever other characters stand in its values; null for everything else, which the
// scanner reads, and for a tag whose windows would pass end (a tag in the last bytes of the
// buffer, one in 60 or so). For a caller that has checked the scan state (PlainMarkupMayStart,
// and no value open). In bytes, the bytes that close or count in such a tag ('"', ">", "/")
// are below 0x40, so in every decoder of single bytes each is a character by itself, never a
// trail byte: the bytes between them need no decoding. In UTF-16 every unit is a character.
template <typename Blocks, RunUnits Units>
[[gnu::always_inline]] inline ShortTag ShortTagFrom(const uint8_t* p, const uint8_t* end) {
  constexpr int Width = Blocks::WindowWidth;
  constexpr int UnitBytes = Units == RunUnits::Bytes ? 1 : 2;
  static_assert('"' < FirstTrailByte && '>' < FirstTrailByte && '/' < FirstTrailByte);
  if (end - p <= Width)
    return {nullptr, 0};
  // The first character, or 0 for a unit of no interest.
  int first = Units == RunUnits::Bytes   ? p[0]
              : Units == RunUnits::Utf16LE ? (p[1] == 0 ? p[0] : 0)
                                           : (p[0] == 0 ? p[1] : 0);
  if (first == '!' || first == '?')
    return {nullptr, 0};
  bool endTag = first == '/';
  const uint8_t* q = p + (endTag ? UnitBytes : 0);
  uint32_t in = 0;  // every bit: inside a value at the start of the window
  uint32_t slashes = 0;
  for (;;) {
    std::array<uint32_t, 8> masks = Blocks::ClassMasksIn(q);
    if constexpr (Units != RunUnits::Bytes) {
      uint32_t zero = Blocks::ZeroIn(q);  // bit i for the unit at q + i, i even
      for (uint32_t& m : masks)
        m = (Units == RunUnits::Utf16LE ? m & (zero >> 1) : (m >> 1) & zero) & 0x55555555u;
    }
    // Bit i: byte i is inside a value; an opening quotation mark counts as inside, a closing
    // one as outside.
    uint32_t inside = Blocks::PrefixParity(masks[QuoteClass]) ^ in;
    uint32_t at = ((masks[AngleClass] | masks[ApostropheClass] | masks[BracketClass]) & ~inside) |
                  masks[QuestionClass];
    if (at != 0) {
      int n = __builtin_ctz(at);
      if (q[n + (Units == RunUnits::Utf16BE)] != '>')
        return {nullptr, 0};
      slashes |= masks[SlashClass] & ((1u << n) - 1);
      return {q + n + UnitBytes, slashes != 0 ? ScanInnerSlash : endTag ? ScanEndTag : 0};
    }
    slashes |= masks[SlashClass];
    in = -(inside >> 31);
    q += Width;
    if (end - q <= Width)
      return {nullptr, 0};
  }
}

// A comment from p, just after "<", through the first "-->" after its "<!--", when that lies
// before end and no "?" (which XMP capture looks at) comes before it; null for everything
// else. In every decoder of single bytes "-", ">" and "?" are characters by themselves.
template <typename Blocks>
[[gnu::always_inline]] inline ShortTag ShortCommentFrom(const uint8_t* p, const uint8_t* end) {
  constexpr int Width = Blocks::WindowWidth;
  static_assert('-' < FirstTrailByte && '>' < FirstTrailByte && '?' < FirstTrailByte);
  if (end - p < 3 || p[1] != '-' || p[2] != '-')
    return {nullptr, 0};
  // Windows overlap by two bytes, so that a "-->" that starts in the last two is whole in the
  // next.
  for (const uint8_t* q = p + 3;; q += Width - 2) {
    ptrdiff_t held = end - q;
    uint32_t valid = ~0u;
    if (held < Width) [[unlikely]]
      valid = uint32_t((uint64_t(1) << held) - 1);
    std::array<uint32_t, 8> masks = Blocks::ClassMasksIn(q);
    uint32_t dashes = masks[DashClass] & valid;
    // Bit i: "-" at i and i + 1 and "<" or ">" at i + 2.
    uint32_t ends = dashes & (dashes >> 1) & ((masks[AngleClass] & valid) >> 2);
    uint32_t questions = masks[QuestionClass] & valid;
    for (; ends != 0; ends &= ends - 1) {
      int n = __builtin_ctz(ends);
      if (q[n + 2] != '>')
        continue;
      if (questions & ((1u << n) - 1))
        return {nullptr, 0};
      return {q + n + 3, 0};
    }
    if (questions != 0 || held <= Width)
      return {nullptr, 0};
  }
}

// The common case of markup for a read loop that holds the reader just after "<", in a
// decoder whose runs a window reads (UnitsOf not None): a tag that ShortTagFrom takes, or in
// bytes a comment that ShortCommentFrom takes, through Path::TagFrom and Path::CommentFrom,
// functions of their own that have the registers to themselves. Returns true with the
// tag taken and the scanner's result in result; false, having taken nothing.
template <ReadCharFn Read, typename Path>
[[gnu::always_inline]] inline bool TakeShortTag(XmlProc* proc, HeldReader& h, uint32_t& result) {
  if (!PlainMarkupMayStart(proc) || proc->InDoubleQuote != 0)
    return false;
  ShortTag tag = Path::template TagFrom<UnitsOf<Read>>(h.Cur, h.End);
  if constexpr (UnitsOf<Read> == RunUnits::Bytes) {
    if (tag.After == nullptr && h.Cur != h.End && *h.Cur == '!')
      tag = Path::CommentFrom(h.Cur, h.End);
  }
  if (tag.After == nullptr)
    return false;
  if constexpr (UnitsOf<Read> == RunUnits::Bytes)
    h.TookOneByteRun(tag.After - h.Cur);
  else
    h.TookRun((tag.After - h.Cur) / 2, 2);
  h.Cur = const_cast<uint8_t*>(tag.After);
  result = tag.Result;
  return true;
}
