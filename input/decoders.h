// The character decoders, the two-character give-back and the ISO-2022-JP escape step, and
// encoding detection. A decoder returns one 16-bit code of the document's character set
// (0xFFFF end of data) and records the bytes it took in LastWidth, shifting the old value to
// PrevWidth.
#pragma once

#include <cstdint>

#include "input/reader.h"
#include "module/xmlfilter.h"

constexpr uint16_t EndOfData = 0xFFFF;
constexpr uint16_t Replacement = 0xFFFD;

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

inline uint16_t NextChar(XmlProc* proc) {
  return uint16_t(proc->ReadChar(proc));
}

// A small number per decoder, 0 for none; lets a remembered scan be tied to its decoder.
uint8_t DecoderNumber(ReadCharFn fn);

// Chooses the decoder, the kind in Mode and CharSet, leaving the reader at the first text
// byte. Returns 0, or OpenDeclarationUnclosed.
int32_t DetectEncoding(XmlProc* proc);
