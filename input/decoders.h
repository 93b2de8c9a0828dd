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

// The decoders' bodies, inline so that the read loop can take the bytes of a character
// without a call when the decoder is known for the whole read call. A decoder never takes a
// byte that is not there: its width is the bytes really taken, so a give-back never moves
// further than the character went. A character cut short by the end of data yields one
// 0xFFFD; once no byte is left every decoder yields 0xFFFF with width 0. Only the end of data
// is 0xFFFF: a character whose code would be 0xFFFF (U+FFFF, which XML has not, or the pair
// FF FF, which no double-byte set has) is 0xFFFD.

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
inline int32_t DecodePair(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  int b1 = NextByte(r);
  if (b1 < 0)
    return CutAtEnd(proc, 1);
  return RecordWidth(proc, 2, NotEndOfData(HighFirst ? (b0 << 8 | b1) : (b1 << 8 | b0)));
}

inline int32_t DecodeSingleByte(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  return b0 < 0 ? RecordWidth(proc, 0, EndOfData) : RecordWidth(proc, 1, b0);
}

inline int32_t DecodeUtf16LE(XmlProc* proc) { return DecodePair<false>(proc); }
inline int32_t DecodeUtf16BE(XmlProc* proc) { return DecodePair<true>(proc); }

// The low half of a supplementary character whose high half was just returned: the byte at
// the reader's LowHalfAt (see ByteReader). Called with that byte taken.
inline bool AtLowHalf(const ByteReader* r) { return ReaderPosition(r) - 1 == r->LowHalfAt; }

// Returns the high half of code point cp (at least 0x10000) and leaves the last byte, just
// taken, for the low half: width covers the bytes before it.
inline int32_t SplitSupplementary(XmlProc* proc, uint32_t cp, int32_t width) {
  ByteReader* r = proc->Reader;
  StepBack(r, 1);
  r->LowHalfAt = ReaderPosition(r);
  r->LowHalf = uint16_t(0xDC00 + (cp & 0x3FF));
  return RecordWidth(proc, width, int32_t(0xD800 + ((cp - 0x10000) >> 10)));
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
inline int32_t DecodeTrail(XmlProc* proc, int b0) {
  int b1 = NextByte(proc->Reader);
  if (b1 < FirstTrailByte) [[unlikely]]
    return CutBefore(proc, b1);
  return RecordWidth(proc, 2, NotEndOfData(b0 << 8 | b1));
}

// GB2312, Big5 and EUC-KR: every byte from 0x80 up is a lead byte.
inline int32_t DecodeDoubleByte(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  return DecodeTrail(proc, b0);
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

inline int32_t DecodeShiftJis(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (!IsShiftJisLead(b0))
    return RecordWidth(proc, 1, b0);
  return DecodeTrail(proc, b0);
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
inline int32_t DecodeEucJp(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  if (b0 != 0x8F)
    return DecodeTrail(proc, b0);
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
inline int32_t DecodeUtf8Sequence(XmlProc* proc, int b0) {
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

inline int32_t DecodeUtf8(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80) [[likely]]
    return RecordWidth(proc, 1, b0);
  return DecodeUtf8Sequence(proc, b0);
}

// A single-byte set read into Unicode through the upper half in the reader; a byte the set
// leaves undefined gives U+FFFD.
inline int32_t DecodeTable(XmlProc* proc) {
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
inline int32_t DecodeGb18030(XmlProc* proc) {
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

// ReadIso2022Char's answer when no byte was left at the start of the character. End of data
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

inline int32_t ReadInstalled(XmlProc* proc) { return proc->ReadChar(proc); }

// Whether a decoder's results can carry UnicodeFlag, so that the places that emit characters
// test for it only there.
template <int32_t (*Decode)(XmlProc*)>
constexpr bool MayFlagUnicode = Decode == DecodeEucJp || Decode == ReadInstalled;

inline uint16_t NextChar(XmlProc* proc) { return uint16_t(ReadInstalled(proc)); }

// One decoder: the function the context installs, its body for the loops that take characters
// inline (ReadInstalled for one they never inline), and whether WithInlineDecoder<true> inlines
// it too.
template <ReadCharFn Read, int32_t (*Body)(XmlProc*), bool Common>
struct Decoder {
  static constexpr ReadCharFn Installed = Read;
  static constexpr int32_t (*Inline)(XmlProc*) = Body;
  static constexpr bool IsCommon = Common;
  static constexpr bool IsUncommon = Body != ReadInstalled && !Common;
};
template <typename... Each>
struct DecoderList {};

// Every decoder, once. WithInlineDecoder tests for them in this order, the common ones first;
// DecoderNumber is a decoder's place here, from 1; IsUncommonDecoder reads the last column.
// clang-format off
using Decoders = DecoderList<Decoder<ReadUtf8, DecodeUtf8, true>,
                             Decoder<ReadSingleByte, DecodeSingleByte, true>,
                             Decoder<ReadDoubleByte, DecodeDoubleByte, true>,
                             Decoder<ReadUtf16LE, DecodeUtf16LE, true>,
                             Decoder<ReadUtf16BE, DecodeUtf16BE, true>,
                             Decoder<ReadShiftJis, DecodeShiftJis, false>,
                             Decoder<ReadEucJp, DecodeEucJp, false>,
                             Decoder<ReadTable, DecodeTable, false>,
                             Decoder<ReadGb18030, DecodeGb18030, false>,
                             // installed only by the escape step, so never where loops inline
                             Decoder<ReadJisPair, ReadInstalled, false>>;
// clang-format on

// A small number per decoder, 0 for none; lets a remembered scan be tied to its decoder.
uint8_t DecoderNumber(ReadCharFn fn);

// Chooses the decoder, the kind in Mode and CharSet, leaving the reader and SavedPos at the
// first text byte. Returns 0, or OpenDeclarationUnclosed.
int32_t DetectEncoding(XmlProc* proc);

// Runs run.operator()<Decode>() with the inline body of the installed decoder, so that a loop
// over many characters takes them without a call each; with an unknown decoder, through the
// pointer. Only for stretches in which the decoder cannot change: outside ISO-2022-JP
// documents, where nothing switches it. With Common, only the decoders of UTF-8, UTF-16 and
// the rows' single-byte and double-byte sets (but Shift_JIS and EUC-JP) are inlined: a
// caller that keeps the others out of line passes false for them.
// The if-chain over the list, written out by the compiler: always inline, so that each caller
// gets the chain it had by hand, and no call per decoder.
template <bool Common, typename Run, typename First, typename... Rest>
[[gnu::always_inline]] inline auto DispatchDecoder(ReadCharFn decoder, Run& run,
                                                   DecoderList<First, Rest...>) {
  if constexpr (First::Inline != ReadInstalled && (First::IsCommon || !Common)) {
    if (decoder == First::Installed)
      return run.template operator()<First::Inline>();
  }
  if constexpr (sizeof...(Rest) == 0)
    return run.template operator()<ReadInstalled>();
  else
    return DispatchDecoder<Common>(decoder, run, DecoderList<Rest...>{});
}

template <bool Common = false, typename Run>
inline auto WithInlineDecoder(XmlProc* proc, Run run) {
  return DispatchDecoder<Common>(proc->ReadChar, run, Decoders{});
}

// Whether WithInlineDecoder<true> leaves the installed decoder out although it has a body.
template <typename... Each>
inline bool IsUncommonIn(ReadCharFn decoder, DecoderList<Each...>) {
  return ((Each::IsUncommon && decoder == Each::Installed) || ...);
}
inline bool IsUncommonDecoder(ReadCharFn decoder) { return IsUncommonIn(decoder, Decoders{}); }

// The reader's position and the width history held in registers by a loop over many
// characters, so that a character takes no load or store of the reader or the context. The
// loop puts them back (Store) before anything else reads or gives back characters, and takes
// them again (Load) afterwards. End is where the bytes of the buffer not yet handed out end.
struct HeldReader {
  uint8_t* Cur;
  uint8_t* End;
  int32_t PrevWidth, LastWidth;
  // Set by TakeTestedChar when the character it took carries UnicodeFlag; the loop that
  // emits it clears it.
  bool Unicode = false;

  void Load(const XmlProc* proc) {
    const ByteReader* r = proc->Reader;
    Cur = r->Cur;
    End = r->Cur + r->Avail;
    PrevWidth = proc->PrevWidth;
    LastWidth = proc->LastWidth;
  }
  void Store(XmlProc* proc) const {
    ByteReader* r = proc->Reader;
    r->Cur = Cur;
    r->Avail = int32_t(End - Cur);
    proc->PrevWidth = PrevWidth;
    proc->LastWidth = LastWidth;
    AssertReaderHolds(r);
  }
  int32_t Took(int32_t width, int32_t code) {
    PrevWidth = LastWidth;
    LastWidth = width;
    return code;
  }
  // The history after n >= 1 characters of width bytes each, taken since it was last written.
  void TookRun(ptrdiff_t n, int32_t width) {
    PrevWidth = n >= 2 ? width : LastWidth;
    LastWidth = width;
  }
  void TookOneByteRun(ptrdiff_t n) { TookRun(n, 1); }
};

// The double-byte decoders, whose common case is a byte below 0x80 or a whole pair.
template <int32_t (*Decode)(XmlProc*)>
constexpr bool IsDoubleByteDecoder =
    Decode == DecodeDoubleByte || Decode == DecodeShiftJis || Decode == DecodeEucJp;

// Whether the byte b0 leads more than a character of one byte.
template <int32_t (*Decode)(XmlProc*)>
inline bool IsLeadOf(int b0) {
  return Decode == DecodeShiftJis ? IsShiftJisLead(b0) : b0 >= 0x80;
}

// Whether FF leads a pair in such a decoder, so that the pair FF FF, whose code is the
// end-of-data value, can come: not in Shift_JIS.
template <int32_t (*Decode)(XmlProc*)>
constexpr bool FFLeads = Decode != DecodeShiftJis;

// How the common case of such a decoder takes the byte b0, with b1 the byte after it (-1 when
// that is not in the buffer): 1, as a character of one byte; 2, as a pair with b1; 0, not at
// all (a cut character, the pair FF FF, or EUC-JP's three-byte lead 8F: the decoder itself
// decides).
template <int32_t (*Decode)(XmlProc*)>
inline int HeldPairWidth(int b0, int b1) {
  if (!IsLeadOf<Decode>(b0))
    return 1;
  if constexpr (Decode == DecodeEucJp) {
    if (b0 == 0x8F)
      return 0;
  }
  if constexpr (FFLeads<Decode>) {
    if ((b0 & b1) == 0xFF)
      return 0;
  }
  return b1 >= FirstTrailByte ? 2 : 0;
}

// The common case of the decoder Decode, taken from held bytes: a character whose bytes all
// lie in the buffer and that the decoder would return as they stand (an ASCII byte in UTF-8,
// any byte of a single-byte set, a lead byte and its trail in a double-byte set, a UTF-16
// unit). -1 for every other case, which the caller hands to Decode itself through the reader:
// the end of the buffer, the longer UTF-8 sequences (and so the low half of a pair), a cut
// character, a decoder without a common case (the tables into Unicode, among them gb18030,
// whose low halves are digits that only the decoder tells from digits).
template <int32_t (*Decode)(XmlProc*)>
inline int32_t TakeCommon(HeldReader& h) {
  if (h.Cur == h.End) [[unlikely]]
    return -1;
  if constexpr (Decode == DecodeUtf8) {
    if (*h.Cur >= 0x80)
      return -1;
    return h.Took(1, *h.Cur++);
  } else if constexpr (Decode == DecodeSingleByte) {
    return h.Took(1, *h.Cur++);
  } else if constexpr (IsDoubleByteDecoder<Decode>) {
    int b0 = h.Cur[0];
    switch (HeldPairWidth<Decode>(b0, h.End - h.Cur >= 2 ? h.Cur[1] : -1)) {
      case 1:
        ++h.Cur;
        return h.Took(1, b0);
      case 2: {
        int32_t code = b0 << 8 | h.Cur[1];
        h.Cur += 2;
        return h.Took(2, code);
      }
      default:
        return -1;
    }
  } else if constexpr (Decode == DecodeUtf16LE || Decode == DecodeUtf16BE) {
    if (h.End - h.Cur < 2)
      return -1;
    int32_t code = Decode == DecodeUtf16LE ? h.Cur[1] << 8 | h.Cur[0] : h.Cur[0] << 8 | h.Cur[1];
    h.Cur += 2;
    return h.Took(2, NotEndOfData(code));
  } else {
    return -1;
  }
}

// A set of characters below 256 as a table of 256 flags, so that a loop asks "does this one
// need anything but the plain path" with one load and no branch per character class; the
// answer is almost always no. Built from a string literal, whose every character but the
// terminating one is a member (so "\0" can be one).
struct CharTable {
  bool Member[256] = {};
  constexpr CharTable() = default;
  template <size_t N>
  constexpr explicit CharTable(const char (&chars)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
      Member[uint8_t(chars[i])] = true;
  }
  constexpr bool Has(uint16_t c) const { return (c < 256) & Member[c & 0xFF]; }
};

// Decoders whose characters are mostly of one byte. (Double-byte documents are mostly pairs:
// a test for one byte first would cost them more than it saves.)
template <int32_t (*Decode)(XmlProc*)>
constexpr bool HasOneByteCharacters = Decode == DecodeUtf8 || Decode == DecodeSingleByte;

// For such a decoder, the bytes that are by themselves a character that a loop acting on Acts
// passes by, so that one load answers both questions of the common case.
template <int32_t (*Decode)(XmlProc*), const CharTable& Acts>
constexpr CharTable PassedBytes = [] {
  CharTable passed;
  for (int b = 0; b < 256; ++b)
    passed.Member[b] = !Acts.Member[b] && (b < 0x80 || Decode == DecodeSingleByte);
  return passed;
}();

// Whether no byte that Decode passes by itself is the reader's stop byte, so that a run of
// passed bytes ends at the end of the held bytes without a test for it: in UTF-8 no byte from
// 0x80 up is a character by itself.
template <int32_t (*Decode)(XmlProc*)>
constexpr bool RunsEndAtStopByte = Decode == DecodeUtf8;
static_assert(ReaderStopByte >= 0x80);

// Whether the byte at cur is one that a loop acting on the characters of passed passes by:
// for UTF-8, the stop byte answers no at the end of the held bytes.
template <int32_t (*Decode)(XmlProc*)>
inline bool AtPassedByte(const uint8_t* cur, const uint8_t* end, const CharTable& passed) {
  if constexpr (RunsEndAtStopByte<Decode>)
    return passed.Member[*cur];
  else
    return cur != end && passed.Member[*cur];
}

// The next character for a loop that holds the reader: the common case from the held bytes,
// anything else through Decode with the reader put back and taken again.
template <int32_t (*Decode)(XmlProc*)>
inline uint16_t TakeChar(XmlProc* proc, HeldReader& h) {
  int32_t v = TakeCommon<Decode>(h);
  if (v < 0) [[unlikely]] {
    h.Store(proc);
    v = Decode(proc);
    h.Load(proc);
  }
  return uint16_t(v);
}

// Passes by, in the held bytes, the run of one-byte characters that passed holds (for a
// decoder with one-byte characters, a table made by PassedBytes): markup between the
// characters the tag loop acts on. Returns whether it passed any; the width history is as if
// they had been taken one by one.
template <int32_t (*Decode)(XmlProc*)>
inline bool SkipPassedBytes(HeldReader& h, const CharTable& passed) {
  if constexpr (HasOneByteCharacters<Decode>) {
    uint8_t* p = h.Cur;
    if (!AtPassedByte<Decode>(p, h.End, passed))
      return false;
    do
      ++p;
    while (AtPassedByte<Decode>(p, h.End, passed));
    h.TookOneByteRun(p - h.Cur);
    h.Cur = p;
    return true;
  } else {
    return false;
  }
}

// TakeChar for a loop that passes most characters by: also tells whether the loop acts on
// this one (Acts holds it, or it is the end of data). Each case is tested on its own path,
// where the compiler knows what the character can be: a byte that is a passed character by
// itself, then the rest of the common case, then the decoder through the reader. A loop that
// has just run SkipPassedBytes over a subset of Acts' passed bytes passes NotPassed: the byte
// it stopped at is none of them.
template <int32_t (*Decode)(XmlProc*), const CharTable& Acts, bool NotPassed = false>
inline bool TakeTestedChar(XmlProc* proc, HeldReader& h, uint16_t& c) {
  if constexpr (HasOneByteCharacters<Decode> && !NotPassed) {
    if (AtPassedByte<Decode>(h.Cur, h.End, PassedBytes<Decode, Acts>)) [[likely]] {
      c = uint16_t(h.Took(1, *h.Cur++));
      return false;
    }
  } else if constexpr (IsDoubleByteDecoder<Decode>) {
    // A pair is never acted on; a byte of one character is tested as it stands. Lead and
    // trail are tested together, in one branch that goes as the lead goes: after a byte of
    // one character the next byte is anything.
    if (h.Cur + 1 < h.End) [[likely]] {  // Cur + 1 stays within the buffer and its stop byte
      int32_t b0 = h.Cur[0], b1 = h.Cur[1];
      bool pair = IsLeadOf<Decode>(b0) & (b1 >= FirstTrailByte) &
                  (Decode != DecodeEucJp || b0 != 0x8F) & (!FFLeads<Decode> || (b0 & b1) != 0xFF);
      if (pair) [[likely]] {
        c = uint16_t(h.Took(2, b0 << 8 | b1));
        h.Cur += 2;
        return false;  // a pair is never acted on
      }
      if (!IsLeadOf<Decode>(b0)) {
        c = uint16_t(h.Took(1, b0));
        ++h.Cur;
        return Acts.Member[b0];
      }
    }
  }
  int32_t v = TakeCommon<Decode>(h);
  if (v >= 0) [[likely]] {  // never the end of data, which only the decoder itself meets
    c = uint16_t(v);
    return Acts.Has(c);
  }
  h.Store(proc);
  v = Decode(proc);
  h.Load(proc);
  c = uint16_t(v);
  if constexpr (MayFlagUnicode<Decode>) {
    h.Unicode = (v & UnicodeFlag) != 0;
    return h.Unicode | Acts.Has(c) | (c == EndOfData);
  }
  return Acts.Has(c) | (c == EndOfData);
}
