// SPDX-License-Identifier: MIT
// Buffered reading of the host's I/O object: creation, refill and seeking.
#include "input/reader.h"

#include <cstdlib>

namespace {

// The 64-bit pair is used only when the host says so and offers both slots; the question is
// asked at every refill, since the answer may change with the object's state.
bool Uses64BitPair(HostIo* io) {
  return io->GetInfo(io, HostIoInfo64Bit, nullptr) == 0 && io->Seek64 != nullptr &&
         io->Tell64 != nullptr;
}

// The reader holds no bytes: its next byte is the stop byte after the buffer.
void ForgetBytes(ByteReader* r) {
  r->Filled = 0;
  r->Avail = 0;
  r->Cur = r->Buffer + r->Capacity;
  *r->Cur = ReaderStopByte;  // a host that wrote more than it was asked for overwrote it
  AssertReaderInvariants(r);
}

int NoBytes(ByteReader* r, bool failed) {
  r->RefillFailed = failed;
  ForgetBytes(r);
  return -1;
}

}  // namespace

ByteReader* CreateReader(HostIo* io, uint32_t capacity) {
  auto* r = static_cast<ByteReader*>(std::malloc(sizeof(ByteReader)));
  if (r == nullptr)
    return nullptr;
  // Zeroed, so that every byte a block's load reads beyond the stop byte has a value.
  r->Buffer = static_cast<uint8_t*>(std::calloc(size_t(capacity) + 1 + BufferSlack, 1));
  if (r->Buffer == nullptr) {
    std::free(r);
    return nullptr;
  }
  r->BasePos = 0;
  r->Io = io;
  r->Capacity = capacity;
  ForgetBytes(r);
  r->LowHalfAt = -1;
  r->LowHalf = 0;
  r->UpperHalf = nullptr;
  r->RefillFailed = false;
  r->Path = FastestVectorPath();
  r->Held = false;
  return r;
}

void FreeReader(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  proc->Reader = nullptr;
  if (r == nullptr)
    return;
  std::free(r->Buffer);
  std::free(r);
}

int Refill(ByteReader* r) {
  HostIo* io = r->Io;
  bool wide = Uses64BitPair(io);
  r->BasePos += r->Filled;
  if (r->BasePos >= ReadLimitOffset)
    return NoBytes(r, false);
  if (wide) {
    int64_t pos = 0;
    io->Tell64(io, &pos);
    if (pos != r->BasePos && io->Seek64(io, 0, r->BasePos) != 0)
      return NoBytes(r, true);
  } else {
    uint32_t pos = 0;
    io->Tell(io, &pos);
    if (int64_t(pos) != r->BasePos && io->Seek(io, 0, uint32_t(r->BasePos)) != 0)
      return NoBytes(r, true);
  }
  uint32_t want = r->Capacity;
  if (r->BasePos + want > ReadLimitOffset)
    want = uint32_t(ReadLimitOffset - r->BasePos);
  uint32_t got = 0;
  // A count beyond the size asked is a host fault: what the host wrote is unknown, so the
  // read failed and nothing of it is handed out. Nothing read and no failure: the end of data.
  if (io->Read(io, r->Buffer, want, &got) != 0 || got > want)
    return NoBytes(r, true);
  if (got == 0)
    return NoBytes(r, false);
  r->RefillFailed = false;
  r->Filled = got;
  r->Avail = int32_t(got) - 1;
  r->Cur = r->Buffer + 1;
  r->Buffer[got] = ReaderStopByte;
  AssertReaderInvariants(r);
  return r->Buffer[0];
}

int32_t SeekOutside(ByteReader* r, uint32_t offset) {
  ForgetBytes(r);
  r->BasePos = offset;
  return r->Io->Seek(r->Io, 0, offset) == 0 ? 0 : -1;
}

void StepBackOutside(ByteReader* r, int32_t n) {
  int64_t pos = ReaderPosition(r) - n;
  SeekTo(r, uint32_t(pos < 0 ? 0 : pos));
}
