// SPDX-License-Identifier: MIT
// Host I/O objects over a memory copy or a read-only file. An object is a window [Begin, End)
// onto shared bytes with its own position; a range opened from it is another window onto the
// same bytes, so neither disturbs the other. Files are read with pread for the same reason, a
// block ahead at a time, since a module asks for a few KiB per read and every one would
// otherwise be a system call. Each object is meant for one thread at a time; the shared bytes
// never change after creation, but a file may shrink under them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "libxmlhost/xmlhost.h"

namespace {

// The bytes behind a base object and every range opened over it; freed with the last of them.
struct Source {
  std::atomic<int> Refs{1};
  std::vector<uint8_t> Bytes;         // the memory kind, when copied
  const uint8_t* Memory = nullptr;    // the memory kind: Bytes, or bytes the caller keeps
  int Fd = -1;                        // the file kind
  std::atomic<int> ReadErrno{0};      // of the first failed read
  std::atomic<int64_t> ShrankTo{-1};  // the file's size when a read found it short; -1 never
  ~Source() {
    if (Fd >= 0)
      close(Fd);
  }
};

// A file object reads this much at once into its own buffer, less for a shorter window.
constexpr uint32_t ReadAhead = 64 * 1024;

struct IoObject {
  HostIo Io;  // first: the module sees only this
  Source* Data;
  uint64_t Begin;
  uint64_t End;
  uint64_t Pos;              // from Begin; may lie past End, where reads give 0 bytes
  uint8_t* Ahead = nullptr;  // the file kind: bytes [AheadAt, AheadAt + AheadLength) of the file
  uint64_t AheadAt = 0;
  uint32_t AheadLength = 0;
};
static_assert(std::is_standard_layout_v<IoObject>);

std::atomic<bool> RangeOpenFails{false};

IoObject* Self(HostIo* io) { return reinterpret_cast<IoObject*>(io); }

void Release(Source* data) {
  if (data->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete data;
}

int32_t CloseIo(HostIo* io) {
  IoObject* self = Self(io);
  Release(self->Data);
  delete[] self->Ahead;
  delete self;
  return 0;
}

// Reads size bytes of the file at offset at, fewer only where the file has become shorter
// than that; false when a read fails. Either is recorded as the input's fault.
bool ReadFileAt(Source* data, uint64_t at, uint8_t* buf, uint32_t size, uint32_t* count) {
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pread(data->Fd, buf + done, size - done, off_t(at + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int none = 0;
      data->ReadErrno.compare_exchange_strong(none, errno);
      return false;
    }
    if (n == 0) {
      struct stat st;
      int64_t now = fstat(data->Fd, &st) == 0 ? int64_t(st.st_size) : int64_t(at + done);
      int64_t never = -1;
      data->ShrankTo.compare_exchange_strong(never, now);
      break;
    }
    done += uint32_t(n);
  }
  *count = done;
  return true;
}

// Serves [at, at + size) of the file from the block read ahead, reading the next block when
// the bytes are not in it; a request as large as a block goes straight to the file.
bool ReadFileAhead(IoObject* self, uint64_t at, uint8_t* buf, uint32_t size, uint32_t* count) {
  const uint32_t block = uint32_t(std::min<uint64_t>(ReadAhead, self->End - self->Begin));
  uint32_t done = 0;
  while (done < size) {
    uint64_t from = at + done;
    uint64_t aheadEnd = self->AheadAt + self->AheadLength;
    if (from >= self->AheadAt && from < aheadEnd) {
      uint32_t n = uint32_t(std::min<uint64_t>(size - done, aheadEnd - from));
      std::memcpy(buf + done, self->Ahead + (from - self->AheadAt), n);
      done += n;
      continue;
    }
    if (size - done >= block ||
        (!self->Ahead && !(self->Ahead = new (std::nothrow) uint8_t[block]))) {
      uint32_t got = 0;
      bool ok = ReadFileAt(self->Data, from, buf + done, size - done, &got);
      *count = done + got;
      return ok;
    }
    self->AheadAt = from;
    self->AheadLength = 0;
    uint32_t want = uint32_t(std::min<uint64_t>(block, self->End - from));
    if (!ReadFileAt(self->Data, from, self->Ahead, want, &self->AheadLength)) {
      *count = done;
      return false;
    }
    if (self->AheadLength == 0)
      break;  // the file ends here now
  }
  *count = done;
  return true;
}

int32_t ReadIo(HostIo* io, uint8_t* buf, uint32_t size, uint32_t* count) {
  IoObject* self = Self(io);
  *count = 0;
  uint64_t length = self->End - self->Begin;
  if (self->Pos >= length || size == 0)
    return 0;
  uint32_t want = uint32_t(std::min<uint64_t>(size, length - self->Pos));
  uint64_t at = self->Begin + self->Pos;
  if (self->Data->Fd < 0) {
    std::memcpy(buf, self->Data->Memory + at, want);
    *count = want;
  } else if (!ReadFileAhead(self, at, buf, want, count)) {
    return 1;
  }
  self->Pos += *count;
  return 0;
}

int32_t SeekIo64(HostIo* io, uint32_t whence, int64_t offset) {
  if (whence != 0 || offset < 0)
    return 1;
  Self(io)->Pos = uint64_t(offset);
  return 0;
}

int32_t SeekIo(HostIo* io, uint32_t whence, uint32_t offset) {
  return SeekIo64(io, whence, int64_t(offset));
}

// A position beyond 4 GiB has no 32-bit answer.
int32_t TellIo(HostIo* io, uint32_t* pos) {
  uint64_t at = Self(io)->Pos;
  if (at > UINT32_MAX)
    return 1;
  *pos = uint32_t(at);
  return 0;
}

int32_t TellIo64(HostIo* io, int64_t* pos) {
  *pos = int64_t(Self(io)->Pos);
  return 0;
}

int32_t GetInfoIo(HostIo*, uint32_t id, void*) { return id == HostIoInfo64Bit ? 0 : 1; }

int32_t OpenIo(HostIo** out, uint32_t kind, void* range, uint32_t flags);

constexpr HostIo Slots = {CloseIo,   ReadIo, nullptr,  SeekIo,  TellIo,
                          GetInfoIo, OpenIo, SeekIo64, TellIo64};

bool IsOurs(const HostIo* io) { return io && io->Close == CloseIo; }

// Takes over one reference to data; on failure that reference is given back.
HostIo* MakeIo(Source* data, uint64_t begin, uint64_t end) {
  auto* self = new (std::nothrow) IoObject{Slots, data, begin, end, 0};
  if (!self) {
    Release(data);
    return nullptr;
  }
  return &self->Io;
}

// The range is taken relative to the base's own window and clamped to it; an end before the
// start gives an empty range. The flags are not looked at.
int32_t OpenIo(HostIo** out, uint32_t kind, void* range, uint32_t) {
  if (!out || kind != HostIoOpenRange || !range)
    return 1;
  const auto* wanted = static_cast<const RangeSpec*>(range);
  if (!IsOurs(wanted->base) || RangeOpenFails.load())
    return 1;
  const IoObject* base = Self(wanted->base);
  uint64_t length = base->End - base->Begin;
  uint64_t start = std::min(wanted->start, length);
  uint64_t end = std::clamp(wanted->end, start, length);
  base->Data->Refs.fetch_add(1, std::memory_order_relaxed);
  HostIo* io = MakeIo(base->Data, base->Begin + start, base->Begin + end);
  if (!io)
    return 1;
  *out = io;
  return 0;
}

}  // namespace

namespace xmlhost {

HostIo* NewMemIo(const void* data, size_t size) {
  auto* source = new (std::nothrow) Source;
  if (!source)
    return nullptr;
  if (size)
    source->Bytes.assign(static_cast<const uint8_t*>(data),
                         static_cast<const uint8_t*>(data) + size);
  source->Memory = source->Bytes.data();
  return MakeIo(source, 0, size);
}

HostIo* NewBorrowedMemIo(const void* data, size_t size) {
  auto* source = new (std::nothrow) Source;
  if (!source)
    return nullptr;
  source->Memory = static_cast<const uint8_t*>(data);
  return MakeIo(source, 0, size);
}

// Only regular files: a directory opens read-only on Linux but cannot be read.
HostIo* NewFileIo(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  auto* source = new (std::nothrow) Source;
  if (!source) {
    close(fd);
    return nullptr;
  }
  source->Fd = fd;
  return MakeIo(source, 0, uint64_t(st.st_size));
}

HostIo* NewFdIo(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return nullptr;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return nullptr;
  HostIo* io = AdoptFdIo(own, uint64_t(st.st_size));
  if (!io)
    close(own);
  return io;
}

HostIo* AdoptFdIo(int fd, uint64_t size) {
  auto* source = new (std::nothrow) Source;
  HostIo* io = source ? MakeIo(source, 0, size) : nullptr;
  if (!io) {
    errno = ENOMEM;
    return nullptr;
  }
  source->Fd = fd;  // only now: a source given back closes its descriptor
  return io;
}

uint64_t IoSize(HostIo* io) { return IsOurs(io) ? Self(io)->End - Self(io)->Begin : 0; }

IoFault FaultOf(HostIo* io) {
  IoFault fault;
  if (!IsOurs(io))
    return fault;
  const Source* data = Self(io)->Data;
  fault.Errno = data->ReadErrno.load();
  int64_t now = data->ShrankTo.load();
  fault.Shrank = now >= 0;
  fault.SizeNow = now >= 0 ? uint64_t(now) : 0;
  return fault;
}

void FailRangeOpen(bool on) { RangeOpenFails.store(on); }

}  // namespace xmlhost
