// The six decoders, give-back support and the ISO-2022-JP escape step. A decoder never takes
// a byte that is not there: its width is the bytes really taken, so a give-back never moves
// further than the character went. A character cut short by the end of data yields one
// 0xFFFD; once no byte is left every decoder yields 0xFFFF with width 0.
#include "input/decoders.h"

namespace {

inline int32_t Record(XmlProc* proc, int32_t width, int32_t code) {
  proc->PrevWidth = proc->LastWidth;
  proc->LastWidth = width;
  return code;
}

// Two-byte units: b0 and b1 as they come, or a cut-off character.
template <bool HighFirst>
inline int32_t ReadPair(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return Record(proc, 0, EndOfData);
  int b1 = NextByte(r);
  if (b1 < 0)
    return Record(proc, 1, Replacement);
  return Record(proc, 2, HighFirst ? (b0 << 8 | b1) : (b1 << 8 | b0));
}

}  // namespace

extern "C" {

int32_t ReadSingleByte(XmlProc* proc) {
  int b0 = NextByte(proc->Reader);
  return b0 < 0 ? Record(proc, 0, EndOfData) : Record(proc, 1, b0);
}

int32_t ReadUtf16LE(XmlProc* proc) { return ReadPair<false>(proc); }
int32_t ReadUtf16BE(XmlProc* proc) { return ReadPair<true>(proc); }
// Same value as ReadUtf16BE; a separate decoder, since the escape step installs this one.
int32_t ReadJisPair(XmlProc* proc) { return ReadPair<true>(proc); }

// Every byte from 0x80 up is a lead byte, whatever the character set; the trail byte is not
// tested. Shift_JIS one-byte katakana (A1 to DF) are therefore taken as lead bytes too.
int32_t ReadDoubleByte(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return Record(proc, 0, EndOfData);
  if (b0 < 0x80)
    return Record(proc, 1, b0);
  int b1 = NextByte(r);
  if (b1 < 0)
    return Record(proc, 1, Replacement);
  return Record(proc, 2, b0 << 8 | b1);
}

// Continuation bytes are not checked: C3 41 gives 0x00C1, C0 80 gives 0, ED A0 80 gives
// 0xD800. A lone continuation byte gives 0xFFFD. A sequence of four bytes or more gives one
// 0xFFFD and consumes all of its bytes (the lead byte's count of top 1-bits).
int32_t ReadUtf8(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b0 = NextByte(r);
  if (b0 < 0)
    return Record(proc, 0, EndOfData);
  if (b0 < 0x80) [[likely]]
    return Record(proc, 1, b0);
  int n = b0 == 0xFF ? 8 : __builtin_clz(~uint32_t(b0) << 24);  // top 1-bits of b0: 1 to 8
  if (n == 1)
    return Record(proc, 1, Replacement);
  uint32_t code = uint32_t(b0) & (0x7Fu >> n);
  for (int taken = 1; taken < n; ++taken) {
    int b = NextByte(r);
    if (b < 0)
      return Record(proc, taken, Replacement);
    code = code << 6 | (b & 0x3F);
  }
  return Record(proc, n, n <= 3 ? int32_t(code & 0xFFFF) : Replacement);
}

}  // extern "C"

uint8_t DecoderNumber(ReadCharFn fn) {
  if (fn == ReadSingleByte) return 1;
  if (fn == ReadUtf16LE) return 2;
  if (fn == ReadUtf16BE) return 3;
  if (fn == ReadDoubleByte) return 4;
  if (fn == ReadJisPair) return 5;
  if (fn == ReadUtf8) return 6;
  return 0;
}

// One escape sequence at most, then one character. ESC ( J and ESC ( B select single bytes,
// ESC $ @ and ESC $ B JIS pairs; any other sequence is dropped with its three bytes.
int32_t ReadIso2022Char(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int x = NextByte(r);
  if (x < 0)
    return NoByteAtStart;
  if (x != 0x1B) {
    StepBack(r, 1);
  } else {
    int y = NextByte(r);
    int z = y < 0 ? -1 : NextByte(r);
    if (y == '(' && (z == 'J' || z == 'B'))
      proc->ReadChar = ReadSingleByte;
    else if (y == '$' && (z == '@' || z == 'B'))
      proc->ReadChar = ReadJisPair;
  }
  return proc->ReadChar(proc);
}
