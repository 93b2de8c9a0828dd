// SPDX-License-Identifier: MIT
// libFuzzer target over the whole read path: the input is a document behind three
// configuration bytes. Each input is read to the end twice, once in one pass and once stopping
// at every K-th break and carrying on (on the same context, or on a fresh context that gets the
// save block), and both must emit the same calls. The second reading may also, at stops chosen
// at random, take the save block, read on for a few calls and put the block back on the same
// context. Besides the sanitizers' findings, the target stops on a read call that makes more
// breaks than its bytes account for (the breaks of CDATA content do not look at the answer, but
// the read loop's must), a read call that stops without moving on, more host calls in one read
// call than the document's bytes can account for, and any range, seek or saved position that
// lies outside the document.
//
// Configuration bytes:
//   0: bits 0-2 buffer (option 112: unreadable, 0, 1, 2, 3, 64 KiB), bits 3-4 open flags
//      (none, 0x80, 0x100, 0x180), bit 5 GetInfo(24) refuses the 64-bit pair, bit 6 null
//      Seek64/Tell64, bit 7 one host Read is faulty
//   1: bits 0-1 bytes per host Read (no limit, 1, 2, 3), bits 2-7 which Read is faulty
//   2: bits 0-3 K - 1, bit 4 carry on through a fresh context, bit 5 put save blocks back on
//      the same context at random stops, bit 6 the faulty Read reports more bytes than it was
//      asked for instead of failing, bit 7 every other bit of the open flags set too
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "input/reader.h"
#include "xmlfilter/host.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "read_fuzz: %s\n", what);
  std::abort();
}

struct Config {
  int BufferChoice;
  uint32_t OpenFlags;
  bool Refuse64;
  bool Null64;
  bool FailOneRead;
  uint32_t Chunk;  // 0: no limit
  int FailingRead;
  int K;
  bool FreshContext;
  bool Restore;
  bool OverReport;
};

Config ReadConfig(const uint8_t* h) {
  Config c;
  c.BufferChoice = (h[0] & 7) % 6;
  c.OpenFlags = (h[0] >> 3 & 1 ? OpenXmpToObject : 0) | (h[0] >> 4 & 1 ? OpenXmpToProps : 0);
  if (h[2] >> 7 & 1)
    c.OpenFlags |= ~(OpenXmpToObject | OpenXmpToProps);
  c.Refuse64 = h[0] >> 5 & 1;
  c.Null64 = h[0] >> 6 & 1;
  c.FailOneRead = h[0] >> 7 & 1;
  c.Chunk = h[1] & 3;
  c.FailingRead = h[1] >> 2;
  c.K = (h[2] & 15) + 1;
  c.FreshContext = h[2] >> 4 & 1;
  c.Restore = h[2] >> 5 & 1;
  c.OverReport = h[2] >> 6 & 1;
  return c;
}

// The stops at which a save block is put back, and how far the host reads on before: a small
// generator seeded by the input, so that a finding reproduces.
struct Choices {
  uint32_t State;
  uint32_t Next() {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  }
};

void SetBufferOption(int choice) {
  static constexpr uint32_t Kb[] = {0, 0, 1, 2, 3, 64};
  xmlhost::ResetOptions();
  if (choice == 0)
    xmlhost::SetOptionFails(true);
  else
    xmlhost::SetBufferKb(Kb[choice]);
}

// ---- The host's I/O object over the input bytes ------------------------------------------------

struct FuzzIo {
  HostIo Io;  // first: the module sees only this
  const uint8_t* Data;
  uint64_t Begin, End, Pos;  // Pos from Begin
  uint32_t Chunk;
  bool Refuse64;
  bool OverReport;
  bool IsDocument;            // the document's own object, not a range opened over it
  int* ReadsLeftBeforeFault;  // shared by a base and its ranges; -1: no fault to come
  bool* FaultFired;
};

FuzzIo* Self(HostIo* io) { return reinterpret_cast<FuzzIo*>(io); }

int32_t CloseIo(HostIo* io) {
  delete Self(io);
  return 0;
}

int32_t ReadIo(HostIo* io, uint8_t* buf, uint32_t size, uint32_t* count) {
  FuzzIo* self = Self(io);
  bool faulty = *self->ReadsLeftBeforeFault >= 0 && (*self->ReadsLeftBeforeFault)-- == 0;
  if (faulty)
    *self->FaultFired = true;
  if (faulty && !self->OverReport) {
    *count = size;  // a count written, and the call fails all the same
    return 1;
  }
  uint64_t length = self->End - self->Begin;
  uint64_t left = self->Pos < length ? length - self->Pos : 0;
  uint64_t n = size < left ? size : left;
  if (self->Chunk != 0 && n > self->Chunk)
    n = self->Chunk;
  std::memcpy(buf, self->Data + self->Begin + self->Pos, size_t(n));
  self->Pos += n;
  // The over-reporting Read claims more than it was asked for, and so more than it wrote.
  *count = faulty ? (size < 0xFFFFFFFFu - n ? size + 1 + uint32_t(n) : 0xFFFFFFFFu) : uint32_t(n);
  return 0;
}

int32_t SeekIo64(HostIo* io, uint32_t whence, int64_t offset) {
  if (whence != 0 || offset < 0)
    return 1;
  FuzzIo* self = Self(io);
  if (self->IsDocument && uint64_t(offset) > self->End - self->Begin)
    Fail("a seek beyond the end of the document");
  self->Pos = uint64_t(offset);
  return 0;
}
int32_t SeekIo(HostIo* io, uint32_t whence, uint32_t offset) {
  return SeekIo64(io, whence, offset);
}
int32_t TellIo(HostIo* io, uint32_t* pos) {
  *pos = uint32_t(Self(io)->Pos);
  return 0;
}
int32_t TellIo64(HostIo* io, int64_t* pos) {
  *pos = int64_t(Self(io)->Pos);
  return 0;
}
int32_t GetInfoIo(HostIo* io, uint32_t id, void*) {
  return id == HostIoInfo64Bit && !Self(io)->Refuse64 ? 0 : 1;
}

HostIo* MakeIo(const FuzzIo& like, uint64_t begin, uint64_t end);

int32_t OpenIo(HostIo** out, uint32_t kind, void* range, uint32_t) {
  if (out == nullptr || kind != HostIoOpenRange || range == nullptr)
    return 1;
  const auto* wanted = static_cast<const RangeSpec*>(range);
  if (wanted->base == nullptr || wanted->base->Close != CloseIo)
    Fail("range opened over an object that is not the document's");
  const FuzzIo* base = Self(wanted->base);
  uint64_t length = base->End - base->Begin;
  if (wanted->start >= wanted->end || wanted->end > length)
    Fail("a range opened that is not a part of the document");
  *out = MakeIo(*base, base->Begin + wanted->start, base->Begin + wanted->end);
  Self(*out)->IsDocument = false;
  return 0;
}

HostIo* MakeIo(const FuzzIo& like, uint64_t begin, uint64_t end) {
  auto* io = new FuzzIo(like);
  io->Begin = begin;
  io->End = end;
  io->Pos = 0;
  return &io->Io;
}

HostIo* NewDocumentIo(const Config& c, const uint8_t* data, size_t size, int* readsLeft,
                      bool* fired) {
  FuzzIo io{};
  io.Io = {CloseIo,
           ReadIo,
           nullptr,
           SeekIo,
           TellIo,
           GetInfoIo,
           OpenIo,
           c.Null64 ? nullptr : SeekIo64,
           c.Null64 ? nullptr : TellIo64};
  io.Data = data;
  io.Chunk = c.Chunk;
  io.Refuse64 = c.Refuse64;
  io.OverReport = c.OverReport;
  io.IsDocument = true;
  io.ReadsLeftBeforeFault = readsLeft;
  io.FaultFired = fired;
  return MakeIo(io, 0, size);
}

// ---- The recording host ----------------------------------------------------------------------

struct Call {
  uint16_t Id;
  uint32_t A, B, C;
  bool operator==(const Call&) const = default;
};

struct Host {
  std::vector<Call> Calls;  // during read calls only, EmitReadStart left out
  bool Reading = false;
  bool Keeping = true;    // false while the host reads on before putting a save block back
  uint64_t Size = 0;      // the document's
  uint64_t Budget = 0;    // routine calls in one read call that its bytes can account for
  int K = 0;              // stop at every K-th break; 0: only at end of data
  uint64_t BreakCap = 0;  // breaks in one read call that a correct module never reaches
  int BreaksThisCall = 0;
  bool Stopped = false;  // the break routine answered non-zero in this read call
  uint16_t LastKind = 0;
  uint32_t NextObjectId = 1;

  void Note(uint16_t id, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    if (!Reading)
      return;
    if (Budget-- == 0)
      Fail("more host calls than the document's bytes account for");
    if (Keeping)
      Calls.push_back({id, a, b, c});
  }
};

Host* Of(void* u1, void* u2) {
  if (u2 != reinterpret_cast<void*>(uintptr_t(0x5EED)))
    Fail("a host routine call without the user values");
  return static_cast<Host*>(u1);
}

int32_t OnChar(uint16_t c, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitCharId, c);
  return 0;
}
int32_t OnSpecial(uint16_t code, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitSpecialId, code);
  return 0;
}
int32_t OnBreak(uint16_t kind, uint16_t zero, void* u1, void* u2) {
  Host* h = Of(u1, u2);
  h->Note(EmitBreakId, kind, zero);
  h->LastKind = kind;
  if (uint64_t(++h->BreaksThisCall) > h->BreakCap)
    Fail("a read call went on breaking after its answer asked it to stop");
  bool stop = kind == EndBreak || (h->K > 0 && h->BreaksThisCall % h->K == 0);
  h->Stopped |= stop;
  return stop ? 1 : 0;
}
int32_t OnSectionStart(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitSectionStartId, a, b, c);
  return 0;
}
int32_t OnError(uint32_t code, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitErrorId, code);
  return 0;
}
int32_t OnPropsBegin(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitPropsBeginId, a, b, c);
  return 0;
}
int32_t OnPropsEnd(uint32_t a, uint32_t b, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitPropsEndId, a, b);
  return 0;
}
int32_t OnReadStart(uint32_t, uint32_t, void* u1, void* u2) {
  Of(u1, u2);
  return 0;
}
int32_t OnCharSet(uint32_t id, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitCharSetId, id);
  return 0;
}
int32_t OnObjectBegin(uint32_t* id, void* u1, void* u2) {
  Host* h = Of(u1, u2);
  h->Note(EmitObjectBeginId);
  *id = h->NextObjectId;
  return 0;
}
int32_t OnObjectRef(uint32_t id, uint32_t zero, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitObjectRefId, id, zero);
  return 0;
}
int32_t OnSectionFlags(uint32_t flags, void* u1, void* u2) {
  Of(u1, u2)->Note(EmitSectionFlagsId, flags);
  return 0;
}
int32_t OnObjectRange(uint32_t kind, uint32_t start, uint32_t length, void* u1, void* u2) {
  Host* h = Of(u1, u2);
  if (length == 0 || uint64_t(start) + length > h->Size)
    Fail("an object range that is not a part of the document");
  h->Note(EmitObjectRangeId, kind, start, length);
  return 0;
}
int32_t OnObjectEnd(void* u1, void* u2) {
  Host* h = Of(u1, u2);
  h->Note(EmitObjectEndId);
  ++h->NextObjectId;
  return 0;
}

template <typename F>
void* Addr(F* f) {
  return reinterpret_cast<void*>(f);
}

XmlProc* NewContext(Host* host) {
  XmlProc* proc = VwAllocProc();
  if (proc == nullptr)
    Fail("VwAllocProc failed");
  void* local = nullptr;
  VwLocalUp(nullptr, &local, proc);
  const struct {
    uint16_t Id;
    void* Routine;
  } routines[] = {
      {EmitCharId, Addr(OnChar)},
      {EmitSpecialId, Addr(OnSpecial)},
      {EmitBreakId, Addr(OnBreak)},
      {EmitSectionStartId, Addr(OnSectionStart)},
      {EmitErrorId, Addr(OnError)},
      {EmitPropsBeginId, Addr(OnPropsBegin)},
      {EmitPropsEndId, Addr(OnPropsEnd)},
      {EmitReadStartId, Addr(OnReadStart)},
      {EmitCharSetId, Addr(OnCharSet)},
      {EmitObjectBeginId, Addr(OnObjectBegin)},
      {EmitObjectRefId, Addr(OnObjectRef)},
      {EmitSectionFlagsId, Addr(OnSectionFlags)},
      {EmitObjectRangeId, Addr(OnObjectRange)},
      {EmitObjectEndId, Addr(OnObjectEnd)},
  };
  for (const auto& r : routines)
    VwSetSoRtn(r.Id, r.Routine, proc);
  VwSetUser(host, reinterpret_cast<void*>(uintptr_t(0x5EED)), proc);
  return proc;
}

// The path the reader's loops take, from XMLFILTER_TEST_VECTOR_PATH (scalar, sse2 or avx2, as
// for the tests; at most what the processor runs), so that each path is fuzzed on its own; -1
// leaves the open's choice.
int ForcedPath() {
  static const int path = [] {
    const char* name = std::getenv("XMLFILTER_TEST_VECTOR_PATH");
    if (name == nullptr)
      return -1;
    const char* names[] = {"scalar", "sse2", "avx2"};
    for (int i = 0; i < 3; ++i)
      if (std::strcmp(name, names[i]) == 0)
        return std::min(i, int(FastestVectorPath()));
    Fail("XMLFILTER_TEST_VECTOR_PATH names no path");
  }();
  return path;
}

// One open context over the document, with its own I/O object.
struct Stream {
  XmlProc* Proc = nullptr;
  HostIo* Io = nullptr;
  bool Opened = false;
  bool FaultInOpen = false;  // the faulty Read was one of the open's

  Stream(Host* host, const Config& c, const uint8_t* doc, size_t size, int* readsLeft,
         bool* fired) {
    Proc = NewContext(host);
    Io = NewDocumentIo(c, doc, size, readsLeft, fired);
    SetBufferOption(c.BufferChoice);
    OpenInfo info{c.OpenFlags, 0};
    bool firedBefore = *fired;
    int32_t result = VwStreamOpen(Io, 0, nullptr, &info, Proc);
    FaultInOpen = *fired && !firedBefore;
    if (info.OutCharSet != UnicodeCharSet)
      Fail("the open did not report UnicodeCharSet");
    Opened = result == 0;
    if (Opened && ForcedPath() >= 0)
      Proc->Reader->Path = VectorPath(ForcedPath());
    if (!Opened) {
      if (result != OpenDeclarationUnclosed)
        Fail("the open failed with an unexpected code");
      if (VwStreamRead(nullptr, Proc) != ReadNoStream)
        Fail("a read after a failed open did not refuse");
    } else {
      VwStreamSection(nullptr, Proc);
    }
  }
  ~Stream() {
    VwStreamClose(nullptr, Proc);
    VwFreeProc(Proc);
    Io->Close(Io);
  }
};

// One read call, with the checks that hold for every read call.
void ReadOnce(XmlProc* proc, Host* host, size_t size) {
  host->BreaksThisCall = 0;
  host->Stopped = false;
  host->Budget = 4 * uint64_t(size) + 64;
  host->Reading = true;
  uint16_t answer = VwStreamRead(nullptr, proc);
  host->Reading = false;
  if (!host->Stopped || answer != 1)
    Fail("a read call ended without the break routine's answer");
  if (proc->SavedPos > size)
    Fail("the saved position lies beyond the document");
}

// Reads the document to the end; false when the open failed. cleanOpen: whether an open
// without a faulty Read succeeds. A faulty Read in the first open may hide a declaration that
// a later, fault-free open of a fresh context sees (and fails on); the reading ends there.
bool ReadToEnd(const Config& c, const uint8_t* doc, size_t size, int k, bool fresh, bool restore,
               bool cleanOpen, Host* host, bool* faultFired) {
  int readsLeft = c.FailOneRead ? c.FailingRead : -1;
  *faultFired = false;
  auto* stream = new Stream(host, c, doc, size, &readsLeft, faultFired);
  if (!stream->Opened) {
    delete stream;
    return false;
  }
  host->K = k;
  host->Size = size;
  host->BreakCap = uint64_t(size) + 2;
  Choices choices{(uint32_t(size) * 2654435761u ^ uint32_t(c.K << 8 | c.FailingRead)) | 1};
  uint64_t readCalls = 0;
  for (;;) {
    uint32_t before = stream->Proc->SavedPos;
    bool faultBefore = *faultFired;
    ReadOnce(stream->Proc, host, size);
    uint32_t after = stream->Proc->SavedPos;
    if (host->LastKind == EndBreak && after == size)
      break;
    if (after <= before && !(*faultFired && !faultBefore))
      Fail("a read call stopped without moving on");
    if (++readCalls > 2 * uint64_t(size) + 4)
      Fail("too many read calls");
    if (restore && choices.Next() % 3 == 0) {
      // Read on a few calls, as a host looking ahead would, then go back.
      uint8_t save[SaveBlockSize];
      VwGetData(save, stream->Proc);
      host->Keeping = false;
      for (uint32_t n = choices.Next() % 4 + 1; n > 0; --n) {
        ReadOnce(stream->Proc, host, size);
        if (host->LastKind == EndBreak && stream->Proc->SavedPos == size)
          break;
      }
      host->Keeping = true;
      VwSetData(save, stream->Proc);
    }
    if (fresh) {
      uint8_t save[SaveBlockSize];
      VwGetData(save, stream->Proc);
      delete stream;
      stream = new Stream(host, c, doc, size, &readsLeft, faultFired);
      if (!stream->Opened) {
        if (cleanOpen && !stream->FaultInOpen)
          Fail("a second open of the same document failed");
        break;
      }
      VwSetData(save, stream->Proc);
    }
  }
  delete stream;
  return true;
}

// Whether the document opens when no Read is faulty.
bool OpensCleanly(const Config& c, const uint8_t* doc, size_t size) {
  Host host;
  int readsLeft = -1;
  bool fired = false;
  Stream stream(&host, c, doc, size, &readsLeft, &fired);
  return stream.Opened;
}

bool Contains(const uint8_t* data, size_t size, std::string_view what) {
  return std::string_view(reinterpret_cast<const char*>(data), size).find(what) !=
         std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t header[3] = {};
  size_t h = size < sizeof header ? size : sizeof header;
  std::memcpy(header, data, h);
  const Config c = ReadConfig(header);
  // The document gets a heap block of exactly its size, so an overread trips the sanitizer.
  size_t docSize = size - h;
  auto* doc = static_cast<uint8_t*>(std::malloc(docSize ? docSize : 1));
  std::memcpy(doc, data + h, docSize);

  Host whole, stopped;
  bool fault1 = false, fault2 = false;
  bool cleanOpen = !c.FailOneRead || OpensCleanly(c, doc, docSize);
  bool opened = ReadToEnd(c, doc, docSize, 0, false, false, cleanOpen, &whole, &fault1);
  ReadToEnd(c, doc, docSize, c.K, c.FreshContext, c.Restore, cleanOpen, &stopped, &fault2);

  // The ISO-2022-JP shift state and an open XMP packet do not travel in the save block, so a
  // fresh context, or a save block put back, may rightly differ where they matter. A faulty
  // host read ends the data at a place that depends on how the reads fell.
  bool comparable = opened && !fault1 && !fault2 &&
                    !((c.FreshContext || c.Restore) &&
                      (Contains(doc, docSize, "\x1B") || Contains(doc, docSize, "xpacket")));
  if (comparable && whole.Calls != stopped.Calls) {
    size_t i = 0;
    while (i < whole.Calls.size() && i < stopped.Calls.size() && whole.Calls[i] == stopped.Calls[i])
      ++i;
    std::fprintf(stderr, "first difference at call %zu of %zu / %zu\n", i, whole.Calls.size(),
                 stopped.Calls.size());
    Fail("stopping and carrying on changed the output");
  }
  std::free(doc);
  xmlhost::TakeImportedPackets();
  return 0;
}
