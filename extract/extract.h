// SPDX-License-Identifier: MIT
// The steps of text extraction that the read loop calls: entity references after "&", the
// markup scanner after "<", and XMP packet capture at every "?" in markup.
#pragma once

#include <cstdint>

#include "input/decoders.h"
#include "module/routines.h"
#include "xmlfilter/xmlfilter.h"

constexpr uint32_t ScanEndTag = 0x80000000u;      // the last "/" was the first character
constexpr uint32_t ScanInnerSlash = 0x40000000u;  // the last "/" stood further on

// Sends one character as UTF-16 code units (a supplementary one as its two halves, second 0
// otherwise) under UnicodeCharSet: inside a switch to it and back to CharSet, or alone when a
// byte-order mark made Unicode the document's set (CharSet 0).
// Always inlined: most references in a document of references are sent from the read loop
// itself.
[[gnu::always_inline]] inline void SendUnicode(XmlProc* proc, uint16_t first, uint16_t second = 0) {
  if (proc->CharSet != 0)
    EmitCharSet(proc, UnicodeCharSet);
  EmitChar(proc, first);
  if (second != 0)
    EmitChar(proc, second);
  if (proc->CharSet != 0)
    EmitCharSet(proc, proc->CharSet);
}
// Sends a Unicode code point, up to U+10FFFF, as SendUnicode does.
[[gnu::always_inline]] inline void SendCodePoint(XmlProc* proc, uint32_t cp) {
  if (cp >= 0x10000)
    SendUnicode(proc, HighSurrogate(cp), LowSurrogate(cp));
  else
    SendUnicode(proc, uint16_t(cp));
}
// Entered right after "&"; emits what the reference stands for, or nothing.
void DecodeEntity(XmlProc* proc);
// Entered right after "<"; consumes the whole tag, comment or CDATA section before returning.
uint32_t ScanMarkup(XmlProc* proc);
// DecodeEntity and ScanMarkup for a read loop that has chosen the decoder's body, Read, for
// the whole call: outside ISO-2022-JP documents, where the installed decoder cannot change.
// Defined for the body of every decoder of the list.
template <ReadCharFn Read>
void DecodeEntityWith(XmlProc* proc);
template <ReadCharFn Read>
uint32_t ScanMarkupWith(XmlProc* proc);
// Entered right after a "?" in markup; leaves the reader just after that "?".
void CheckXmpPacket(XmlProc* proc);
