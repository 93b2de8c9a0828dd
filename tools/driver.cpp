// xmltext's host: the module is loaded with dlopen and found only through VwGetRtns; its
// undefined host functions bind to the stand-in host library that this executable links.
#include "tools/driver.h"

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
#include <fstream>
#include <system_error>

#include "standin/standin.h"
#include "tools/convert.h"
#include "tools/encinfo.h"
#include "tools/xmpprops.h"

namespace xmltext {

namespace {

// User2 of every context xmltext makes; User1 is the document's run. A routine that gets
// anything else back has met a module that broke the routine contract.
int UserTag;

// Load hands VwGetRtns an array of this many slots, so each Position in NeededEntries must stay
// below it.
constexpr int EntryTableSize = 36;
constexpr uint16_t EntryTableLevel = 36;

// Position indexes the table that VwGetRtns fills; Name serves the error message about null
// entries. The positions here must agree with the indexes Load casts from, since no other slots
// are checked for null.
struct EntryPoint {
  int Position;
  const char* Name;
};
constexpr EntryPoint NeededEntries[] = {
    {0, "VwStreamOpen"}, {1, "VwStreamSection"}, {2, "VwStreamRead"},  {3, "VwStreamTell"},
    {4, "VwStreamSeek"}, {5, "VwGetInfo"},       {6, "VwGetData"},     {7, "VwSetData"},
    {8, "VwLocalUp"},    {9, "VwLocalDown"},     {10, "VwAllocProc"},  {11, "VwFreeProc"},
    {12, "VwSetUser"},   {13, "VwSetSoRtn"},     {14, "VwStreamClose"},
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A result holds at most 511 characters. vsnprintf returns the length it wanted to write, so a
// 600-character text gives n = 600 and the minimum keeps 511; a negative n gives an empty string.
// Text that may run longer has to be joined with + instead.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1));
}

// "a/b.xml" gives "b.xml" and a path without a slash comes back whole. WriteObjects builds file
// names from the result, which is why "-" needs a name of its own.
std::string BaseName(const std::string& path) {
  if (path == "-") return "stdin";
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kind sits in the low byte of the save block's mode, so the high byte is masked off. Null
// means a kind not listed here, and ReadDocument then leaves the encoding out of its info line.
const char* EncodingOfMode(uint16_t mode) {
  switch (mode & 0xFF) {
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
  uint8_t buf[1029];
  uint32_t got = 0;
  // A failed seek or read gives an empty head, not an error. The minimum below keeps the string
  // inside buf whatever count the stream reports.
  if (io->Seek(io, 0, 0) != 0 || io->Read(io, buf, sizeof buf, &got) != 0)
    return {};
  return std::string(reinterpret_cast<const char*>(buf), std::min<size_t>(got, sizeof buf));
}

// OnObjectBegin adds an entry with its Id alone, and OnObjectRange fills in the rest. Until
// HasRange is set, Start and Length mean nothing, and WriteObjects passes the entry over.
struct XmpObject {
  uint32_t Id = 0;
  uint32_t Start = 0;
  uint32_t Length = 0;
  bool HasRange = false;
};

// One document's host state: what every routine call of its contexts comes back to.
struct Doc {
  // The four references are kept, not copied, so the module, options, name and result must outlive
  // the Doc. The Doc must also stay at one address, because contexts hold a pointer to it as
  // User1.
  Doc(const Module& m, const RunOptions& o, const std::string& name, RunResult& r)
      : M(m), O(o), Name(name), R(r) {}
  const Module& M;
  const RunOptions& O;
  const std::string& Name;
  RunResult& R;
  xmlconvert::Converter Text;
  // With the Trace option on, this is what RunDocument returns as output, in place of the
  // converted text.
  std::string Trace;
  // Null before the first context is made and after CloseContext. During a resume it stays on the
  // old context until the fresh one is open and holds the saved state.
  XmlProc* Proc = nullptr;
  void* LocalSlot = nullptr;  // the host variable VwLocalUp stores into
  uint64_t Size = 0;
  int Breaks = 0;
  uint16_t StopKind = 0;      // kind of the last break answered non-zero
  // True just while VwStreamSection runs, so that OnCharSet can tell a character set announced for
  // the section from one announced during the reads.
  bool InSection = false;
  // Needed because 0 is the starting value of SectionCharSet and so cannot by itself mean that
  // nothing was announced.
  bool HaveSectionCharSet = false;
  uint32_t SectionCharSet = 0;
  // Kept here and not per context, so the numbers run on after a move to a fresh context and the
  // file names made from them stay distinct within the document.
  uint32_t NextObjectId = 1;
  std::vector<XmpObject> Objects;
  int Packets = 0;

  void TraceLine(const std::string& line) {
    Trace += line;
    Trace += '\n';
  }
  void Message(const std::string& line) {
    R.Messages += line;
    R.Messages += '\n';
  }
  // Records the failure but does not stop anything: the caller has to return or go on by itself.
  // R.Failed is never reset, so a later success does not hide an earlier failure.
  void Fail(const std::string& cause) {
    Message("xmltext: " + Name + ": " + cause);
    R.Failed = true;
  }
};

// The test compares the address of UserTag, not its value, and comes before the cast because a
// wrong User1 would be read as a Doc. Without a Doc there is no result to report into, hence
// stderr and abort.
Doc& DocOf(void* user1, void* user2) {
  if (user2 != &UserTag || !user1) {
    fprintf(stderr, "xmltext: a host routine was called with user values it was not given\n");
    abort();
  }
  return *static_cast<Doc*>(user1);
}

// Gives the character for a trace line with its leading space: 0x41 becomes " 'A'", while 0x0A or
// 0x00E9 gives nothing and the trace shows just the number.
std::string Shown(uint16_t c) {
  if (c >= 0x20 && c < 0x7F) return Format(" '%c'", char(c));
  return {};
}

int32_t OnChar(uint16_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  // Tracing and converting exclude each other: with the trace on, no character reaches Text.
  // Otherwise Put receives the code as the module sent it, after OnCharSet has told the converter
  // which character set applies.
  if (d.O.Trace)
    d.TraceLine(Format("  EmitChar(0x%04X%s) = 0", c, Shown(c).c_str()));
  else
    d.Text.Put(c);
  return 0;
}

int32_t OnSpecial(uint16_t code, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace)
    d.TraceLine(Format("  EmitSpecial(%u) = 0", code));
  else if (code == 1)
    d.Text.PutAscii('\t');
  return 0;  // 14, a "/" inside a tag, gives nothing
}

// Kind 1 is a line end or an end tag: a new line, reading goes on. Kind 2 is the end of data
// or a NUL in the text: always answered non-zero, and RunDocument tells the two apart by the
// position the read stopped at.
int32_t OnBreak(uint16_t kind, uint16_t zero, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  int32_t answer = kind == 2 ? 1 : 0;
  // With ResumeEvery at 3, the third, sixth and ninth breaks are answered 1 even when they are
  // line ends, which forces a resume there. At 0 the test stops at once, so breaks are not counted
  // and there is no division by zero.
  if (d.O.ResumeEvery && ++d.Breaks % d.O.ResumeEvery == 0) answer = 1;
  // Only a break that stops the read is recorded, so ReadDocument can tell a forced stop at a line
  // end (1) from a NUL or the end of data (2).
  if (answer) d.StopKind = kind;
  if (d.O.Trace)
    d.TraceLine(Format("  EmitBreak(%u, %u) = %d", kind, zero, answer));
  else if (kind == 1)
    d.Text.PutAscii('\n');
  return answer;
}

int32_t OnSectionStart(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitSectionStart(%u, %u, %u) = 0", a, b, c));
  return 0;
}

int32_t OnError(uint32_t code, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitError(%u) = 0", code));
  if (d.O.Info)
    d.Message(Format("info: %s: the module reported error %u%s", d.Name.c_str(), code,
                     code == 9 ? " (the data ends inside a comment)" : ""));
  return 0;
}

int32_t OnPropsBegin(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitPropsBegin(0x%08X, 0x%08X, %u) = 0", a, b, c));
  return 0;
}

int32_t OnPropsEnd(uint32_t a, uint32_t b, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitPropsEnd(0x%08X, 0x%08X) = 0", a, b));
  return 0;
}

int32_t OnReadStart(uint32_t a, uint32_t b, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitReadStart(%u, %u) = 0", a, b));
  return 0;
}

int32_t OnCharSet(uint32_t id, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) {
    const char* name = xmlconvert::CharSetName(id);
    d.TraceLine(Format("  EmitCharSet(0x%08X %s) = 0", id, name ? name : "unknown"));
  }
  // The converter is told of each change, in the section or later.
  d.Text.SetCharSet(id);
  // The first announcement inside the section wins, and that is the one the info line reports.
  if (d.InSection && !d.HaveSectionCharSet) {
    d.HaveSectionCharSet = true;
    d.SectionCharSet = id;
  }
  return 0;
}

int32_t OnObjectBegin(uint32_t* id, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  XmpObject object;
  object.Id = d.NextObjectId++;
  d.Objects.push_back(object);
  // The id handed back is the one later used in the messages and in the name of the .xmp file.
  if (id) *id = object.Id;
  if (d.O.Trace) d.TraceLine(Format("  EmitObjectBegin(id <- %u) = 0", object.Id));
  return 0;
}

int32_t OnObjectRef(uint32_t id, uint32_t zero, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitObjectRef(%u, %u) = 0", id, zero));
  return 0;
}

int32_t OnSectionFlags(uint32_t flags, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitSectionFlags(0x%X) = 0", flags));
  return 0;
}

int32_t OnObjectRange(uint32_t kind, uint32_t start, uint32_t length, void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine(Format("  EmitObjectRange(%u, %u, %u) = 0", kind, start, length));
  // A range belongs to the object begun last, and its first range stands: a second one for the
  // same object is traced but changes nothing.
  if (d.Objects.empty() || d.Objects.back().HasRange) return 0;  // no object begun
  XmpObject& object = d.Objects.back();
  object.Start = start;
  object.Length = length;
  object.HasRange = true;
  if (d.O.Xmp == XmpMode::Object)
    d.Message(Format("xmp: %s: object %u at %u length %u", d.Name.c_str(), object.Id, start,
                     length));
  return 0;
}

int32_t OnObjectEnd(void* u1, void* u2) {
  Doc& d = DocOf(u1, u2);
  if (d.O.Trace) d.TraceLine("  EmitObjectEnd() = 0");
  return 0;
}

// The cast to a plain pointer drops the signature, so the compiler cannot notice a routine whose
// parameters differ from what the module calls. Change a routine's parameters only together with
// the module's contract.
struct Installed {
  uint16_t Id;
  void* Routine;
};
const Installed Routines[] = {
    {EmitCharId, reinterpret_cast<void*>(&OnChar)},
    {EmitSpecialId, reinterpret_cast<void*>(&OnSpecial)},
    {EmitBreakId, reinterpret_cast<void*>(&OnBreak)},
    {EmitSectionStartId, reinterpret_cast<void*>(&OnSectionStart)},
    {EmitErrorId, reinterpret_cast<void*>(&OnError)},
    {EmitPropsBeginId, reinterpret_cast<void*>(&OnPropsBegin)},
    {EmitPropsEndId, reinterpret_cast<void*>(&OnPropsEnd)},
    {EmitReadStartId, reinterpret_cast<void*>(&OnReadStart)},
    {EmitCharSetId, reinterpret_cast<void*>(&OnCharSet)},
    {EmitObjectBeginId, reinterpret_cast<void*>(&OnObjectBegin)},
    {EmitObjectRefId, reinterpret_cast<void*>(&OnObjectRef)},
    {EmitSectionFlagsId, reinterpret_cast<void*>(&OnSectionFlags)},
    {EmitObjectRangeId, reinterpret_cast<void*>(&OnObjectRange)},
    {EmitObjectEndId, reinterpret_cast<void*>(&OnObjectEnd)},
};

// Allocate, reset, install, set users: the host's order. Null when the module has no memory.
XmlProc* NewContext(Doc& d) {
  XmlProc* proc = d.M.AllocProc();
  if (!proc) return nullptr;
  d.M.LocalUp(proc, &d.LocalSlot, proc);
  for (const Installed& r : Routines) d.M.SetSoRtn(r.Id, r.Routine, proc);
  // Each context of a document gets the same Doc, so output, objects and counters carry on when a
  // fresh context takes over.
  d.M.SetUser(&d, &UserTag, proc);
  return proc;
}

// Bytes 0 to 3 hold the saved position and bytes 4 and 5 the mode, in the machine's byte order.
// memcpy is used because the byte array has no alignment to rely on. Load refuses a module whose
// block is not 8 bytes, so VwGetData fits in here.
struct SaveBlock {
  uint8_t Bytes[8];
  uint32_t SavedPos() const {
    uint32_t pos;
    memcpy(&pos, Bytes, 4);
    return pos;
  }
  uint16_t Mode() const {
    uint16_t mode;
    memcpy(&mode, Bytes + 4, 2);
    return mode;
  }
};

// Reads the current context, so d.Proc must not be null.
SaveBlock TakeSaveBlock(const Doc& d) {
  SaveBlock save;
  d.M.GetData(save.Bytes, d.Proc);
  return save;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads [start, start + length) of the input through an Open of kind 8, as the module does.
bool ReadRange(HostIo* io, uint32_t start, uint32_t length, std::string& bytes) {
  // The end is exclusive and computed in 64 bits: start 0xFFFFFFF0 with length 0x20 ends at
  // 0x100000010, where a 32-bit sum would wrap to 0x10.
  RangeSpec spec{io, start, uint64_t(start) + length};
  HostIo* sub = nullptr;
  if (io->Open(&sub, HostIoOpenRange, &spec, 1) != 0 || !sub) return false;
  bytes.clear();
  char buf[4096];
  for (;;) {
    uint32_t count = 0;
    if (sub->Read(sub, reinterpret_cast<uint8_t*>(buf), sizeof buf, &count) != 0) break;
    // A read may deliver less than a full buffer before the range is finished, so a zero count,
    // not a short one, marks the end.
    if (count == 0) break;
    bytes.append(buf, std::min<size_t>(count, sizeof buf));
  }
  sub->Close(sub);
  return true;
}

void WriteObjects(Doc& d, HostIo* io) {
  for (const XmpObject& object : d.Objects) {
    if (!object.HasRange) continue;
    std::string bytes;
    // Object 2 of "in/a.xml" with XmpDir "out" goes to "out/a.xml.2.xmp".
    std::string path = d.O.XmpDir + "/" + BaseName(d.Name) + "." + std::to_string(object.Id) +
                       ".xmp";
    if (!ReadRange(io, object.Start, object.Length, bytes)) {
      d.Fail(Format("cannot read the bytes of XMP object %u", object.Id));
      // One object that cannot be read does not keep the others from being written.
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // The stream buffers its data, so a full disk may show up only at the flush. Closing before
    // the test below lets that error be seen.
    out.close();
    if (!out) d.Fail("cannot write " + path);
  }
}

// The stream is closed first because that call still needs the context that VwFreeProc releases.
// The input itself stays open, for a fresh context or for WriteObjects.
void CloseContext(Doc& d, HostIo* io) {
  d.M.StreamClose(io, d.Proc);
  d.M.FreeProc(d.Proc);
  d.Proc = nullptr;
}

// Moves reading onto a fresh context through the save block, as a host that gave the first
// context up would. Only the save block carries over; false when the fresh open fails.
bool MoveToFreshContext(Doc& d, HostIo* io, uint32_t flags, uint32_t fileId) {
  // Taken while d.Proc still names the old context.
  SaveBlock save = TakeSaveBlock(d);
  XmlProc* fresh = NewContext(d);
  if (!fresh) {
    d.Fail("the module could not allocate a context");
    return false;
  }
  OpenInfo info{flags, 0};
  int32_t opened = d.M.StreamOpen(io, fileId, nullptr, &info, fresh);
  if (d.O.Trace)
    d.TraceLine(Format("resume at SavedPos %u: fresh context, VwStreamOpen = %d, VwSetData",
                       save.SavedPos(), opened));
  if (opened != 0) {
    d.Fail(Format("opening the document again for --resume failed with %d", opened));
    d.M.StreamClose(io, fresh);
    d.M.FreeProc(fresh);
    return false;
  }
  // Comes after the open, so that whatever position the open sets cannot replace the restored one.
  d.M.SetData(save.Bytes, fresh);
  // The old context goes only once the new one is ready. On the failures above d.Proc still names
  // the old one, and RunDocument closes it.
  CloseContext(d, io);
  d.Proc = fresh;
  return true;
}

std::string OpenFailure(int32_t code) {
  if (code == OpenDeclarationUnclosed)
    return "the XML declaration has no closing '>' within its first 1024 bytes";
  if (code == OpenNoMemory) return "the module has no memory for the reader";
  return Format("the module cannot open the document (code %d)", code);
}

// The open has succeeded; sections and reads until the end of data.
void ReadDocument(Doc& d, HostIo* io, uint32_t flags, uint32_t fileId) {
  const Module& m = d.M;
  if (d.O.Trace) d.TraceLine("VwStreamSection");
  d.InSection = true;
  int32_t sectioned = m.StreamSection(io, d.Proc);
  d.InSection = false;
  if (d.O.Trace) d.TraceLine(Format("= %d", sectioned));
  if (d.O.Info) {
    const char* name = xmlconvert::CharSetName(d.SectionCharSet);
    const char* encoding = EncodingOfMode(TakeSaveBlock(d).Mode());
    std::string line = Format("info: %s: character set %s (0x%08X)", d.Name.c_str(),
                              name ? name : "unknown", d.SectionCharSet);
    // The encoding is added just for Unicode output, and only when the mode is one that
    // EncodingOfMode knows.
    if (d.SectionCharSet == UnicodeCharSet && encoding) line += Format(", read as %s", encoding);
    // Replaces the whole line, since the id printed in it would be the starting value and not
    // something the module announced.
    if (!d.HaveSectionCharSet) line = "info: " + d.Name + ": no character set announced";
    d.Message(line);
    d.Message("info: " + d.Name + ": " + DescribeEncoding(HeadOf(io)));
  }

  // Saved positions are 32-bit: a document of 4 GiB or more ends, for the module, there.
  uint64_t end = std::min<uint64_t>(d.Size, 0xFFFFFFFFu);
  // The position after the section is the first mark that reading has to get past.
  uint32_t from = TakeSaveBlock(d).SavedPos();
  // Each pass compares the new position with the end and with the previous one. Take a 500-byte
  // document whose section leaves position 0 and whose reads stop at 100 and 500: 100 is above
  // from and below end, so reading goes on with from = 100, and 500 ends the loop.
  for (;;) {
    // Cleared for each read, or a kind 2 left from an earlier pass would add a newline that the
    // text does not have.
    d.StopKind = 0;
    if (d.O.Trace) d.TraceLine("VwStreamRead");
    uint16_t result = m.StreamRead(io, d.Proc);
    // The ISO-2022-JP end of data leaves SavedPos where the call began; the reader knows.
    m.StreamTell(io, d.Proc);
    uint32_t pos = TakeSaveBlock(d).SavedPos();
    if (d.O.Trace)
      d.TraceLine(Format("= %u, SavedPos %u of %llu", result, pos, (unsigned long long)d.Size));
    if (result == ReadNoStream) {
      d.Fail("the module has no stream to read");
      return;
    }
    // Must come before the progress test: an empty document has pos, from and end all 0 and would
    // otherwise be reported as stuck.
    if (pos >= end) return;
    // Without this a module that stops again and again at one offset would keep the loop running
    // for ever.
    if (pos <= from) {
      d.Fail(Format("reading makes no progress at offset %u", pos));
      return;
    }
    if (d.StopKind == 2 && !d.O.Trace) d.Text.PutAscii('\n');  // a NUL inside the text
    // MoveToFreshContext has already reported its failure, so returning is enough.
    if (d.O.ResumeEvery && !MoveToFreshContext(d, io, flags, fileId)) return;
    from = pos;
  }
}

}  // namespace

// Looks beside the executable, then one directory up: for "/a/bin/tool" that is
// "/a/bin/libxmlfilter.so", then "/a/libxmlfilter.so". The second path is returned even if nothing
// is there, which leaves the error to Load.
std::string DefaultModulePath() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string below is built from the returned length. If
  // the link cannot be read, the search starts from the current directory.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string exe(buf, size_t(n));
    size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  std::string beside = dir + "/libxmlfilter.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  std::string above = dir + "/../libxmlfilter.so";
  // realpath returns memory the caller must free, or null when the file does not exist, in which
  // case the path keeps its "..".
  if (char* real = realpath(above.c_str(), nullptr)) {
    above = real;
    free(real);
  }
  return above;
}

// Throws ModuleError at the first check that fails, so a Module that is returned has the listed
// entry points and the layout this driver was built for.
Module Module::Load(const std::string& path) {
  Module m;
  m.Path = path;
  // Clears any older error, so the text fetched below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved host function fail here and not in the middle of a document;
  // RTLD_LOCAL keeps the module's symbols out of later lookups.
  m.Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.Handle) {
    std::string cause = dlerror();
    // The loader's text may begin with the path and ": "; that prefix is cut so that the cause
    // alone remains.
    if (cause.compare(0, path.size() + 2, path + ": ") == 0) cause.erase(0, path.size() + 2);
    throw ModuleError("cannot be loaded: " + cause);
  }
  auto getRtns = reinterpret_cast<decltype(&VwGetRtns)>(dlsym(m.Handle, "VwGetRtns"));
  // Looked up just to see that it is exported. The calls below go through the pointer from the
  // table.
  auto getInfo = reinterpret_cast<decltype(&VwGetInfo)>(dlsym(m.Handle, "VwGetInfo"));
  if (!getRtns || !getInfo) {
    std::string missing = !getRtns && !getInfo ? "VwGetRtns and VwGetInfo"
                          : !getRtns           ? "VwGetRtns"
                                               : "VwGetInfo";
    throw ModuleError("is not a filter module: it does not export " + missing);
  }

  // Starts out zeroed, so a slot the module does not fill reads as null in the loop below.
  void* table[EntryTableSize] = {};
  getRtns(table, EntryTableLevel);
  std::string missing;
  // Collects all the null entries before throwing, so one message names them together.
  for (const EntryPoint& e : NeededEntries) {
    if (table[e.Position]) continue;
    if (!missing.empty()) missing += ", ";
    missing += Format("%s (position %d)", e.Name, e.Position);
  }
  if (!missing.empty()) throw ModuleError("VwGetRtns left these entry points null: " + missing);
  m.StreamOpen = reinterpret_cast<decltype(m.StreamOpen)>(table[0]);
  m.StreamSection = reinterpret_cast<decltype(m.StreamSection)>(table[1]);
  m.StreamRead = reinterpret_cast<decltype(m.StreamRead)>(table[2]);
  m.StreamTell = reinterpret_cast<decltype(m.StreamTell)>(table[3]);
  m.StreamSeek = reinterpret_cast<decltype(m.StreamSeek)>(table[4]);
  m.GetInfo = reinterpret_cast<decltype(m.GetInfo)>(table[5]);
  m.GetData = reinterpret_cast<decltype(m.GetData)>(table[6]);
  m.SetData = reinterpret_cast<decltype(m.SetData)>(table[7]);
  m.LocalUp = reinterpret_cast<decltype(m.LocalUp)>(table[8]);
  m.LocalDown = reinterpret_cast<decltype(m.LocalDown)>(table[9]);
  m.AllocProc = reinterpret_cast<decltype(m.AllocProc)>(table[10]);
  m.FreeProc = reinterpret_cast<decltype(m.FreeProc)>(table[11]);
  m.SetUser = reinterpret_cast<decltype(m.SetUser)>(table[12]);
  m.SetSoRtn = reinterpret_cast<decltype(m.SetSoRtn)>(table[13]);
  m.StreamClose = reinterpret_cast<decltype(m.StreamClose)>(table[14]);

  uint8_t buf[64];
  // Each answer overwrites buf, so u16, u32 or the copy has to follow before the next ask. The
  // clearing keeps bytes of a longer earlier answer out of a shorter one.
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
  ask(1, "save block size");
  m.SaveBlockSize = u16();
  if (m.SaveBlockSize != sizeof(SaveBlock::Bytes))
    throw ModuleError(Format("its save block is %u bytes; xmltext knows the 8-byte block",
                             m.SaveBlockSize));
  ask(2, "filter state size");
  m.FilterStateSize = u16();
  // The hook reads Proc->Routines directly, so a module with another context layout would make it
  // look at the wrong place.
  if (m.FilterStateSize != offsetof(XmlProc, Routines))
    throw ModuleError(Format("its filter state is %u bytes where the routine table's offset is "
                             "%zu: the context layout differs from module/xmlfilter.h",
                             m.FilterStateSize, offsetof(XmlProc, Routines)));
  ask(3, "XmlInit size");
  m.XmlInitSize = u16();
  ask(4, "info 4");
  m.Info4 = u16();
  ask(5, "info 5");
  m.Info5 = u16();
  ask(6, "number of file-type ids");
  uint16_t count = u16();
  // buf has room for 64 / 2 = 32 ids. The count is tested before id 7 is asked, because that
  // answer is the list itself.
  if (count > sizeof buf / 2)
    throw ModuleError(Format("VwGetInfo claims %u file-type ids", count));
  ask(7, "file-type ids");
  for (int i = 0; i < count; ++i) {
    uint16_t id;
    memcpy(&id, buf + 2 * i, 2);
    m.FileIds.push_back(id);
  }
  ask(8, "build date");
  // The limits on strnlen let the text end at its field's size even if no NUL is there.
  m.BuildDate.assign(reinterpret_cast<const char*>(buf), strnlen((const char*)buf, 12));
  ask(9, "build time");
  m.BuildTime.assign(reinterpret_cast<const char*>(buf), strnlen((const char*)buf, 9));
  ask(10, "info 10");
  m.Info10 = u16();
  ask(11, "info 11");
  m.Info11 = u16();
  ask(12, "marker");
  m.Marker = u32();
  ask(13, "info 13");
  m.Info13 = u32();
  return m;
}

std::string Module::Describe() const {
  std::string ids;
  for (uint16_t id : FileIds) ids += Format(" %u", id);
  std::string s;
  // Joined with + so that a long path is not cut at Format's limit.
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

void InstallPropsHook() {
  // The lambda captures nothing and finds its document through user1, so one installation serves
  // all documents run afterwards.
  standin::SetImportHook([](const std::string& bytes, void* routines, void* user1, void* user2) {
    // Foreign contexts are passed over quietly here, where DocOf would abort.
    if (user2 != &UserTag || !user1) return;  // not one of xmltext's contexts
    Doc& d = *static_cast<Doc*>(user1);
    ++d.Packets;
    if (d.O.Trace) d.TraceLine(Format("  XMPSPutDocPropsImp: packet of %zu bytes", bytes.size()));
    if (d.Proc && routines != static_cast<void*>(d.Proc->Routines))
      d.Fail("the XMP importer was given a routine table other than the context's");
    if (d.O.Xmp != XmpMode::Props) return;
    // The heading is written with the first packet, so an input without packets leaves no heading
    // in the properties.
    if (d.O.MultipleInputs && d.Packets == 1) d.R.Props += "# " + d.Name + "\n";
    std::string error;
    // A malformed packet gives a message but does not mark the document as failed.
    if (!AppendXmpProperties(bytes, d.R.Props, &error))
      d.Message(Format("xmp: %s: packet %d is not well-formed XML: %s", d.Name.c_str(), d.Packets,
                       error.c_str()));
  });
}

RunResult RunDocument(const Module& module, const RunOptions& options, const std::string& path,
                      const std::string* stdinBytes) {
  RunResult result;
  Doc d(module, options, path, result);

  HostIo* io = nullptr;
  if (path == "-") {
    io = standin::NewMemIo(stdinBytes ? stdinBytes->data() : "", stdinBytes ? stdinBytes->size()
                                                                             : 0);
  } else {
    struct stat st;
    // Checked ahead of the open because opening a directory for reading succeeds on Linux, and the
    // error would then surface later and less clearly.
    if (stat(path.c_str(), &st) != 0) {
      d.Fail(ErrnoText(errno));
      return result;
    }
    if (S_ISDIR(st.st_mode)) {
      d.Fail("is a directory");
      return result;
    }
    // Opened just to learn from errno why the file cannot be read; NewFileIo opens it again by
    // path and is tested for null alone.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      d.Fail(ErrnoText(errno));
      return result;
    }
    close(fd);
    io = standin::NewFileIo(path.c_str());
  }
  if (!io) {
    d.Fail("cannot be opened");
    return result;
  }
  d.Size = standin::IoSize(io);

  uint32_t flags = options.Xmp == XmpMode::Object  ? OpenXmpToObject
                   : options.Xmp == XmpMode::Props ? OpenXmpToProps
                                                   : 0;
  // The first id the module lists is used for the open and again for each resume; a module that
  // lists none gets 0.
  uint32_t fileId = module.FileIds.empty() ? 0 : module.FileIds[0];
  d.Proc = NewContext(d);
  if (!d.Proc) {
    d.Fail("the module could not allocate a context");
    io->Close(io);
    return result;
  }
  OpenInfo info{flags, 0};
  if (options.Trace) d.TraceLine(Format("VwStreamOpen(fileId %u, Flags 0x%X)", fileId, flags));
  int32_t opened = module.StreamOpen(io, fileId, nullptr, &info, d.Proc);
  if (options.Trace)
    d.TraceLine(Format("= %d, OutCharSet 0x%08X, SavedPos %u", opened, info.OutCharSet,
                       TakeSaveBlock(d).SavedPos()));
  if (opened != 0)
    d.Fail(OpenFailure(opened));
  else
    ReadDocument(d, io, flags, fileId);
  // Also reached when the open failed: the context exists by then and still has to be closed and
  // freed.
  if (d.Proc) {
    if (options.Trace) d.TraceLine("VwStreamClose");
    CloseContext(d, io);
  }
  // Runs after the context is closed, so that characters sent during the close are still
  // converted, and before TakeText collects the result.
  d.Text.Finish();
  // Needs the input, so it comes before io is closed. It depends on the open having succeeded, not
  // on the reading: objects found before a read failure are still written.
  if (opened == 0 && options.Xmp == XmpMode::Object && !options.XmpDir.empty())
    WriteObjects(d, io);
  io->Close(io);
  standin::TakeImportedPackets();  // the hook has seen them; keep nothing
  result.Output = options.Trace ? std::move(d.Trace) : d.Text.TakeText();
  return result;
}

}  // namespace xmltext
