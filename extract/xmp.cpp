// SPDX-License-Identifier: MIT
// XMP packet capture. At every "?" in markup the characters after it are compared with a
// packet header or, while a packet is open, its trailer; at a trailer the packet's bytes are
// handed to the host as a byte-range object or through its XMP importer. The reader always
// ends just after the "?", and the width history is restored, so the scanner goes on as if
// nothing had been read.
#include "extract/extract.h"
#include "input/decoders.h"
#include "module/routines.h"

namespace {

constexpr char HeaderStart[] = "xpacket begin=";
constexpr char PacketId[] = "W5M0MpCehiHzreSzNTczkc9d";
constexpr char TrailerStart[] = "xpacket end";
// Characters of each literal, without its terminating NUL.
template <size_t N>
constexpr int LengthOf(const char (&)[N]) {
  return int(N - 1);
}
constexpr int WorkRoom = LengthOf(PacketId) + 1;  // the longest literal and a terminating 0
static_assert(LengthOf(HeaderStart) < WorkRoom && LengthOf(TrailerStart) < WorkRoom);

// Reads n characters (low 16 bits, 0xFFFF at end of data) into a 0-terminated work buffer.
void ReadChars(XmlProc* proc, uint16_t* work, int n) {
  for (int i = 0; i < n; ++i)
    work[i] = NextChar(proc);
  work[n] = 0;
}

// Reads up to and including the next c; false when the data ends first.
bool SkipTo(XmlProc* proc, uint16_t c) {
  for (;;) {
    uint16_t d = NextChar(proc);
    if (d == c)
      return true;
    if (d == EndOfData)
      return false;
  }
}

void CheckHeader(XmlProc* proc, uint32_t start) {
  uint16_t work[WorkRoom], text[WorkRoom];
  ReadChars(proc, work, LengthOf(HeaderStart));
  UTwsstrcpy(text, HeaderStart);
  if (_UTwstrncmp(work, text, LengthOf(HeaderStart)) != 0)
    return;
  if (!SkipTo(proc, '='))  // the "=" of the attribute after begin, normally id
    return;
  NextChar(proc);  // the quote that opens the id value, whatever it is
  ReadChars(proc, work, LengthOf(PacketId));
  UTwsstrcpy(text, PacketId);
  if (_UTwstrcmp(work, text) != 0)
    return;
  proc->PacketStart = start;
  proc->PacketOpen = 1;
}

void HandOffAsObject(XmlProc* proc, uint32_t length) {
  uint32_t id = 0;  // the host may store none
  EmitObjectBegin(proc, &id);
  EmitObjectRange(proc, ObjectRangeKind, proc->PacketStart, length);
  EmitObjectEnd(proc);
  EmitObjectRef(proc, id);
  proc->PacketStart = 0;
  proc->PacketOpen = 0;
}

// A failed Open leaves the packet open; a later trailer tries again from the same start.
void HandOffAsProperties(XmlProc* proc, uint32_t length) {
  HostIo* io = proc->Reader->Io;
  RangeSpec range = {io, proc->PacketStart, uint64_t(proc->PacketStart) + length};
  HostIo* packet = nullptr;
  if (io->Open == nullptr ||
      io->Open(&packet, HostIoOpenRange, &range, HostIoOpenRangeFlags) != 0 || packet == nullptr)
    return;
  EmitPropsBegin(proc);
  XMPSPutDocPropsImp(packet, &proc->Routines[0], proc->User1, proc->User2);
  EmitPropsEnd(proc);
  packet->Close(packet);
  proc->PacketStart = 0;
  proc->PacketOpen = 0;
}

void CheckTrailer(XmlProc* proc, uint32_t afterQuestion, uint32_t start) {
  uint16_t work[WorkRoom], text[WorkRoom];
  ReadChars(proc, work, LengthOf(TrailerStart));
  UTwsstrcpy(text, TrailerStart);
  if (_UTwstrcmp(work, text) != 0) {
    SeekTo(proc->Reader, afterQuestion);
    CheckHeader(proc, start);  // a new header replaces the open packet's start
    return;
  }
  if (!SkipTo(proc, '?'))
    return;
  // The range ends just after the ">" that closes the trailer, whatever its width, or just
  // after the "?" when no ">" follows; never past the end of the input.
  uint32_t end = uint32_t(ReaderPosition(proc->Reader));
  if (NextChar(proc) == '>')
    end = uint32_t(ReaderPosition(proc->Reader));
  // A start after the trailer is not this packet's (the host moved the reading position
  // behind the module's back): no range is named that the trailer does not close.
  if (end <= proc->PacketStart)
    return;
  uint32_t length = end - proc->PacketStart;
  if (proc->XmpToObject != 0)
    HandOffAsObject(proc, length);
  else if (proc->XmpToProps != 0)
    HandOffAsProperties(proc, length);
}

}  // namespace

void CheckXmpPacket(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int32_t prevWidth = proc->PrevWidth, lastWidth = proc->LastWidth;
  uint32_t afterQuestion = uint32_t(ReaderPosition(r));
  // The header's "<" lies before the "?" and the character before it, whatever their widths.
  int64_t start = int64_t(afterQuestion) - lastWidth - prevWidth;
  if (start < 0)
    start = 0;
  uint16_t c = NextChar(proc);
  if (c != '>') {
    if (c != EndOfData)
      UngetChar(proc);
    if (proc->PacketOpen == 0)
      CheckHeader(proc, uint32_t(start));
    else
      CheckTrailer(proc, afterQuestion, uint32_t(start));
  }
  SeekTo(r, afterQuestion);
  proc->PrevWidth = prevWidth;
  proc->LastWidth = lastWidth;
}
