// SPDX-License-Identifier: MIT
// libxmltext's host: the module is loaded with dlopen and found only through VwGetRtns; its
// undefined host functions bind to the stand-in host library that this library links.
#include "libxmltext/driver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "input/declaration.h"
#include "input/labels.h"
#include "libxmlhost/xmlhost.h"
#include "libxmltext/convert.h"
#include "libxmltext/encinfo.h"
#include "libxmltext/tempfile.h"
#include "libxmltext/xmpprops.h"

namespace xmltext {

namespace {

// User2 of every context libxmltext makes; User1 is the document's run. A routine that gets
// anything else back has met a module that broke the routine contract.
int UserTag;

using namespace std::string_literals;

constexpr uint16_t EntryTableLevel = EntryTableSize;  // every position the module may write


std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1));
}

std::string ErrnoCause(int err) { return std::error_code(err, std::generic_category()).message(); }

const char* EncodingOfMode(uint16_t mode) {
  switch (mode & ModeKindMask) {
    case ModeKindUtf8: return "UTF-8";
    case ModeKindUtf16BE: return "UTF-16BE";
    case ModeKindUtf16LE: return "UTF-16LE";
    case ModeKindTable: return "a table into Unicode";
    default: return nullptr;
  }
}

// The first bytes of the input, enough for any declaration the module reads. Every read call
// of the module seeks where it needs to, so moving the host stream here changes nothing.
std::string HeadOf(HostIo* io) {
  uint8_t buf[DeclarationHeadBytes];
  uint32_t got = 0;
  if (io->Seek(io, 0, 0) != 0 || io->Read(io, buf, sizeof buf, &got) != 0) return {};
  return std::string(reinterpret_cast<const char*>(buf), std::min<size_t>(got, sizeof buf));
}

struct XmpObject {
  uint32_t Id = 0;
  uint32_t Start = 0;
  uint32_t Length = 0;
  bool HasRange = false;
};

// Text is handed on in buffers of about this size; a document's memory stays bounded by it
// whatever the document's size. The room above it keeps every buffer within the 64 KiB the
// sink is promised, since one call adds at most one line of trace or one code's characters.
constexpr size_t FlushAt = 60 * 1024;
constexpr size_t MostPerAddition = 512;  // a trace line, as Format cuts it, or one code
static_assert(xmlconvert::CodeWriter::MostPerCall <= MostPerAddition);
constexpr size_t BufferRoom = FlushAt + MostPerAddition;
static_assert(BufferRoom <= 64 * 1024);

// One document's host state: what every routine call of its contexts comes back to.
struct Doc {
  Doc(const xmltext::Module& module, const RunOptions& options, const XmlTextSink& sink,
      XmlTextResult& result)
      : Module(module),
        Options(options),
        Sink(sink),
        Result(result),
        Buffer(new char[BufferRoom]),
        Cur(Buffer.get()),
        Full(Buffer.get() + FlushAt) {}
  const xmltext::Module& Module;
  const RunOptions& Options;
  const XmlTextSink& Sink;
  XmlTextResult& Result;
  xmlconvert::CodeWriter Text;
  std::unique_ptr<char[]> Buffer;  // the text (or the trace) not yet handed on
  char* Cur;                       // its end
  char* const Full;                // where it is handed on
  XmlProc* Proc = nullptr;
  void* LocalSlot = nullptr;  // the host variable VwLocalUp stores into
  uint64_t Size = 0;
  bool Cut = false;  // the input goes on past Size
  int Breaks = 0;
  uint16_t StopKind = 0;  // kind of the last break answered non-zero
  bool InSection = false;
  bool HaveSectionCharSet = false;
  bool UnicodeOnly = false;  // the section announced Unicode: its EmitCharSet routine is cheaper
  bool Stopped = false;  // a sink callback answered non-zero: deliver nothing more
  uint32_t NextObjectId = 1;
  std::vector<XmpObject> Objects;

  void TraceLine(const std::string& line) {
    size_t n = std::min(line.size(), MostPerAddition - 1);
    memcpy(Cur, line.data(), n);
    Cur[n] = '\n';
    Cur += n + 1;
    Added();
  }
  void Note(uint32_t kind, const std::string& line) {
    if (Sink.Note && !Stopped) Sink.Note(Sink.User, kind, line.c_str());
  }
  void Fail(int32_t code, const std::string& cause, int err = 0) {
    if (Result.Code != XmlTextOk) return;
    Result.Code = code;
    Result.Errno = err;
    snprintf(Result.Message, sizeof Result.Message, "%s", cause.c_str());
  }
  void Stop() {
    Stopped = true;
    Fail(XmlTextErrorStopped, "stopped by the caller");
  }
  // Called after each addition; cheap unless the buffer is full.
  void Added() {
    if (Cur >= Full) [[unlikely]]
      Deliver();
  }
  void PutAscii(char c) {
    Cur = Text.PutAscii(Cur, c);
    Added();
  }
  // Hands what was gathered so far to the sink and forgets it. Out of line, so that the
  // routines that call it per character need no frame of their own.
  [[gnu::noinline]] void Deliver() {
    size_t n = size_t(Cur - Buffer.get());
    Cur = Buffer.get();
    if (Stopped || n == 0) return;
    Result.TextBytes += n;
    if (Sink.Text(Sink.User, Buffer.get(), uint32_t(n)) != 0) Stop();
  }
};

Doc& DocOf(void* user1, void* user2) {
  if (user2 != &UserTag || !user1) [[unlikely]] {
    fprintf(stderr, "libxmltext: a host routine was called with user values it was not given\n");
    abort();
  }
  return *static_cast<Doc*>(user1);
}

std::string Shown(uint16_t c) {
  if (c >= 0x20 && c < 0x7F) return Format(" '%c'", char(c));
  return {};
}

// The routines that make the text run once per character or line; each has a twin that
// writes the trace instead, installed in its place when the caller asks for the trace.
int32_t OnChar(uint16_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  d.Cur = d.Text.Put(d.Cur, c);
  d.Added();
  return 0;
}

int32_t OnTraceChar(uint16_t c, void* u1, void* u2) {
  DocOf(u1, u2).TraceLine(Format("  EmitChar(0x%04X%s) = 0", c, Shown(c).c_str()));
  return 0;
}

int32_t OnSpecial(uint16_t code, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (code == TabSpecial) d.PutAscii('\t');
  return 0;  // InnerSlashSpecial, a "/" inside a tag, gives nothing
}

int32_t OnTraceSpecial(uint16_t code, void* u1, void* u2) {
  DocOf(u1, u2).TraceLine(Format("  EmitSpecial(%u) = 0", code));
  return 0;
}

// TextBreak is a line end or an end tag: a new line, reading goes on. EndBreak is the end of
// data or a NUL in the text: always answered non-zero, and RunDocument tells the two apart by
// the position the read stopped at.
int32_t AnswerBreak(Doc& d, uint16_t kind) {
  int32_t answer = kind == EndBreak || d.Stopped ? 1 : 0;
  if (d.Options.ResumeEvery && ++d.Breaks % d.Options.ResumeEvery == 0) answer = 1;
  if (answer) d.StopKind = kind;
  return answer;
}

int32_t OnBreak(uint16_t kind, uint16_t, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (kind == TextBreak) d.PutAscii('\n');
  return AnswerBreak(d, kind);
}

int32_t OnTraceBreak(uint16_t kind, uint16_t zero, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  int32_t answer = AnswerBreak(d, kind);
  d.TraceLine(Format("  EmitBreak(%u, %u) = %d", kind, zero, answer));
  return answer;
}

int32_t OnSectionStart(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitSectionStart(%u, %u, %u) = 0", a, b, c));
  return 0;
}

int32_t OnError(uint32_t code, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitError(%u) = 0", code));
  d.Result.ModuleError = code;
  d.Note(XmlTextNoteModule,
         Format("the module reported error %u%s", code,
                code == CommentEndsInData ? " (the data ends inside a comment)" : ""));
  return 0;
}

int32_t OnPropsBegin(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitPropsBegin(0x%08X, 0x%08X, %u) = 0", a, b, c));
  return 0;
}

int32_t OnPropsEnd(uint32_t a, uint32_t b, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitPropsEnd(0x%08X, 0x%08X) = 0", a, b));
  return 0;
}

int32_t OnReadStart(uint32_t a, uint32_t b, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitReadStart(%u, %u) = 0", a, b));
  return 0;
}

[[gnu::noinline]] void NoteCharSet(Doc& d, uint32_t id) {
  d.Cur = d.Text.SetCharSet(d.Cur, id);
  d.Added();
  if (d.InSection && !d.HaveSectionCharSet) {
    d.HaveSectionCharSet = true;
    d.Result.CharSet = id;
  }
}

// Entity output announces two sets per reference, mostly the one in force: that costs a
// comparison.
int32_t OnCharSet(uint32_t id, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (id != d.Text.CharSet() || d.InSection) [[unlikely]]
    NoteCharSet(d, id);
  return 0;
}

// In a document that is read as Unicode every reference announces Unicode twice over, and
// nothing needs doing; the routine takes the place of OnCharSet once the section says so.
int32_t OnUnicodeCharSet(uint32_t id, void* u1, void* u2) {
  if (id == UnicodeCharSet) [[likely]]
    return 0;
  return OnCharSet(id, u1, u2);
}

int32_t OnTraceCharSet(uint32_t id, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  const char* name = xmlconvert::CharSetName(id);
  d.TraceLine(Format("  EmitCharSet(0x%08X %s) = 0", id, name ? name : "unknown"));
  NoteCharSet(d, id);
  return 0;
}

int32_t OnObjectBegin(uint32_t* id, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  XmpObject object;
  object.Id = d.NextObjectId++;
  d.Objects.push_back(object);
  ++d.Result.Packets;
  if (id) *id = object.Id;
  if (d.Options.Trace) d.TraceLine(Format("  EmitObjectBegin(id <- %u) = 0", object.Id));
  return 0;
}

int32_t OnObjectRef(uint32_t id, uint32_t zero, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitObjectRef(%u, %u) = 0", id, zero));
  return 0;
}

int32_t OnSectionFlags(uint32_t flags, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine(Format("  EmitSectionFlags(0x%X) = 0", flags));
  return 0;
}

int32_t OnObjectRange(uint32_t kind, uint32_t start, uint32_t length, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace)
    d.TraceLine(Format("  EmitObjectRange(%u, %u, %u) = 0", kind, start, length));
  if (d.Objects.empty() || d.Objects.back().HasRange) return 0;  // no object begun
  XmpObject& object = d.Objects.back();
  object.Start = start;
  object.Length = length;
  object.HasRange = true;
  return 0;
}

int32_t OnObjectEnd(void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.Options.Trace) d.TraceLine("  EmitObjectEnd() = 0");
  return 0;
}

struct Installed {
  uint16_t Id;
  void* Routine;
  void* TraceRoutine;  // in its place for the trace; null: the same
};
const Installed Routines[] = {
    {EmitCharId, reinterpret_cast<void*>(&OnChar), reinterpret_cast<void*>(&OnTraceChar)},
    {EmitSpecialId, reinterpret_cast<void*>(&OnSpecial), reinterpret_cast<void*>(&OnTraceSpecial)},
    {EmitBreakId, reinterpret_cast<void*>(&OnBreak), reinterpret_cast<void*>(&OnTraceBreak)},
    {EmitSectionStartId, reinterpret_cast<void*>(&OnSectionStart), nullptr},
    {EmitErrorId, reinterpret_cast<void*>(&OnError), nullptr},
    {EmitPropsBeginId, reinterpret_cast<void*>(&OnPropsBegin), nullptr},
    {EmitPropsEndId, reinterpret_cast<void*>(&OnPropsEnd), nullptr},
    {EmitReadStartId, reinterpret_cast<void*>(&OnReadStart), nullptr},
    {EmitCharSetId, reinterpret_cast<void*>(&OnCharSet), reinterpret_cast<void*>(&OnTraceCharSet)},
    {EmitObjectBeginId, reinterpret_cast<void*>(&OnObjectBegin), nullptr},
    {EmitObjectRefId, reinterpret_cast<void*>(&OnObjectRef), nullptr},
    {EmitSectionFlagsId, reinterpret_cast<void*>(&OnSectionFlags), nullptr},
    {EmitObjectRangeId, reinterpret_cast<void*>(&OnObjectRange), nullptr},
    {EmitObjectEndId, reinterpret_cast<void*>(&OnObjectEnd), nullptr},
};

// Allocate, reset, install, set users: the host's order. Null when the module has no memory.
XmlProc* NewContext(Doc& d) {
  XmlProc* proc = d.Module.AllocProc();
  if (!proc) return nullptr;
  d.Module.LocalUp(proc, &d.LocalSlot, proc);
  for (const Installed& r : Routines)
    d.Module.SetSoRtn(r.Id, d.Options.Trace && r.TraceRoutine ? r.TraceRoutine : r.Routine, proc);
  if (d.UnicodeOnly)
    d.Module.SetSoRtn(EmitCharSetId, reinterpret_cast<void*>(&OnUnicodeCharSet), proc);
  d.Module.SetUser(&d, &UserTag, proc);
  return proc;
}

// The save block is opaque to a host; libxmltext reads SavedPos and Mode out of it, as laid out
// at the head of XmlProc, for --trace, --info and the progress check.
struct SaveBlock {
  uint8_t Bytes[SaveBlockSize];
  uint32_t SavedPos() const {
    uint32_t pos;
    memcpy(&pos, Bytes + offsetof(XmlProc, SavedPos), sizeof pos);
    return pos;
  }
  uint16_t Mode() const {
    uint16_t mode;
    memcpy(&mode, Bytes + offsetof(XmlProc, Mode), sizeof mode);
    return mode;
  }
};

SaveBlock TakeSaveBlock(const Doc& d) {
  SaveBlock save;
  d.Module.GetData(save.Bytes, d.Proc);
  return save;
}

// A read of the input that failed, or found the file shorter than it was, is the input's
// fault: the module saw only an early end of data.
bool InputFailed(Doc& d, HostIo* io) {
  xmlhost::IoFault fault = xmlhost::FaultOf(io);
  if (fault.Errno)
    d.Fail(XmlTextErrorInput, "cannot be read: " + ErrnoCause(fault.Errno), fault.Errno);
  else if (fault.Shrank)
    d.Fail(XmlTextErrorInput,
           Format("the file shrank from %llu to %llu bytes while being read",
                  (unsigned long long)d.Size, (unsigned long long)fault.SizeNow));
  else
    return false;
  return true;
}

// Reads [start, start + length) of the input through an Open of kind 8, as the module does.
bool ReadRange(HostIo* io, uint32_t start, uint32_t length, std::string& bytes) {
  RangeSpec range{io, start, uint64_t(start) + length};
  HostIo* sub = nullptr;
  if (io->Open(&sub, HostIoOpenRange, &range, HostIoOpenRangeFlags) != 0 || !sub) return false;
  bytes.clear();
  char buf[4096];
  for (;;) {
    uint32_t count = 0;
    if (sub->Read(sub, reinterpret_cast<uint8_t*>(buf), sizeof buf, &count) != 0) break;
    if (count == 0) break;
    bytes.append(buf, std::min<size_t>(count, sizeof buf));
  }
  sub->Close(sub);
  return true;
}

// After the text: each object's bytes, read back as a host reads a range object.
void DeliverObjects(Doc& d, HostIo* io) {
  for (const XmpObject& object : d.Objects) {
    if (!object.HasRange || d.Stopped) continue;
    std::string bytes;
    if (!ReadRange(io, object.Start, object.Length, bytes)) {
      d.Fail(XmlTextErrorInput,
             Format("cannot read the bytes of XMP object %u: its range cannot be opened",
                    object.Id));
      continue;
    }
    if (InputFailed(d, io)) return;
    if (d.Sink.Packet && d.Sink.Packet(d.Sink.User, object.Id, object.Start, bytes.data(),
                                       uint32_t(bytes.size())) != 0)
      d.Stop();
  }
}

void CloseContext(Doc& d, HostIo* io) {
  d.Module.StreamClose(io, d.Proc);
  d.Module.FreeProc(d.Proc);
  d.Proc = nullptr;
}

// Moves reading onto a fresh context through the save block, as a host that gave the first
// context up would. Only the save block carries over; false when the fresh open fails.
bool MoveToFreshContext(Doc& d, HostIo* io, uint32_t flags, uint32_t fileId) {
  SaveBlock save = TakeSaveBlock(d);
  XmlProc* fresh = NewContext(d);
  if (!fresh) {
    d.Fail(XmlTextErrorMemory, "the module could not allocate a context");
    return false;
  }
  OpenInfo info{flags, 0};
  int32_t opened = d.Module.StreamOpen(io, fileId, nullptr, &info, fresh);
  if (d.Options.Trace)
    d.TraceLine(Format("resume at SavedPos %u: fresh context, VwStreamOpen = %d, VwSetData",
                       save.SavedPos(), opened));
  if (opened != 0) {
    d.Fail(XmlTextErrorModuleFault,
           Format("opening the document again to resume failed with %d", opened));
    d.Module.StreamClose(io, fresh);
    d.Module.FreeProc(fresh);
    return false;
  }
  d.Module.SetData(save.Bytes, fresh);
  CloseContext(d, io);
  d.Proc = fresh;
  return true;
}

// The encoding label of the XML declaration as written, from the document's first bytes, as
// detection reads it; after a byte-order mark too.
std::string DeclaredLabel(const std::string& bytes) {
  Declaration decl;
  if (!ReadDeclarationAtStart(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), decl))
    return {};
  return std::string(decl.Label, decl.LabelLength);
}

// ReadAs is the encoding kind of the module's Mode as it stands.
static_assert(XmlTextReadAsCharSet == ModeKindCharSet && XmlTextReadAsUtf8 == ModeKindUtf8 &&
              XmlTextReadAsUtf16BE == ModeKindUtf16BE && XmlTextReadAsUtf16LE == ModeKindUtf16LE &&
              XmlTextReadAsTable == ModeKindTable);

void ReportCharSet(Doc& d, uint16_t mode) {
  XmlTextResult& r = d.Result;
  r.ReadAs = mode & ModeKindMask;
  const char* name = d.HaveSectionCharSet ? xmlconvert::CharSetName(r.CharSet) : nullptr;
  snprintf(r.CharSetName, sizeof r.CharSetName, "%s", name ? name : "");
  // A table set is announced as Unicode; its name is the one its label finds.
  const EncodingSet* set = FindEncodingSet(r.Label, strlen(r.Label));
  if (r.ReadAs == ModeKindTable && set) {
    snprintf(r.ReadAsName, sizeof r.ReadAsName, "%s", set->Name);
    return;
  }
  const char* readAs =
      r.CharSet == UnicodeCharSet ? EncodingOfMode(mode) : xmlconvert::ReadAsName(r.CharSet);
  snprintf(r.ReadAsName, sizeof r.ReadAsName, "%s", readAs ? readAs : "");
}

// The open has succeeded; sections and reads until the end of data.
void ReadDocument(Doc& d, HostIo* io, uint32_t flags, uint32_t fileId) {
  const Module& m = d.Module;
  if (d.Options.Trace) d.TraceLine("VwStreamSection");
  d.InSection = true;
  int32_t sectioned = m.StreamSection(io, d.Proc);
  d.InSection = false;
  if (d.Options.Trace) d.TraceLine(Format("= %d", sectioned));
  ReportCharSet(d, TakeSaveBlock(d).Mode());
  if (!d.Options.Trace && d.HaveSectionCharSet && d.Result.CharSet == UnicodeCharSet) {
    d.UnicodeOnly = true;
    m.SetSoRtn(EmitCharSetId, reinterpret_cast<void*>(&OnUnicodeCharSet), d.Proc);
  }

  // Saved positions are 32-bit: a document of 4 GiB or more ends, for the module, there.
  uint64_t end = std::min<uint64_t>(d.Size, ReadLimitOffset);
  uint32_t from = TakeSaveBlock(d).SavedPos();
  for (;;) {
    d.StopKind = 0;
    if (d.Options.Trace) d.TraceLine("VwStreamRead");
    uint16_t result = m.StreamRead(io, d.Proc);
    // Where the read stopped, asked as a host asks: VwStreamTell stores it in SavedPos.
    m.StreamTell(io, d.Proc);
    uint32_t pos = TakeSaveBlock(d).SavedPos();
    if (d.Options.Trace)
      d.TraceLine(Format("= %u, SavedPos %u of %llu", result, pos, (unsigned long long)d.Size));
    if (InputFailed(d, io)) return;
    if (result == ReadNoStream) {
      d.Fail(XmlTextErrorModuleFault, "the module has no stream to read");
      return;
    }
    if (d.Stopped) return;
    if (pos >= end) {
      if (d.Size > end)
        d.Fail(XmlTextErrorTooLong,
               Format("text after 4 GiB not read: the module reads no further than offset %u "
                      "of the %llu bytes",
                      pos, (unsigned long long)d.Size));
      else if (d.Cut)
        d.Fail(XmlTextErrorTooLong,
               Format("text after %llu bytes not read: the input goes on, and the module "
                      "reads no further than offset %u",
                      (unsigned long long)d.Size, ReadLimitOffset));
      return;
    }
    if (pos <= from) {
      d.Fail(XmlTextErrorModuleFault, Format("reading makes no progress at offset %u", pos));
      return;
    }
    if (d.StopKind == EndBreak && !d.Options.Trace) d.PutAscii('\n');  // a NUL inside the text
    if (d.Options.ResumeEvery && !MoveToFreshContext(d, io, flags, fileId)) return;
    from = pos;
  }
}

// The stand-in importer's claim for this library's contexts, made once at the first load.
void TakePacket(const std::string& bytes, void* routines, void* user1) {
  if (!user1) return;
  Doc& d = *static_cast<Doc*>(user1);
  ++d.Result.Packets;
  if (d.Options.Trace)
    d.TraceLine(Format("  XMPSPutDocPropsImp: packet of %zu bytes", bytes.size()));
  if (d.Proc && routines != static_cast<void*>(d.Proc->Routines))
    d.Fail(XmlTextErrorModuleFault,
           "the XMP importer was given a routine table other than the context's");
  if (d.Options.Xmp != XmpMode::Props || d.Stopped) return;
  std::string lines, error;
  if (!AppendXmpProperties(bytes, lines, &error))
    d.Note(XmlTextNoteXmp,
           Format("packet %u is not well-formed XML: %s", d.Result.Packets, error.c_str()));
  // Each line is "prefix:Name: value"; a property name holds no ": ".
  for (size_t at = 0; at < lines.size() && d.Sink.Property && !d.Stopped;) {
    size_t nl = lines.find('\n', at);
    std::string line = lines.substr(at, nl - at);
    at = nl == std::string::npos ? lines.size() : nl + 1;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    line[colon] = '\0';
    if (d.Sink.Property(d.Sink.User, line.c_str(), line.c_str() + colon + 2) != 0) d.Stop();
  }
}

}  // namespace

std::string DefaultModulePath() {
  Dl_info self;
  std::string dir = ".";
  if (dladdr(reinterpret_cast<void*>(&DefaultModulePath), &self) && self.dli_fname) {
    std::string lib = self.dli_fname;
    if (char* real = realpath(lib.c_str(), nullptr)) {
      lib = real;
      free(real);
    }
    size_t slash = lib.find_last_of('/');
    if (slash != std::string::npos) dir = lib.substr(0, slash);
  }
  return dir + "/" XMLFILTER_MODULE_SONAME;
}

Module Module::Load(const std::string& path) {
  Module m;
  m.Path = path;
  // The module's undefined host functions bind from the global scope. A binding that loads
  // this library with RTLD_LOCAL leaves the stand-in host out of it; promote it first.
  Dl_info host;
  if (dladdr(reinterpret_cast<void*>(&SYSNativeAlloc), &host) && host.dli_fname)
    dlopen(host.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  dlerror();
  m.Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.Handle) {
    std::string cause = dlerror();
    if (cause.compare(0, path.size() + 2, path + ": ") == 0) cause.erase(0, path.size() + 2);
    throw ModuleError("cannot be loaded: " + cause);
  }
  auto getRtns = reinterpret_cast<decltype(&VwGetRtns)>(dlsym(m.Handle, "VwGetRtns"));
  auto getInfo = reinterpret_cast<decltype(&VwGetInfo)>(dlsym(m.Handle, "VwGetInfo"));
  if (!getRtns || !getInfo) {
    std::string missing = !getRtns && !getInfo ? "VwGetRtns and VwGetInfo"
                          : !getRtns           ? "VwGetRtns"
                                               : "VwGetInfo";
    throw ModuleError("is not a filter module: it does not export " + missing);
  }

  void* table[EntryTableSize] = {};
  getRtns(table, EntryTableLevel);
  // Each entry point libxmltext calls, from its position; every one that is null is named.
  std::string missing;
  auto take = [&]<typename Fn>(Fn& entry, int position, const char* name) {
    entry = reinterpret_cast<Fn>(table[position]);
    if (entry) return;
    if (!missing.empty()) missing += ", ";
    missing += Format("%s (position %d)", name, position);
  };
  take(m.StreamOpen, VwStreamOpenPos, "VwStreamOpen");
  take(m.StreamSection, VwStreamSectionPos, "VwStreamSection");
  take(m.StreamRead, VwStreamReadPos, "VwStreamRead");
  take(m.StreamTell, VwStreamTellPos, "VwStreamTell");
  take(m.StreamSeek, VwStreamSeekPos, "VwStreamSeek");
  take(m.GetInfo, VwGetInfoPos, "VwGetInfo");
  take(m.GetData, VwGetDataPos, "VwGetData");
  take(m.SetData, VwSetDataPos, "VwSetData");
  take(m.LocalUp, VwLocalUpPos, "VwLocalUp");
  take(m.LocalDown, VwLocalDownPos, "VwLocalDown");
  take(m.AllocProc, VwAllocProcPos, "VwAllocProc");
  take(m.FreeProc, VwFreeProcPos, "VwFreeProc");
  take(m.SetUser, VwSetUserPos, "VwSetUser");
  take(m.SetSoRtn, VwSetSoRtnPos, "VwSetSoRtn");
  take(m.StreamClose, VwStreamClosePos, "VwStreamClose");
  if (!missing.empty()) throw ModuleError("VwGetRtns left these entry points null: " + missing);

  uint8_t buf[64];
  auto ask = [&](uint16_t id, const char* what) {
    memset(buf, 0, sizeof buf);
    if (m.GetInfo(buf, id) != 1)
      throw ModuleError(Format("VwGetInfo does not answer id %u (%s)", id, what));
  };
  auto u16 = [&] {
    uint16_t v;
    memcpy(&v, buf, 2);
    return v;
  };
  auto u32 = [&] {
    uint32_t v;
    memcpy(&v, buf, 4);
    return v;
  };
  ask(InfoSaveBlockSize, "save block size");
  m.SaveBlockSize = u16();
  if (m.SaveBlockSize != sizeof(SaveBlock::Bytes))
    throw ModuleError(Format("its save block is %u bytes; libxmltext knows the %u-byte block",
                             m.SaveBlockSize, ::SaveBlockSize));
  ask(InfoFilterStateSize, "filter state size");
  m.FilterStateSize = u16();
  if (m.FilterStateSize != offsetof(XmlProc, Routines))
    throw ModuleError(
        Format("its filter state is %u bytes where the routine table's offset is "
               "%zu: the context layout differs from module/xmlfilter.h",
               m.FilterStateSize, offsetof(XmlProc, Routines)));
  ask(InfoXmlInitSize, "XmlInit size");
  m.XmlInitSize = u16();
  ask(InfoId4, "info 4");
  m.Info4 = u16();
  ask(InfoId5, "info 5");
  m.Info5 = u16();
  ask(InfoFileTypeCount, "number of file-type ids");
  uint16_t count = u16();
  if (count > sizeof buf / 2) throw ModuleError(Format("VwGetInfo claims %u file-type ids", count));
  ask(InfoFileTypes, "file-type ids");
  for (int i = 0; i < count; ++i) {
    uint16_t id;
    memcpy(&id, buf + 2 * i, 2);
    m.FileIds.push_back(id);
  }
  auto text = [&](const char* form) {
    size_t most = strlen(form) + 1;  // the form and a NUL
    return std::string(reinterpret_cast<const char*>(buf), strnlen((const char*)buf, most));
  };
  ask(InfoBuildDate, "build date");
  m.BuildDate = text("Mmm dd yyyy");
  ask(InfoBuildTime, "build time");
  m.BuildTime = text("hh:mm:ss");
  ask(InfoId10, "info 10");
  m.Info10 = u16();
  ask(InfoId11, "info 11");
  m.Info11 = u16();
  ask(InfoMarker, "marker");
  m.Marker = u32();
  ask(InfoId13, "info 13");
  m.Info13 = u32();
  if (!xmlhost::ClaimImports(&UserTag, TakePacket))
    throw ModuleError("the stand-in host takes no more claims of XMP packets");
  return m;
}

std::string Module::Describe() const {
  std::string ids;
  for (uint16_t id : FileIds) ids += Format(" %u", id);
  std::string s;
  s += "module: " + Path + "\n";
  s += Format("save block: %u bytes\n", SaveBlockSize);
  s += Format("filter state: %u bytes\n", FilterStateSize);
  s += Format("XmlInit: %u bytes\n", XmlInitSize);
  s += Format("info 4 and 5: %u %u\n", Info4, Info5);
  s += Format("file types (%zu):%s\n", FileIds.size(), ids.c_str());
  s += "built: " + BuildDate + " " + BuildTime + "\n";
  s += Format("info 10 and 11: %u %u\n", Info10, Info11);
  s += Format("marker: 0x%08X\n", Marker);
  s += Format("info 13: %u\n", Info13);
  return s;
}

void RunDocument(const Module& module, const RunOptions& options, const Input& input,
                 const XmlTextSink& sink, XmlTextResult& result) {
  HostIo* io = input.Io;
  Doc d(module, options, sink, result);
  if (options.BufferKb) xmlhost::SetThreadBufferKb(options.BufferKb);
  d.Size = xmlhost::IoSize(io);
  d.Cut = input.Cut;
  result.Size = d.Size;
  std::string head = HeadOf(io);
  snprintf(result.Label, sizeof result.Label, "%s", DeclaredLabel(head).c_str());
  snprintf(result.Reading, sizeof result.Reading, "%s", DescribeEncoding(head).c_str());

  uint32_t flags = options.Xmp == XmpMode::Object  ? OpenXmpToObject
                   : options.Xmp == XmpMode::Props ? OpenXmpToProps
                                                   : 0;
  uint32_t fileId = module.FileIds.empty() ? 0 : module.FileIds[0];
  d.Proc = NewContext(d);
  int32_t opened = -1;
  if (!d.Proc) {
    d.Fail(XmlTextErrorMemory, "the module could not allocate a context");
  } else {
    OpenInfo info{flags, 0};
    if (options.Trace) d.TraceLine(Format("VwStreamOpen(fileId %u, Flags 0x%X)", fileId, flags));
    opened = module.StreamOpen(io, fileId, nullptr, &info, d.Proc);
    if (options.Trace)
      d.TraceLine(Format("= %d, OutCharSet 0x%08X, SavedPos %u", opened, info.OutCharSet,
                         TakeSaveBlock(d).SavedPos()));
    if (InputFailed(d, io))
      ;
    else if (opened == OpenDeclarationUnclosed)
      d.Fail(XmlTextErrorDeclaration,
             Format("the XML declaration has no closing '>' within the %d characters after <?xml",
                    CharsAfterXml));
    else if (opened == OpenNoMemory)
      d.Fail(XmlTextErrorMemory, "the module has no memory for the reader");
    else if (opened != 0)
      d.Fail(XmlTextErrorModuleFault,
             Format("the module cannot open the document (code %d)", opened));
    else
      ReadDocument(d, io, flags, fileId);
    if (d.Proc) {
      if (options.Trace) d.TraceLine("VwStreamClose");
      CloseContext(d, io);
    }
  }
  d.Cur = d.Text.Finish(d.Cur);
  d.Deliver();
  if (opened == 0 && options.Xmp == XmpMode::Object) DeliverObjects(d, io);
  io->Close(io);
  if (options.BufferKb) xmlhost::SetThreadBufferKb(0);
}

namespace {

void FailInput(XmlTextResult& r, int err, const std::string& cause) {
  r.Code = XmlTextErrorInput;
  r.Errno = err;
  snprintf(r.Message, sizeof r.Message, "%s", cause.c_str());
}

// Copies what fd reads, to its end or to limit bytes, into a spool file: memory stays at one
// buffer. An input that goes on past limit is cut there.
Input Spool(int fd, XmlTextResult& r, uint64_t limit) {
  int spool = NewUnlinkedFile("xmltext-spool");
  if (spool < 0) {
    FailInput(r, errno, "cannot make a temporary file to copy it to: " + ErrnoCause(errno));
    return {};
  }
  std::vector<char> buf(1 << 16);
  Input in;
  for (uint64_t copied = 0;;) {
    // One byte more than the limit leaves room for tells whether the input goes on.
    size_t ask = size_t(std::min<uint64_t>(buf.size(), limit - copied + 1));
    ssize_t n = read(fd, buf.data(), ask);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      FailInput(r, errno, "cannot be read: " + ErrnoCause(errno));
      close(spool);
      return {};
    }
    size_t keep = size_t(std::min<uint64_t>(uint64_t(n), limit - copied));
    for (size_t done = 0; done < keep;) {
      ssize_t w = write(spool, buf.data() + done, keep - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        FailInput(r, errno, "cannot copy it to a temporary file: " + ErrnoCause(errno));
        close(spool);
        return {};
      }
      done += size_t(w);
    }
    copied += keep;
    if (keep < size_t(n)) {
      in.Cut = true;
      break;
    }
  }
  off_t size = lseek(spool, 0, SEEK_CUR);
  in.Io = size < 0 ? nullptr : xmlhost::AdoptFdIo(spool, uint64_t(size));
  if (!in.Io) {
    FailInput(r, errno, "cannot be opened: " + ErrnoCause(errno));
    close(spool);
  }
  return in;
}

// A regular file read through fd, which the object takes over when owned and duplicates when
// it stays the caller's; anything else spooled. An owned descriptor that no object takes over
// is closed here.
Input OpenDescriptor(int fd, bool owned, XmlTextResult& r, uint64_t spoolLimit) {
  Input in;
  bool adopted = false;
  struct stat st;
  int mode = owned ? O_RDONLY : fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (fd < 0 || fstat(fd, &st) != 0) {
    FailInput(r, fd < 0 ? EBADF : errno, ErrnoCause(fd < 0 ? EBADF : errno));
  } else if (S_ISDIR(st.st_mode)) {
    FailInput(r, EISDIR, "is a directory");
  } else if (mode >= 0 && (mode & O_PATH)) {
    FailInput(r, EBADF, "the descriptor is opened with O_PATH, which cannot read");
  } else if (mode >= 0 && (mode & O_ACCMODE) == O_WRONLY) {
    FailInput(r, EBADF, "the descriptor is open for writing only");
  } else if (!S_ISREG(st.st_mode)) {
    in = Spool(fd, r, spoolLimit);
  } else {
    in.Io = owned ? xmlhost::AdoptFdIo(fd, uint64_t(st.st_size)) : xmlhost::NewFdIo(fd);
    adopted = owned && in.Io;
    if (!in.Io) FailInput(r, errno, "cannot be opened: " + ErrnoCause(errno));
  }
  if (owned && !adopted) close(fd);
  return in;
}

}  // namespace

Input OpenFd(int fd, XmlTextResult& r, uint64_t spoolLimit) {
  return OpenDescriptor(fd, false, r, spoolLimit);
}

Input OpenPath(const char* path, XmlTextResult& r) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FailInput(r, errno, ErrnoCause(errno));
    return {};
  }
  return OpenDescriptor(fd, true, r, SpoolLimit);
}

}  // namespace xmltext
