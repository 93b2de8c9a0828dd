// SPDX-License-Identifier: MIT
// Buffered reading of the host's I/O object. The reader never trusts the host stream to stay
// where it left it: it asks for the position before every host read, and seeks only when that
// position is not the one it needs.
#pragma once

#include <cassert>
#include <cstdint>

#include "input/vectors.h"
#include "xmlfilter/xmlfilter.h"

// The byte at Cur + Avail, where the bytes not yet handed out end, is always ReaderStopByte:
// Buffer[Filled] after a host read, Buffer[Capacity] (where Cur then stands) while the reader
// holds no bytes. A loop over UTF-8 bytes that stops at every byte from 0x80 up therefore
// stops at the end of the bytes without testing for it.
constexpr uint8_t ReaderStopByte = 0xFF;

// Room after the stop byte, so that a loop may load a whole block from any byte up to the
// stop byte; what the load finds beyond the stop byte it masks off unread.
constexpr uint32_t BufferSlack = MaxBlockWidth;

struct ByteReader {
  int32_t Avail;    // bytes not yet handed out; -1 only for an instant inside NextByte
  uint32_t Filled;  // bytes the last host read placed in Buffer; 0: the reader holds none
  int64_t BasePos;  // stream offset of Buffer[0]
  uint8_t* Cur;     // next byte; Buffer + (Filled - Avail) whenever Filled > 0
  HostIo* Io;       // not owned
  uint8_t* Buffer;  // owned, Capacity bytes, the stop byte and BufferSlack
  uint32_t Capacity;
  // What the decoders keep beyond one call. A supplementary character is two calls: the high
  // half takes all its bytes but the last, the low half that last byte. LowHalfAt is the
  // stream offset of that last byte, LowHalf the half it gives; a decoder that meets the byte
  // at that offset returns the half, so a give-back and a refill at any byte keep both halves
  // exact. -1 when no such byte is known: at creation and after VwSetData, whose position may
  // fall inside a character (its bytes then read as what they are alone).
  int64_t LowHalfAt;
  uint16_t LowHalf;
  const uint16_t* UpperHalf;  // the table of a single-byte set read into Unicode, else null
  // Whether the last refill that found no byte did so because a host call failed (a Read
  // reporting failure or more than it was asked for, a Seek): the data goes on there, unlike
  // at the end of data. A decoder cut off inside a character by such a failure gives its
  // bytes back.
  bool RefillFailed;
  // How the loops that skip runs of bytes read them: chosen by the open for the processor.
  VectorPath Path;
  // Whether a loop holds Cur, Avail and the context's widths in registers (HeldReader): they
  // are stale in memory then, and nothing may read or move the reader. Kept by debug builds
  // only, where every operation on the reader and every entry point asserts it is clear.
  bool Held;
};

// The reader's invariants between operations; the asserts vanish from release builds. While
// the reader holds bytes the next one is at Buffer + (Filled - Avail); while it holds none Cur
// is not read, but stays within the buffer all the same. Either way the stop byte follows.
inline void AssertReaderInvariants(const ByteReader* r) {
  assert(r->Avail >= 0 && r->Avail <= int32_t(r->Filled) && r->Filled <= r->Capacity);
  assert(r->Filled == 0 || r->Cur == r->Buffer + (r->Filled - uint32_t(r->Avail)));
  assert(r->Cur >= r->Buffer && r->Cur <= r->Buffer + r->Capacity);
  assert(r->Cur[r->Avail] == ReaderStopByte);
  (void)r;
}

// Nothing reads the reader in memory while a loop holds it.
inline void AssertNotHeld(const ByteReader* r) {
  assert(!r->Held);
  (void)r;
}

ByteReader* CreateReader(HostIo* io, uint32_t capacity);
void FreeReader(XmlProc* proc);  // frees the reader and its buffer; Reader becomes null
int Refill(ByteReader* r);       // only NextByte calls it, when the buffer is used up
int32_t SeekOutside(ByteReader* r, uint32_t offset);  // SeekTo to an offset not in the buffer
void StepBackOutside(ByteReader* r, int32_t n);

// The next byte, or -1 when none can be had (end of data, or a failed host read or seek).
inline int NextByte(ByteReader* r) {
  AssertNotHeld(r);
  if (--r->Avail < 0) [[unlikely]]
    return Refill(r);  // Avail is -1 only here; Refill is the way back to >= 0
  return *r->Cur++;
}

inline int64_t ReaderPosition(const ByteReader* r) {
  AssertNotHeld(r);
  return r->BasePos + int64_t(r->Filled) - r->Avail;
}

// Gives back the last n bytes handed out. Bytes no longer in the buffer are given back by
// seeking, so Cur never moves before Buffer and the same bytes come back.
inline void StepBack(ByteReader* r, int32_t n) {
  AssertNotHeld(r);
  if (r->Filled > 0 && n <= int64_t(r->Filled) - r->Avail) [[likely]] {
    r->Avail += n;
    r->Cur -= n;
    AssertReaderInvariants(r);
    return;
  }
  StepBackOutside(r, n);
}

// Moves the reader to offset: within the buffer without a host call, which is the case at the
// start of almost every read call; otherwise by a host seek, the next byte then refilling.
inline int32_t SeekTo(ByteReader* r, uint32_t offset) {
  AssertNotHeld(r);
  int64_t target = offset;
  if (target >= r->BasePos && target < r->BasePos + int64_t(r->Filled)) [[likely]] {
    r->Avail = int32_t(r->BasePos + r->Filled - target);
    r->Cur = r->Buffer + (target - r->BasePos);
    AssertReaderInvariants(r);
    return 0;
  }
  return SeekOutside(r, offset);
}
