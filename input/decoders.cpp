// SPDX-License-Identifier: MIT
// The decoders as the context installs them, and the ISO-2022-JP escape step.
#include "input/decoders.h"

extern "C" {

int32_t ReadSingleByte(XmlProc* proc) { return ReadSingleByteInline(proc); }
int32_t ReadUtf16LE(XmlProc* proc) { return ReadUtf16LEInline(proc); }
int32_t ReadUtf16BE(XmlProc* proc) { return ReadUtf16BEInline(proc); }
// Same value as ReadUtf16BE; a separate decoder, since the escape step installs this one.
int32_t ReadJisPair(XmlProc* proc) { return ReadUtf16BEInline(proc); }
int32_t ReadDoubleByte(XmlProc* proc) { return ReadDoubleByteInline(proc); }
int32_t ReadUtf8(XmlProc* proc) { return ReadUtf8Inline(proc); }
int32_t ReadShiftJis(XmlProc* proc) { return ReadShiftJisInline(proc); }
int32_t ReadEucJp(XmlProc* proc) { return ReadEucJpInline(proc); }
int32_t ReadTable(XmlProc* proc) { return ReadTableInline(proc); }
int32_t ReadGb18030(XmlProc* proc) { return ReadGb18030Inline(proc); }

}  // extern "C"

int32_t CutBefore(XmlProc* proc, int b) {
  if (b < 0)
    return CutAtEnd(proc, 1);
  StepBack(proc->Reader, 1);
  return RecordWidth(proc, 1, Replacement);
}

int32_t CutAtEnd(XmlProc* proc, int32_t taken) {
  ByteReader* r = proc->Reader;
  if (!r->RefillFailed)
    return RecordWidth(proc, taken, Replacement);
  StepBack(r, taken);
  return RecordWidth(proc, 0, EndOfData);
}

namespace {

template <typename... Each>
uint8_t NumberIn(ReadCharFn fn, DecoderList<Each...>) {
  uint8_t number = 0, place = 0;
  ((++place, number = fn == Each::Installed ? place : number), ...);
  return number;
}

}  // namespace

uint8_t DecoderNumber(ReadCharFn fn) { return NumberIn(fn, Decoders{}); }

// One escape sequence at most, then one character. ESC ( J and ESC ( B select single bytes,
// ESC $ @ and ESC $ B JIS pairs; any other sequence is dropped with its three bytes. A failed
// host call inside the sequence or the character after it gives back both, with the decoder
// in force before them, as a character cut off so is given back.
int32_t ReadIso2022Char(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int x = NextByte(r);
  if (x < 0)
    return NoByteAtStart;
  if (x != 0x1B) {
    StepBack(r, 1);
    return proc->ReadChar(proc);
  }
  ReadCharFn before = proc->ReadChar;
  int y = NextByte(r);
  int z = y < 0 ? -1 : NextByte(r);
  if (z < 0 && r->RefillFailed) {
    StepBack(r, y < 0 ? 1 : 2);
    return NoByteAtStart;
  }
  if (y == '(' && (z == 'J' || z == 'B'))
    proc->ReadChar = ReadSingleByte;
  else if (y == '$' && (z == '@' || z == 'B'))
    proc->ReadChar = ReadJisPair;
  int32_t v = proc->ReadChar(proc);
  if (uint16_t(v) == EndOfData && proc->LastWidth == 0 && r->RefillFailed) {
    proc->ReadChar = before;
    StepBack(r, 3);
    return NoByteAtStart;
  }
  return v;
}
