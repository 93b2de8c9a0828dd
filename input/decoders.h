// The character decoders, the two-character give-back and the ISO-2022-JP escape step, and
// encoding detection. A decoder returns one 16-bit code of the document's character set
// (0xFFFF end of data) and records the bytes it took in LastWidth, shifting the old value to
// PrevWidth.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/reader.h"
#include "module/xmlfilter.h"

constexpr uint16_t EndOfData = 0xFFFF;
constexpr uint16_t Replacement = 0xFFFD;

// The decoders' bodies, inline so that the read loop can take the bytes of a character
// without a call when the decoder is known for the whole read call. A decoder never takes a
// byte that is not there: its width is the bytes really taken, so a give-back never moves
// further than the character went. A character cut short by the end of data yields one
// 0xFFFD; once no byte is left every decoder yields 0xFFFF with width 0.

inline int32_t RecordWidth(XmlProc* proc, int32_t width, int32_t code) {
  proc->PrevWidth = proc->LastWidth;
  proc->LastWidth = width;
  return code;
}

// Two-byte units: b0 and b1 as they come, or a cut-off character.
template <bool HighFirst>
inline int32_t DecodePair(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  int b1 = NextByte(r);
  if (b1 < 0)
    return RecordWidth(proc, 1, Replacement);
  return RecordWidth(proc, 2, HighFirst ? (b0 << 8 | b1) : (b1 << 8 | b0));
}

inline int32_t DecodeSingleByte(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  return b0 < 0 ? RecordWidth(proc, 0, EndOfData) : RecordWidth(proc, 1, b0);
}

inline int32_t DecodeUtf16LE(XmlProc* proc) { return DecodePair<false>(proc); }
inline int32_t DecodeUtf16BE(XmlProc* proc) { return DecodePair<true>(proc); }

// Every byte from 0x80 up is a lead byte, whatever the character set; the trail byte is not
// tested. Shift_JIS one-byte katakana (A1 to DF) are therefore taken as lead bytes too.
inline int32_t DecodeDoubleByte(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80)
    return RecordWidth(proc, 1, b0);
  int b1 = NextByte(r);
  if (b1 < 0)
    return RecordWidth(proc, 1, Replacement);
  return RecordWidth(proc, 2, b0 << 8 | b1);
}

// Continuation bytes are not checked: C3 41 gives 0x00C1, C0 80 gives 0, ED A0 80 gives
// 0xD800. A lone continuation byte gives 0xFFFD. A sequence of four bytes or more gives one
// 0xFFFD and consumes all of its bytes (the lead byte's count of top 1-bits).
inline int32_t DecodeUtf8(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return RecordWidth(proc, 0, EndOfData);
  if (b0 < 0x80) [[likely]]
    return RecordWidth(proc, 1, b0);
  int n = b0 == 0xFF ? 8 : __builtin_clz(~uint32_t(b0) << 24);  // top 1-bits of b0: 1 to 8
  if (n == 1)
    return RecordWidth(proc, 1, Replacement);
  uint32_t code = uint32_t(b0) & (0x7Fu >> n);
  for (int taken = 1; taken < n; ++taken) {
    int b = NextByte(r);
    if (b < 0)
      return RecordWidth(proc, taken, Replacement);
    code = code << 6 | (b & 0x3F);
  }
  return RecordWidth(proc, n, n <= 3 ? int32_t(code & 0xFFFF) : Replacement);
}

extern "C" {
int32_t ReadSingleByte(XmlProc* proc);
int32_t ReadUtf16LE(XmlProc* proc);
int32_t ReadUtf16BE(XmlProc* proc);
int32_t ReadDoubleByte(XmlProc* proc);
int32_t ReadJisPair(XmlProc* proc);
int32_t ReadUtf8(XmlProc* proc);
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

inline uint16_t NextChar(XmlProc* proc) {
  return uint16_t(ReadInstalled(proc));
}

// A small number per decoder, 0 for none; lets a remembered scan be tied to its decoder.
uint8_t DecoderNumber(ReadCharFn fn);

// Chooses the decoder, the kind in Mode and CharSet, leaving the reader at the first text
// byte. Returns 0, or OpenDeclarationUnclosed.
int32_t DetectEncoding(XmlProc* proc);

// Runs run.operator()<Decode>() with the inline body of the installed decoder, so that a loop
// over many characters takes them without a call each; with an unknown decoder, through the
// pointer. Only for stretches in which the decoder cannot change: outside ISO-2022-JP
// documents, where nothing switches it.
template <typename Run>
inline auto WithInlineDecoder(XmlProc* proc, Run run) {
  ReadCharFn decoder = proc->ReadChar;
  if (decoder == ReadUtf8)
    return run.template operator()<DecodeUtf8>();
  if (decoder == ReadSingleByte)
    return run.template operator()<DecodeSingleByte>();
  if (decoder == ReadDoubleByte)
    return run.template operator()<DecodeDoubleByte>();
  if (decoder == ReadUtf16LE)
    return run.template operator()<DecodeUtf16LE>();
  if (decoder == ReadUtf16BE)
    return run.template operator()<DecodeUtf16BE>();
  return run.template operator()<ReadInstalled>();
}

// The reader's position and the width history held in registers by a loop over many
// characters, so that a character takes no load or store of the reader or the context. The
// loop puts them back (Store) before anything else reads or gives back characters, and takes
// them again (Load) afterwards. End is where the bytes of the buffer not yet handed out end.
struct HeldReader {
  uint8_t* Cur;
  uint8_t* End;
  int32_t PrevWidth, LastWidth;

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
  }
  int32_t Took(int32_t width, int32_t code) {
    PrevWidth = LastWidth;
    LastWidth = width;
    return code;
  }
};

// The common case of the decoder Decode, taken from held bytes: a character whose bytes all
// lie in the buffer and that the decoder would return as they stand (an ASCII byte in UTF-8,
// any byte of a single-byte set, a lead byte and its trail in a double-byte set, a UTF-16
// unit). -1 for every other case, which the caller hands to Decode itself through the reader:
// the end of the buffer, the longer UTF-8 sequences, a decoder without a common case.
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
  } else if constexpr (Decode == DecodeDoubleByte) {
    if (*h.Cur < 0x80)
      return h.Took(1, *h.Cur++);
    if (h.End - h.Cur < 2)
      return -1;
    int32_t code = h.Cur[0] << 8 | h.Cur[1];
    h.Cur += 2;
    return h.Took(2, code);
  } else if constexpr (Decode == DecodeUtf16LE || Decode == DecodeUtf16BE) {
    if (h.End - h.Cur < 2)
      return -1;
    int32_t code = Decode == DecodeUtf16LE ? h.Cur[1] << 8 | h.Cur[0] : h.Cur[0] << 8 | h.Cur[1];
    h.Cur += 2;
    return h.Took(2, code);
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

// Passes by, in the held bytes, the run of one-byte characters that a loop acting on Acts
// passes by without looking (markup between the characters the tag loop acts on). Returns
// whether it passed any; the width history is as if they had been taken one by one.
template <int32_t (*Decode)(XmlProc*), const CharTable& Acts>
inline bool SkipPassedBytes(HeldReader& h) {
  if constexpr (HasOneByteCharacters<Decode>) {
    const uint8_t* start = h.Cur;
    while (h.Cur != h.End && PassedBytes<Decode, Acts>.Member[*h.Cur])
      ++h.Cur;
    if (h.Cur == start)
      return false;
    h.PrevWidth = h.Cur - start >= 2 ? 1 : h.LastWidth;
    h.LastWidth = 1;
    return true;
  } else {
    return false;
  }
}

// TakeChar for a loop that passes most characters by: also tells whether the loop acts on
// this one (Acts holds it, or it is the end of data). Each case is tested on its own path,
// where the compiler knows what the character can be: a byte that is a passed character by
// itself, then the rest of the common case, then the decoder through the reader.
template <int32_t (*Decode)(XmlProc*), const CharTable& Acts>
inline bool TakeTestedChar(XmlProc* proc, HeldReader& h, uint16_t& c) {
  if constexpr (HasOneByteCharacters<Decode>) {
    if (h.Cur != h.End && PassedBytes<Decode, Acts>.Member[*h.Cur]) [[likely]] {
      c = uint16_t(h.Took(1, *h.Cur++));
      return false;
    }
  } else if constexpr (Decode == DecodeDoubleByte) {
    // A pair is never acted on (only its 0xFFFF would be the end of data); a byte below 0x80
    // is tested as it stands.
    if (h.End - h.Cur >= 2) [[likely]] {
      int32_t b0 = h.Cur[0];
      if (b0 >= 0x80) {
        c = uint16_t(h.Took(2, b0 << 8 | h.Cur[1]));
        h.Cur += 2;
        return c == EndOfData;
      }
      c = uint16_t(h.Took(1, b0));
      ++h.Cur;
      return Acts.Member[b0];
    }
  }
  int32_t v = TakeCommon<Decode>(h);
  if (v >= 0) [[likely]] {
    c = uint16_t(v);
    return Acts.Has(c) | (c == EndOfData);
  }
  h.Store(proc);
  c = uint16_t(Decode(proc));
  h.Load(proc);
  return Acts.Has(c) | (c == EndOfData);
}
