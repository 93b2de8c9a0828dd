// SPDX-License-Identifier: MIT
// The character decoders, the two-character give-back and the ISO-2022-JP escape step, and
// encoding detection. A decoder returns one 16-bit code (0xFFFF end of data) and records the
// bytes it took in LastWidth, shifting the old value to PrevWidth. The code is one of the
// document's character set, or a UTF-16 code unit for UTF-8, UTF-16 and the sets read
// through a table into Unicode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "input/reader.h"
#include "input/tables.h"
#include "xmlfilter/xmlfilter.h"

constexpr uint16_t EndOfData = 0xFFFF;
constexpr uint16_t Replacement = 0xFFFD;

// The decoders' bodies, inline so that a loop can take the bytes of a character without a
// call when the decoder is known for the whole loop: ReadUtf8Inline is the body of ReadUtf8,
// and so on. A decoder never takes a byte that is not there: its width is the bytes really
// taken, so a give-back never moves further than the character went. A character cut short
// by the end of data yields one 0xFFFD; once no byte is left every decoder yields 0xFFFF with
// width 0. Only the end of data is 0xFFFF: a character whose code would be 0xFFFF (U+FFFF,
// which XML has not, or the pair FF FF, which no double-byte set has) is 0xFFFD.

inline int32_t RecordWidth(XmlProc* proc, int32_t width, int32_t code) {
  proc->PrevWidth = proc->LastWidth;
  proc->LastWidth = width;
  return code;
}

// A code of the document that is the end-of-data value, as a character.
inline int32_t NotEndOfData(int32_t code) { return code == EndOfData ? Replacement : code; }

// A character cut off after taken bytes by the end of the bytes: one 0xFFFD of that width.
// When a failed host call ended them, the data goes on: the bytes go back and the character
// reads as the end of data, so that the read call stops at its first byte and the next one
// reads it whole. Out of line: the decoders' loops stay small.
int32_t CutAtEnd(XmlProc* proc, int32_t taken);

// Two-byte units: b0 and b1 as they come, or a cut-off character.
template <bool HighFirst>
inline int32_t ReadPair(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  int b1 = NextByte(r);
  if (b1 < 0)
    return CutAtEnd(proc, 1);
  return RecordWidth(proc, 2, NotEndOfData(HighFirst ? (b0 << 8 | b1) : (b1 << 8 | b0)));
}

inline int32_t ReadSingleByteInline(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  return b0 < 0 ? RecordWidth(proc, 0, EndOfData) : RecordWidth(proc, 1, b0);
}

inline int32_t ReadUtf16LEInline(XmlProc* proc) { return ReadPair<false>(proc); }
inline int32_t ReadUtf16BEInline(XmlProc* proc) { return ReadPair<true>(proc); }

// The two UTF-16 halves of a supplementary code point, 0x10000 to 0x10FFFF.
constexpr uint16_t HighSurrogate(uint32_t cp) { return uint16_t(0xD800 + ((cp - 0x10000) >> 10)); }
constexpr uint16_t LowSurrogate(uint32_t cp) { return uint16_t(0xDC00 + (cp & 0x3FF)); }
static_assert(HighSurrogate(0x1F600) == 0xD83D && LowSurrogate(0x1F600) == 0xDE00 &&
              HighSurrogate(0x10FFFF) == 0xDBFF && LowSurrogate(0x10FFFF) == 0xDFFF);

// The low half of a supplementary character whose high half was just returned: the byte at
// the reader's LowHalfAt (see ByteReader). Called with that byte taken.
inline bool AtLowHalf(const ByteReader* r) { return ReaderPosition(r) - 1 == r->LowHalfAt; }

// Returns the high half of code point cp (at least 0x10000) and leaves the last byte, just
// taken, for the low half: width covers the bytes before it.
inline int32_t SplitSupplementary(XmlProc* proc, uint32_t cp, int32_t width) {
  ByteReader* r = proc->Reader;
  StepBack(r, 1);
  r->LowHalfAt = ReaderPosition(r);
  r->LowHalf = LowSurrogate(cp);
  return RecordWidth(proc, width, HighSurrogate(cp));
}

// Above the low 16 bits of a decoder's result: the code is a Unicode character although the
// document's set is not Unicode (EUC-JP's three-byte characters). Only the places that emit a
// character look at it; every other reader takes the low 16 bits, which never hold markup.
constexpr int32_t UnicodeFlag = 0x10000;

// The trail byte of every set that the double-byte decoders read is 0x40 or above, so a lead
// followed by a lower byte (a tab, a line end, markup, a quote) is a cut character: that byte
// is not taken and starts the next character.
constexpr int FirstTrailByte = 0x40;

// A character cut short before byte b (-1 at the end of the bytes), which is given back to
// start the next character. Out of line: the decoders' loops stay small.
int32_t CutBefore(XmlProc* proc, int b);

// A lead byte b0 already taken: the pair, or a cut character that leaves its next byte.
inline int32_t ReadTrail(XmlProc* proc, int b0) {
  int b1 = NextByte(proc->Reader);
  if (b1 < FirstTrailByte) [[unlikely]]
    return CutBefore(proc, b1);
  return RecordWidth(proc, 2, NotEndOfData(b0 << 8 | b1));
}

// GB2312, Big5 and EUC-KR: every byte from 0x80 up is a lead byte.
inline int32_t ReadDoubleByteInline(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  return ReadTrail(proc, b0);
}

// Only 81 to 9F and E0 to FC lead a pair; every other byte, the half-width katakana A1 to DF
// among them, is one character whose code is the byte.
// A table, so that telling a lead byte takes one load and no branch per range: a branch on
// which range a byte is in goes wrong all the time in Japanese text, where kana (82, 83) and
// kanji (88 to 9F, E0 to EA) alternate.
constexpr auto ShiftJisLeads = [] {
  std::array<bool, 256> lead{};
  for (int b = 0x81; b <= 0xFC; ++b)
    lead[size_t(b)] = b <= 0x9F || b >= 0xE0;
  return lead;
}();
static_assert(ShiftJisLeads[0x81] && ShiftJisLeads[0x9F] && !ShiftJisLeads[0xA1] &&
              !ShiftJisLeads[0xDF] && ShiftJisLeads[0xE0] && ShiftJisLeads[0xFC] &&
              !ShiftJisLeads[0x80] && !ShiftJisLeads[0xFD]);

inline bool IsShiftJisLead(int b0) { return ShiftJisLeads[size_t(b0)]; }

inline int32_t ReadShiftJisInline(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (!IsShiftJisLead(b0))
    return RecordWidth(proc, 1, b0);
  return ReadTrail(proc, b0);
}

// JIS X 0212 row and cell, each 0xA1 to 0xFE, as Unicode; U+FFFD where the set has nothing.
inline uint16_t Jis0212Char(int b1, int b2) {
  uint8_t row = Jis0212Rows[b1 - 0xA1];
  uint16_t cp = row == 0xFF ? 0 : Jis0212Cells[row][b2 - 0xA1];
  return cp != 0 ? cp : Replacement;
}

// As the double-byte decoder, and 8F with two bytes A1 to FE is one JIS X 0212 character,
// returned as Unicode with UnicodeFlag. 8F followed by any other byte is cut after the 8F,
// and 8F b1 followed by a byte outside A1 to FE after b1; the byte that does not fit is not
// taken.
inline int32_t ReadEucJpInline(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  if (b0 != 0x8F)
    return ReadTrail(proc, b0);
  int b1 = NextByte(r);
  if (b1 < 0xA1 || b1 > 0xFE) {
    if (b1 < 0)
      return CutAtEnd(proc, 1);
    StepBack(r, 1);
    return RecordWidth(proc, 1, Replacement);
  }
  int b2 = NextByte(r);
  if (b2 < 0xA1 || b2 > 0xFE) {
    if (b2 < 0)
      return CutAtEnd(proc, 2);
    StepBack(r, 1);
    return RecordWidth(proc, 2, Replacement);
  }
  return RecordWidth(proc, 3, UnicodeFlag | Jis0212Char(b1, b2));
}

// Well-formed UTF-8 as the Unicode Standard defines it (lead C2 to F4, second byte A0 to BF
// after E0, 80 to 9F after ED, 90 to BF after F0, 80 to 8F after F4). An ill-formed sequence
// gives one U+FFFD for each maximal subpart, and a byte that cannot continue the sequence is
// not taken: C3 41 gives 0xFFFD, then "A"; E2 3C gives 0xFFFD, then a "<" that opens markup;
// C0 80 and ED A0 80 give one 0xFFFD per byte. F0 9F 98 80 gives the pair D83D DE00, one call
// each, the first of width 3 and the second of width 1.
inline int32_t ReadUtf8Sequence(XmlProc* proc, int b0) {
  ByteReader* r = proc->Reader;
  if (b0 < 0xC2 || b0 > 0xF4) {
    if (b0 < 0xC0 && AtLowHalf(r))
      return RecordWidth(proc, 1, r->LowHalf);
    return RecordWidth(proc, 1, Replacement);
  }
  int more = b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  uint32_t cp = uint32_t(b0) & (0x3Fu >> more);
  int low = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  int high = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  for (int taken = 1; taken <= more; ++taken) {
    int b = NextByte(r);
    if (b < low || b > high) {
      if (b < 0)
        return CutAtEnd(proc, taken);
      StepBack(r, 1);
      return RecordWidth(proc, taken, Replacement);
    }
    cp = cp << 6 | uint32_t(b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  if (cp >= 0x10000)
    return SplitSupplementary(proc, cp, 3);
  return RecordWidth(proc, more + 1, NotEndOfData(int32_t(cp)));
}

inline int32_t ReadUtf8Inline(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80) [[likely]]
    return RecordWidth(proc, 1, b0);
  return ReadUtf8Sequence(proc, b0);
}

// A single-byte set read into Unicode through the upper half in the reader; a byte the set
// leaves undefined gives U+FFFD.
inline int32_t ReadTableInline(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  uint16_t cp = r->UpperHalf[b0 - 0x80];
  return RecordWidth(proc, 1, cp != 0 ? cp : Replacement);
}

// The code point of a four-byte gb18030 pointer below 39420, from its run.
inline uint32_t Gb18030RangeChar(uint32_t pointer) {
  int lo = 0, hi = Gb18030RangeCount - 1;  // the first run starts at pointer 0
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (Gb18030Ranges[mid].Pointer <= pointer)
      lo = mid;
    else
      hi = mid - 1;
  }
  return Gb18030Ranges[lo].CodePoint + (pointer - Gb18030Ranges[lo].Pointer);
}

// gb18030, and GBK, which reads the same way: ASCII, 0x80 for U+20AC, a lead 81 to FE with a
// trail 40 to 7E or 80 to FE, or a lead, a digit, a byte 81 to FE and a digit. Supplementary
// characters (four-byte pointers from 189000) come as two halves, the high one of width 3.
// What does not form a character gives U+FFFD: a sequence that stops fitting gives back all
// but its lead byte; a whole pair or four bytes without a character are taken, except that an
// ASCII trail byte is left to start the next character.
inline int32_t ReadGb18030Inline(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80) {
    if (b0 >= '0' && b0 <= '9' && AtLowHalf(r)) [[unlikely]]
      return RecordWidth(proc, 1, r->LowHalf);
    return RecordWidth(proc, 1, b0);
  }
  if (b0 == 0x80)
    return RecordWidth(proc, 1, 0x20AC);
  if (b0 == 0xFF)
    return RecordWidth(proc, 1, Replacement);
  int b1 = NextByte(r);
  if (b1 < 0)
    return CutAtEnd(proc, 1);
  if (b1 >= '0' && b1 <= '9') {
    int taken = 1;  // after the lead
    int b2 = NextByte(r);
    taken += b2 >= 0;
    int b3 = -1;
    if (b2 >= 0x81 && b2 <= 0xFE) {
      b3 = NextByte(r);
      taken += b3 >= 0;
    }
    bool cut = b2 < 0 || (b3 < 0 && b2 >= 0x81 && b2 <= 0xFE);  // by the end of the bytes
    if (cut && r->RefillFailed)
      return CutAtEnd(proc, 1 + taken);
    if (b3 < '0' || b3 > '9') {
      StepBack(r, taken);
      return RecordWidth(proc, 1, Replacement);
    }
    uint32_t pointer = uint32_t(b0 - 0x81) * 12600 + uint32_t(b1 - '0') * 1260 +
                       uint32_t(b2 - 0x81) * 10 + uint32_t(b3 - '0');
    if (pointer < 39420)
      return RecordWidth(proc, 4, NotEndOfData(int32_t(Gb18030RangeChar(pointer))));
    if (pointer >= 189000 && pointer <= 1237575)
      return SplitSupplementary(proc, 0x10000 + (pointer - 189000), 3);
    return RecordWidth(proc, 4, Replacement);
  }
  int trail = b1 < 0x7F ? b1 - 0x40 : b1 - 0x41;
  uint16_t cp =
      b1 >= 0x40 && b1 != 0x7F && b1 != 0xFF ? Gb18030Pairs[(b0 - 0x81) * 190 + trail] : 0;
  if (cp != 0)
    return RecordWidth(proc, 2, cp);
  if (b1 < 0x80) {
    StepBack(r, 1);
    return RecordWidth(proc, 1, Replacement);
  }
  return RecordWidth(proc, 2, Replacement);
}

extern "C" {
int32_t ReadSingleByte(XmlProc* proc);
int32_t ReadUtf16LE(XmlProc* proc);
int32_t ReadUtf16BE(XmlProc* proc);
int32_t ReadDoubleByte(XmlProc* proc);
int32_t ReadJisPair(XmlProc* proc);
int32_t ReadUtf8(XmlProc* proc);
int32_t ReadShiftJis(XmlProc* proc);
int32_t ReadEucJp(XmlProc* proc);
int32_t ReadTable(XmlProc* proc);
int32_t ReadGb18030(XmlProc* proc);
}

// ReadIso2022Char's answer when no byte was left at the start of a character. End of data
// that comes after an escape sequence is an ordinary 0xFFFF instead.
constexpr int32_t NoByteAtStart = -2;
int32_t ReadIso2022Char(XmlProc* proc);

// Gives back the last decoded character; two calls give back the last two, newest first.
// End of data records width 0, so giving it back moves nothing.
inline void UngetChar(XmlProc* proc) {
  if (proc->LastWidth != 0)
    StepBack(proc->Reader, proc->LastWidth);
  proc->LastWidth = proc->PrevWidth;
  proc->PrevWidth = 0;
}

// The installed decoder, called through the context's pointer. As a loop's decoder it stands
// for "no inline body": the loop reads whatever the context has installed.
inline int32_t ReadThroughPointer(XmlProc* proc) { return proc->ReadChar(proc); }

inline uint16_t NextChar(XmlProc* proc) { return uint16_t(ReadThroughPointer(proc)); }

// Whether a decoder's results can carry UnicodeFlag, so that the places that emit characters
// test for it only there.
template <ReadCharFn Read>
constexpr bool MayFlagUnicode = Read == ReadEucJpInline || Read == ReadThroughPointer;

// One decoder: the function the context installs and its body for the loops that take
// characters inline (ReadThroughPointer for one they never inline).
template <ReadCharFn Read, ReadCharFn Body>
struct Decoder {
  static constexpr ReadCharFn Installed = Read;
  static constexpr ReadCharFn Inline = Body;
};
template <typename... Each>
struct DecoderList {};

// Every decoder, once. WithInlineDecoder tests for them in this order, the common ones first,
// and the loops that other files call are compiled for each body; DecoderNumber is a
// decoder's place here, from 1.
// clang-format off
using Decoders = DecoderList<Decoder<ReadUtf8, ReadUtf8Inline>,
                             Decoder<ReadSingleByte, ReadSingleByteInline>,
                             Decoder<ReadDoubleByte, ReadDoubleByteInline>,
                             Decoder<ReadUtf16LE, ReadUtf16LEInline>,
                             Decoder<ReadUtf16BE, ReadUtf16BEInline>,
                             Decoder<ReadShiftJis, ReadShiftJisInline>,
                             Decoder<ReadEucJp, ReadEucJpInline>,
                             Decoder<ReadTable, ReadTableInline>,
                             Decoder<ReadGb18030, ReadGb18030Inline>,
                             // installed only by the escape step, so never where loops inline
                             Decoder<ReadJisPair, ReadThroughPointer>>;
// clang-format on

// A small number per decoder, 0 for none; lets a remembered scan be tied to its decoder.
uint8_t DecoderNumber(ReadCharFn fn);

// Chooses the decoder, the kind in Mode and CharSet, leaving the reader and SavedPos at the
// first text byte. Returns 0, or OpenDeclarationUnclosed.
int32_t DetectEncoding(XmlProc* proc);
