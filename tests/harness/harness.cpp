// SPDX-License-Identifier: MIT
// The recording host, its routines and its I/O object. Every recorded call is checked for the
// host's two user values on arrival; a call that carries others is still recorded, in the host
// that its first user value names when that is a live host, else in the newest live host.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>

#include "input/reader.h"
#include "input/vectors.h"
#include "libxmlhost/xmlhost.h"

namespace harness {

// Plays the host around the module under test and logs what the module does to it. FakeHost drives
// the Vw entry points and installs the On routines with itself as the first user value; those
// routines find their host again through Receiver and append a Call to its record. MemIo serves a
// document from memory, logs each I/O call and fails on request. Tests build expected lists with
// functions such as Char and Break and compare them with the recorded ones. A stream goes through
// Open, Section and then Read or ReadAll, with any failure settings made beforehand; the FakeHost
// destructor closes and frees what is left.
bool HaveCorpus() {
  std::ifstream manifest(CorpusPath("MANIFEST.tsv"));
  return manifest.good();
}

// The range of the code point picks the length; the lead byte takes the top bits and each further
// byte six more. 0x20AC gives E2 82 AC. Surrogates are encoded like any other value, so 0xD800
// gives ED A0 80 and tests can build ill-formed input.
std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | cp >> 6);
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | cp >> 12);
    s += char(0x80 | (cp >> 6 & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | cp >> 18);
    s += char(0x80 | (cp >> 12 & 0x3F));
    s += char(0x80 | (cp >> 6 & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string CorpusPath(const std::string& file) {
  return std::string(XMLFILTER_CORPUS_DIR) + "/" + file;
}

// Rows are split at tabs. An empty field in the middle is kept, but one after a trailing tab is
// not, so rows can differ in length. A missing manifest gives no rows.
std::vector<std::vector<std::string>> CorpusManifest() {
  std::ifstream in(CorpusPath("MANIFEST.tsv"));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string f; std::getline(row, f, '\t');)
      fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// Only the address counts: Receiver compares the second user value with it, and the character is
// not read.
const char UserTag = 'U';

namespace {

const char LocalUpTag = 'L';
const char ExtraTag = 'X';
char FileTag = 'F';
// Open puts this in Info before the call, so a test can tell a character set the module wrote from
// one it left alone.
constexpr uint32_t UnwrittenCharSet = 0xDEADBEEFu;
constexpr uint32_t WrongPositionBits = 0x00B00B00u;  // what a failing Tell garbles

std::string Hex(uint64_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << v;
  return out.str();
}

// ---- Live hosts, for routing routine calls --------------------------------------------------

std::mutex LiveLock;
// Kept in order of construction, so back() is the newest host. The pointers do not own the hosts,
// and access goes through LiveLock.
std::vector<FakeHost*> LiveHosts;

void Register(FakeHost* host) {
  std::lock_guard<std::mutex> hold(LiveLock);
  LiveHosts.push_back(host);
}

void Unregister(FakeHost* host) {
  std::lock_guard<std::mutex> hold(LiveLock);
  LiveHosts.erase(std::remove(LiveHosts.begin(), LiveHosts.end(), host), LiveHosts.end());
}

// The first user value is only compared as a pointer until it is found in the list, so a stray
// value is reported without being dereferenced. The result is null only when no host is alive.
FakeHost* Receiver(uint16_t id, void* user1, void* user2) {
  std::lock_guard<std::mutex> hold(LiveLock);
  bool known = std::find(LiveHosts.begin(), LiveHosts.end(), user1) != LiveHosts.end();
  if (known && user2 == &UserTag)
    return static_cast<FakeHost*>(user1);
  ADD_FAILURE() << "host routine " << id << " called with user values " << user1 << ", " << user2
                << " instead of the host's";
  if (known)
    return static_cast<FakeHost*>(user1);
  return LiveHosts.empty() ? nullptr : LiveHosts.back();
}

int32_t Deliver(void* user1, void* user2, const Call& call) {
  FakeHost* host = Receiver(call.Id, user1, user2);
  return host ? host->Record(call) : 0;
}

// ---- The recording routines, with the exact types of host/host.h ----------------------------

int32_t OnChar(uint16_t c, void* u1, void* u2) { return Deliver(u1, u2, {EmitCharId, c}); }
int32_t OnSpecial(uint16_t code, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitSpecialId, code});
}
// The call is logged first, then the answer is chosen by kind and count. With no host to ask, the
// answer is stop, so that the module does not go on reading.
int32_t OnBreak(uint16_t kind, uint16_t zero, void* u1, void* u2) {
  FakeHost* host = Receiver(EmitBreakId, u1, u2);
  if (!host)
    return FakeHost::StopAnswer;
  host->Record({EmitBreakId, kind, zero});
  return host->BreakAnswer(kind);
}
int32_t OnSectionStart(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitSectionStartId, a, b, c});
}
int32_t OnError(uint32_t code, void* u1, void* u2) { return Deliver(u1, u2, {EmitErrorId, code}); }
int32_t OnPropsBegin(uint32_t a, uint32_t b, uint32_t c, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitPropsBeginId, a, b, c});
}
int32_t OnPropsEnd(uint32_t a, uint32_t b, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitPropsEndId, a, b});
}
int32_t OnReadStart(uint32_t a, uint32_t b, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitReadStartId, a, b});
}
int32_t OnCharSet(uint32_t id, void* u1, void* u2) { return Deliver(u1, u2, {EmitCharSetId, id}); }
// The answer comes from Record, while the id goes back through the pointer; StoreObjectId reports
// a null pointer.
int32_t OnObjectBegin(uint32_t* id, void* u1, void* u2) {
  FakeHost* host = Receiver(EmitObjectBeginId, u1, u2);
  if (!host)
    return 0;
  int32_t result = host->Record({EmitObjectBeginId});
  host->StoreObjectId(id);
  return result;
}
int32_t OnObjectRef(uint32_t id, uint32_t zero, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitObjectRefId, id, zero});
}
int32_t OnSectionFlags(uint32_t flags, void* u1, void* u2) {
  return Deliver(u1, u2, {EmitSectionFlagsId, flags});
}
int32_t OnObjectRange(uint32_t kind, uint32_t start, uint32_t length, void* u1, void* u2) {
  FakeHost* host = Receiver(EmitObjectRangeId, u1, u2);
  if (!host)
    return 0;
  // The sum is taken in 64 bits: start 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
  // pass. A range that fails the check is still recorded.
  if (length == 0 || uint64_t(start) + length > host->DocumentSize())
    ADD_FAILURE() << "EmitObjectRange(" << kind << ", " << start << ", " << length
                  << ") on a document of " << host->DocumentSize() << " bytes";
  return host->Record({EmitObjectRangeId, kind, start, length});
}
int32_t OnObjectEnd(void* u1, void* u2) { return Deliver(u1, u2, {EmitObjectEndId}); }

// Each row of the table names the host's function type explicitly, so a recording routine whose
// signature differs from it does not compile. The cast to void* would hide such a mismatch.
template <typename Fn>
void* Address(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

struct Installed {
  uint16_t Id;
  void* Routine;
};
const Installed Routines[] = {
    {EmitCharId, Address<EmitCharFn>(OnChar)},
    {EmitSpecialId, Address<EmitSpecialFn>(OnSpecial)},
    {EmitBreakId, Address<EmitBreakFn>(OnBreak)},
    {EmitSectionStartId, Address<EmitSectionStartFn>(OnSectionStart)},
    {EmitErrorId, Address<EmitErrorFn>(OnError)},
    {EmitPropsBeginId, Address<EmitPropsBeginFn>(OnPropsBegin)},
    {EmitPropsEndId, Address<EmitPropsEndFn>(OnPropsEnd)},
    {EmitReadStartId, Address<EmitReadStartFn>(OnReadStart)},
    {EmitCharSetId, Address<EmitCharSetFn>(OnCharSet)},
    {EmitObjectBeginId, Address<EmitObjectBeginFn>(OnObjectBegin)},
    {EmitObjectRefId, Address<EmitObjectRefFn>(OnObjectRef)},
    {EmitSectionFlagsId, Address<EmitSectionFlagsFn>(OnSectionFlags)},
    {EmitObjectRangeId, Address<EmitObjectRangeFn>(OnObjectRange)},
    {EmitObjectEndId, Address<EmitObjectEndFn>(OnObjectEnd)},
};

// ---- Reset between tests --------------------------------------------------------------------

void ResetKnobs() {
  xmlhost::ResetOptions();
  xmlhost::FailAllocAfter(-1);
  xmlhost::SetLockYieldsNull(false);
  xmlhost::SetImportHook({});
  xmlhost::TakeImportedPackets();
  heap::FailAfter(-1);
}

// These settings live outside any FakeHost and would leak from one test into the next. Resetting
// on both sides covers settings made before the first test as well as those a test leaves behind.
class ResetAroundEachTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { ResetKnobs(); }
  void OnTestEnd(const testing::TestInfo&) override { ResetKnobs(); }
};

// The initializer runs before main, so no test program has to register the listener itself. The
// listener list takes ownership of the object.
[[maybe_unused]] const bool ResetRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetAroundEachTest);
  return true;
}();

}  // namespace

// ---- Calls ----------------------------------------------------------------------------------

Call Char(uint16_t c) { return {EmitCharId, c}; }
Call Special(uint16_t code) { return {EmitSpecialId, code}; }
// The second argument is fixed at 0, so a recorded break that carries another value compares
// unequal and is printed with both arguments.
Call Break(uint16_t kind) { return {EmitBreakId, kind, 0}; }
Call SectionStart() { return {EmitSectionStartId, 0, 0, 0}; }
Call Error(uint32_t code) { return {EmitErrorId, code}; }
Call PropsBegin() { return {EmitPropsBeginId, XmpPropertySet, XmpPropertyKind, 0}; }
Call PropsEnd() { return {EmitPropsEndId, XmpPropertySet, XmpPropertyKind}; }
Call ReadStart() { return {EmitReadStartId, ReadStartValue, 0}; }
Call CharSet(uint32_t id) { return {EmitCharSetId, id}; }
Call ObjectBegin() { return {EmitObjectBeginId}; }
Call ObjectRef(uint32_t id) { return {EmitObjectRefId, id, 0}; }
Call SectionFlags(uint32_t flags) { return {EmitSectionFlagsId, flags}; }
Call ObjectRange(uint32_t kind, uint32_t start, uint32_t length) {
  return {EmitObjectRangeId, kind, start, length};
}
Call ObjectEnd() { return {EmitObjectEndId}; }

// Arguments are shown only where they differ from the constructor's, so a wrong one stands out.
void PrintTo(const Call& c, std::ostream* os) {
  std::ostream& out = *os;
  switch (c.Id) {
    case EmitCharId:
      // A quote, a backslash and anything outside printable ASCII is shown in hex, which keeps the
      // output unambiguous: 0x41 prints as Char('A') and 0x27 as Char(0x27).
      if (c.A >= 0x20 && c.A < 0x7F && c.A != '\'' && c.A != '\\')
        out << "Char('" << char(c.A) << "')";
      else
        out << "Char(" << Hex(c.A) << ")";
      return;
    case EmitSpecialId: out << "Special(" << c.A << ")"; return;
    case EmitBreakId:
      out << "Break(" << c.A;
      if (c.B)
        out << ", " << c.B;
      out << ")";
      return;
    case EmitSectionStartId:
      if (c == SectionStart())
        out << "SectionStart()";
      else
        out << "SectionStart(" << c.A << ", " << c.B << ", " << c.C << ")";
      return;
    case EmitErrorId: out << "Error(" << c.A << ")"; return;
    case EmitPropsBeginId:
      if (c == PropsBegin())
        out << "PropsBegin()";
      else
        out << "PropsBegin(" << Hex(c.A) << ", " << Hex(c.B) << ", " << Hex(c.C) << ")";
      return;
    case EmitPropsEndId:
      if (c == PropsEnd())
        out << "PropsEnd()";
      else
        out << "PropsEnd(" << Hex(c.A) << ", " << Hex(c.B) << ")";
      return;
    case EmitReadStartId:
      if (c == ReadStart())
        out << "ReadStart()";
      else
        out << "ReadStart(" << c.A << ", " << c.B << ")";
      return;
    case EmitCharSetId: out << "CharSet(" << Hex(c.A) << ")"; return;
    case EmitObjectBeginId: out << "ObjectBegin()"; return;
    case EmitObjectRefId:
      out << "ObjectRef(" << Hex(c.A);
      if (c.B)
        out << ", " << c.B;
      out << ")";
      return;
    case EmitSectionFlagsId: out << "SectionFlags(" << Hex(c.A) << ")"; return;
    case EmitObjectRangeId:
      out << "ObjectRange(" << c.A << ", " << c.B << ", " << c.C << ")";
      return;
    case EmitObjectEndId: out << "ObjectEnd()"; return;
    default: out << "Call(" << c.Id << ": " << c.A << ", " << c.B << ", " << c.C << ")";
  }
}

std::ostream& operator<<(std::ostream& os, const Call& call) {
  PrintTo(call, &os);
  return os;
}

CallItem::CallItem(const CallList& calls) : Calls(calls.begin(), calls.end()) {}

// The items are flattened: one that holds Text("ab") adds two calls to the list, not a nested
// list.
CallList::CallList(std::initializer_list<CallItem> items) {
  for (const CallItem& item : items)
    insert(end(), item.Calls.begin(), item.Calls.end());
}

void PrintTo(const CallList& calls, std::ostream* os) {
  *os << "{";
  for (size_t i = 0; i < calls.size(); ++i) {
    *os << (i ? ", " : "");
    PrintTo(calls[i], os);
  }
  *os << "} (" << calls.size() << " calls)";
}

// Each byte becomes one call without decoding. The cast through uint8_t matters where char is
// signed: byte 0xE9 would otherwise become 0xFFE9.
CallList Text(std::string_view bytes) {
  CallList calls;
  for (char b : bytes)
    calls.push_back(Char(uint8_t(b)));
  return calls;
}

// One call per UTF-16 unit, so a character outside the basic plane gives two calls, one for each
// surrogate.
CallList Text(std::u16string_view units) {
  CallList calls;
  for (char16_t u : units)
    calls.push_back(Char(uint16_t(u)));
  return calls;
}

std::u16string CharsOf(const std::vector<Call>& calls) {
  std::u16string chars;
  for (const Call& c : calls)
    if (c.Id == EmitCharId)
      chars.push_back(char16_t(c.A));
  return chars;
}

// Only calls equal to ReadStart() are dropped. One with other arguments stays in the list and
// shows up as a difference.
CallList WithoutReadStarts(const CallList& calls) {
  CallList out;
  for (const Call& c : calls)
    if (c != ReadStart())
      out.push_back(c);
  return out;
}

// Covers the calls for objects and property sets. A new routine of that sort must be added here,
// or WithoutHandOffs will keep it.
bool IsHandOff(const Call& call) {
  switch (call.Id) {
    case EmitObjectBeginId:
    case EmitObjectRangeId:
    case EmitObjectEndId:
    case EmitObjectRefId:
    case EmitPropsBeginId:
    case EmitPropsEndId: return true;
    default: return false;
  }
}

CallList WithoutHandOffs(const CallList& calls) {
  CallList out;
  for (const Call& c : calls)
    if (!IsHandOff(c))
      out.push_back(c);
  return out;
}

// ---- I/O calls ------------------------------------------------------------------------------

namespace io {
IoCall Close() { return {IoOp::Close}; }
IoCall Read(uint32_t size, uint32_t count) { return {IoOp::Read, size, count}; }
IoCall Seek(uint32_t offset) { return {IoOp::Seek, offset}; }
IoCall Tell() { return {IoOp::Tell}; }
IoCall GetInfo(uint32_t id) { return {IoOp::GetInfo, id}; }
IoCall Open(uint32_t kind, uint64_t start, uint64_t end, uint32_t flags) {
  return {IoOp::Open, kind, start, end, flags};
}
// The offset is stored unsigned in the shared field and cast back when printed, so a seek to -1 is
// shown as Seek64(-1).
IoCall Seek64(int64_t offset) { return {IoOp::Seek64, uint64_t(offset)}; }
IoCall Tell64() { return {IoOp::Tell64}; }
}  // namespace io

void PrintTo(IoOp op, std::ostream* os) {
  // Indexed by the value of the enumerator, so the names must stay in the order of IoOp. A value
  // past the end prints as "IoOp?".
  static const char* const names[] = {"Close",   "Read", "Seek",   "Tell",
                                      "GetInfo", "Open", "Seek64", "Tell64"};
  size_t i = size_t(op);
  *os << (i < std::size(names) ? names[i] : "IoOp?");
}

void PrintTo(const IoCall& c, std::ostream* os) {
  std::ostream& out = *os;
  switch (c.Op) {
    case IoOp::Close: out << "Close()"; return;
    case IoOp::Read: out << "Read(" << c.A << ", " << c.B << ")"; return;
    case IoOp::Seek: out << "Seek(" << c.A << ")"; return;
    case IoOp::Tell: out << "Tell()"; return;
    case IoOp::GetInfo: out << "GetInfo(" << c.A << ")"; return;
    case IoOp::Open:
      out << "Open(" << c.A << ", " << c.B << ", " << c.C << ", " << c.D << ")";
      return;
    case IoOp::Seek64: out << "Seek64(" << int64_t(c.A) << ")"; return;
    case IoOp::Tell64: out << "Tell64()"; return;
  }
  out << "IoCall(" << int(c.Op) << ")";
}

std::ostream& operator<<(std::ostream& os, const IoCall& call) {
  PrintTo(call, &os);
  return os;
}

// ---- MemIo ----------------------------------------------------------------------------------

MemIo::MemIo(std::string_view bytes)
    : Object{{&CloseIo, &ReadIo, nullptr, &SeekIo, &TellIo, &GetInfoIo, &OpenIo, &SeekIo64,
              &TellIo64},
             this},
      Data(new uint8_t[bytes.size()]),
      DataSize(bytes.size()),
      Total(bytes.size()) {
  // Of casts a HostIo pointer back to the record around it, which is valid only while the record
  // has standard layout and the routine table is its first member.
  static_assert(std::is_standard_layout_v<ObjectRecord>);
  Calls.reserve(1024);  // so that a short stream call does not grow the log: heap checks stay exact
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty())
    std::memcpy(Data.get(), bytes.data(), bytes.size());
}

MemIo::~MemIo() = default;

// The address of CloseIo marks an object as a MemIo. No setting replaces that entry, so the test
// also holds after DropSeek64 or DropTell64; null and foreign objects give null.
MemIo* MemIo::Of(HostIo* io) {
  if (!io || io->Close != &CloseIo)
    return nullptr;
  return reinterpret_cast<ObjectRecord*>(io)->Owner;
}

MemIo& MemIo::ReadChunk(uint32_t most) {
  Chunk = most;
  return *this;
}
// Lets n reads through, fails one and then lets reads work again: with n = 2 the third read fails.
// The count is shared with FailAllReads, so the later of the two settings decides it.
MemIo& MemIo::FailReadAfter(int n, uint32_t count) {
  ReadsBeforeFailure = n;
  FailedReadCount = count;
  return *this;
}
// Fails one read, and only if it begins exactly at this offset; a read that merely passes over it
// succeeds.
MemIo& MemIo::FailReadAt(uint64_t offset) {
  FailingReadAt = int64_t(offset);
  return *this;
}
MemIo& MemIo::FailAllReads(bool on, uint32_t count) {
  ReadsFail = on;
  FailedReadCount = count;
  return *this;
}
MemIo& MemIo::FailSeeks(bool on) {
  SeeksFail = on;
  return *this;
}
// Changes only what the two Tell routines report; reads go on from the true position.
MemIo& MemIo::TellSkew(int64_t delta) {
  Skew = delta;
  return *this;
}
MemIo& MemIo::Info64Answer(int32_t result) {
  Info64 = result;
  return *this;
}
// Changes the table of this object only. A child made by OpenIo is built with a full table.
MemIo& MemIo::DropSeek64() {
  Object.Ops.Seek64 = nullptr;
  return *this;
}
MemIo& MemIo::DropTell64() {
  Object.Ops.Tell64 = nullptr;
  return *this;
}
// Adds the extra only when the request was met in full: with extra 5, a read of 100 that places
// 100 reports 105, while one that places 40 reports 40. It uses the same slot as ReportCount and
// replaces what was set there.
MemIo& MemIo::OverReport(uint32_t extra) {
  return ReportCount([extra](uint32_t asked, uint32_t placed) {
    return placed == asked ? placed + extra : placed;
  });
}
MemIo& MemIo::ReportCount(std::function<uint32_t(uint32_t, uint32_t)> count) {
  Reported = std::move(count);
  return *this;
}
// The count starts at 1 from the moment of this call, and each operation has its own.
MemIo& MemIo::FailNthCall(IoOp op, int n) {
  CallsBeforeFailure[size_t(op)] = n;
  return *this;
}
// Counts down as it answers, so a routine must ask exactly once per call. With n = 2 the first
// call leaves 1 and passes, the second reaches 0 and fails, and later ones pass again.
bool MemIo::FailsNow(IoOp op) {
  int& left = CallsBeforeFailure[size_t(op)];
  return left > 0 && --left == 0;
}
MemIo& MemIo::FailOpen(bool on) {
  OpenFails = on;
  return *this;
}
// Makes the document look larger than the bytes held in memory. The size cannot drop below the
// real data, and an earlier byte function is cleared because it would take precedence over the
// fill.
MemIo& MemIo::VirtualSize(uint64_t size, uint8_t fill) {
  Total = std::max(size, DataSize);
  Fill = fill;
  ByteAt = {};
  return *this;
}
MemIo& MemIo::VirtualSize(uint64_t size, std::function<uint8_t(uint64_t)> byteAt) {
  Total = std::max(size, DataSize);
  ByteAt = std::move(byteAt);
  return *this;
}

// Real data comes first, then the byte function, then the fill. With 10 bytes of data and a
// virtual size of 1000, offset 9 comes from Data and offset 10 is made up.
uint8_t MemIo::ByteAtOffset(uint64_t at) const {
  if (at < DataSize)
    return Data[at];
  return ByteAt ? ByteAt(at) : Fill;
}

MemIo& MemIo::CallLimit(size_t limit) {
  Limit = limit;
  return *this;
}

// Aborts because a test failure alone would not return control from a module that keeps calling.
void MemIo::Log(const IoCall& call) {
  if (Calls.size() >= Limit) {
    std::fprintf(stderr, "MemIo: more than %zu host I/O calls logged; the module runs away\n",
                 Limit);
    std::abort();
  }
  Calls.push_back(call);
}

std::vector<IoCall> MemIo::TakeLog() {
  std::vector<IoCall> taken = std::exchange(Calls, {});
  // The exchange gave the reserved buffer away, so the room is reserved again for the next
  // measured call.
  Calls.reserve(1024);
  return taken;
}

// Counts since the last TakeLog, which empties the log.
int MemIo::Count(IoOp op) const {
  return int(
      std::count_if(Calls.begin(), Calls.end(), [op](const IoCall& c) { return c.Op == op; }));
}

// Covers only the real data, not the virtual part. The view is valid as long as this object lives.
std::string_view MemIo::Bytes() const {
  return {reinterpret_cast<const char*>(Data.get()), size_t(DataSize)};
}

int32_t MemIo::CloseIo(HostIo* io) {
  MemIo* self = Of(io);
  self->Log(io::Close());
  if (!self->IsChild)
    ADD_FAILURE() << "the module closed the host's own I/O object";
  if (self->IsClosed)
    ADD_FAILURE() << "an I/O object was closed twice";
  // The object is only marked. Its parent still owns it, so a second close or a late read reaches
  // live memory and can be reported.
  self->IsClosed = true;
  // A child asks its parent's counter, so a Close failure set on the input applies to the ranges
  // opened from it.
  return (self->Parent ? self->Parent : self)->FailsNow(IoOp::Close) ? 4 : 0;
}

int32_t MemIo::ReadIo(HostIo* io, uint8_t* buf, uint32_t size, uint32_t* count) {
  MemIo* self = Of(io);
  if (self->IsClosed)
    ADD_FAILURE() << "Read of a closed I/O object";
  // Asked before the other conditions, so the countdown moves even when another setting fails this
  // read.
  bool nth = self->FailsNow(IoOp::Read);
  bool at = self->FailingReadAt >= 0 && uint64_t(self->FailingReadAt) == self->Position;
  // A failing read is logged with its count but does not move the position, so a retry begins at
  // the same offset.
  if (self->ReadsFail || self->ReadsBeforeFailure == 0 || nth || at) {
    if (self->ReadsBeforeFailure == 0)
      self->ReadsBeforeFailure = -1;
    if (at)
      self->FailingReadAt = -1;
    // When several settings apply, the nth-call failure decides the count, then the failure at an
    // offset. The buffer gets at most size marks although the full count is reported: a read of 3
    // with count 5 writes 3 and reports 5.
    uint32_t written = nth ? 5 : at ? 1 : self->FailedReadCount;
    std::memset(buf, '#', std::min(size, written));
    *count = written;
    self->Log(io::Read(size, *count));
    return 7;
  }
  if (self->ReadsBeforeFailure > 0)
    --self->ReadsBeforeFailure;
  // A seek may go past the end; the check makes such a read give 0 bytes instead of wrapping to a
  // huge remainder.
  uint64_t left = self->Position < self->Total ? self->Total - self->Position : 0;
  uint32_t give = uint32_t(std::min<uint64_t>(size, left));
  if (self->Chunk)
    give = std::min(give, self->Chunk);
  for (uint32_t i = 0; i < give; ++i)
    buf[i] = self->ByteAtOffset(self->Position + i);
  // Advances by the bytes placed, whatever count is reported to the module.
  self->Position += give;
  *count = self->Reported ? self->Reported(size, give) : give;
  self->Log(io::Read(size, *count));
  return 0;
}

int32_t MemIo::SeekIo(HostIo* io, uint32_t whence, uint32_t offset) {
  MemIo* self = Of(io);
  self->Log(io::Seek(offset));
  if (whence != 0)
    ADD_FAILURE() << "Seek with whence " << whence;
  // The countdown is asked first, so it moves even while all seeks fail. A failed seek leaves the
  // position where it was.
  if (self->FailsNow(IoOp::Seek) || self->SeeksFail)
    return 5;
  self->Position = offset;
  return 0;
}

int32_t MemIo::SeekIo64(HostIo* io, uint32_t whence, int64_t offset) {
  MemIo* self = Of(io);
  self->Log(io::Seek64(offset));
  if (whence != 0)
    ADD_FAILURE() << "Seek64 with whence " << whence;
  if (self->FailsNow(IoOp::Seek64) || self->SeeksFail || offset < 0)
    return 5;
  self->Position = uint64_t(offset);
  return 0;
}

int32_t MemIo::TellIo(HostIo* io, uint32_t* pos) {
  MemIo* self = Of(io);
  self->Log(io::Tell());
  // Unsigned arithmetic makes a negative skew work: position 10 with skew -3 reports 7.
  uint64_t reported = self->Position + uint64_t(self->Skew);
  if (self->FailsNow(IoOp::Tell)) {
    *pos = uint32_t(reported) ^ WrongPositionBits;
    return 1;
  }
  *pos = uint32_t(reported);
  // A position that does not fit is reported as a failure with its low 32 bits stored: 0x100000005
  // stores 5 and returns 1.
  return reported > UINT32_MAX ? 1 : 0;
}

int32_t MemIo::TellIo64(HostIo* io, int64_t* pos) {
  MemIo* self = Of(io);
  self->Log(io::Tell64());
  *pos = int64_t(self->Position) + self->Skew;
  // The failure also garbles the value already stored, so a module that ignores the result goes on
  // with a wrong position.
  if (self->FailsNow(IoOp::Tell64)) {
    *pos ^= WrongPositionBits;
    return 1;
  }
  return 0;
}

int32_t MemIo::GetInfoIo(HostIo* io, uint32_t id, void* data) {
  MemIo* self = Of(io);
  self->Log(io::GetInfo(id));
  if (data)
    ADD_FAILURE() << "GetInfo(" << id << ") with a data pointer";
  if (self->FailsNow(IoOp::GetInfo))
    return 6;
  return id == HostIoInfo64Bit ? self->Info64 : 1;
}

int32_t MemIo::OpenIo(HostIo** out, uint32_t kind, void* range, uint32_t flags) {
  // The kind is checked before the cast, since the range is read as a RangeSpec only for this
  // kind.
  if (kind != HostIoOpenRange || !range) {
    ADD_FAILURE() << "Open of kind " << kind << (range ? "" : " without a range");
    return 1;
  }
  const auto* wanted = static_cast<const RangeSpec*>(range);
  MemIo* base = Of(wanted->base);
  if (!base) {
    ADD_FAILURE() << "Open of a range of an object that is not the input";
    return 1;
  }
  // Logged on the object the range is taken from. Calls on the new object go to its own log.
  base->Log(io::Open(kind, wanted->start, wanted->end, flags));
  if (wanted->start >= wanted->end || wanted->end > base->Total)
    ADD_FAILURE() << "Open of the range [" << wanted->start << ", " << wanted->end
                  << ") of a document of " << base->Total << " bytes";
  if (base->FailsNow(IoOp::Open)) {
    if (out)
      *out = reinterpret_cast<HostIo*>(uintptr_t(0xBAD0B1EC7));  // a module must not use it
    return 3;
  }
  // Unlike the nth-call failure above, this one leaves the caller's pointer untouched, and it
  // lasts until it is switched off.
  if (base->OpenFails)
    return 3;
  if (!out) {
    ADD_FAILURE() << "Open without a place for the new object";
    return 1;
  }
  // After a bad range has been reported it is clamped, so the test can go on: [50, 500) of a
  // 100-byte document gives a child of 50 bytes.
  uint64_t start = std::min(wanted->start, base->Total);
  uint64_t end = std::clamp(wanted->end, start, base->Total);
  std::string bytes(size_t(end - start), '\0');
  // Bytes are copied one by one through ByteAtOffset, so virtual bytes become real data in the
  // child.
  for (uint64_t at = start; at < end; ++at)
    bytes[size_t(at - start)] = char(base->ByteAtOffset(at));
  auto child = std::make_unique<MemIo>(bytes);
  child->IsChild = true;
  child->Parent = base;
  *out = child->Io();
  // The base keeps the child until it is destroyed itself, so the pointer handed out stays valid
  // after Close. Moving the unique_ptr does not move the object.
  base->Children.push_back(std::move(child));
  return 0;
}

// ---- FakeHost -------------------------------------------------------------------------------

FakeHost::FakeHost(std::string_view bytes) : OwnIo(std::make_unique<MemIo>(bytes)) {
  Input = OwnIo->Io();
  SetUp();
}

// The I/O object stays with the caller and must outlive this host. Io() is not available on such a
// host.
FakeHost::FakeHost(HostIo* io) : Input(io) { SetUp(); }

void FakeHost::SetUp() {
  // Comes first, so that a routine called during the set-up already finds this host in the list.
  Register(this);
  Context = VwAllocProc();
  if (!Context) {
    ADD_FAILURE() << "VwAllocProc gave no context";
    return;
  }
  void* target = nullptr;
  VwLocalUp(const_cast<char*>(&LocalUpTag), &target, Context);
  if (target != &LocalUpTag)
    ADD_FAILURE() << "VwLocalUp did not store its first argument through its second";
  for (const Installed& r : Routines)
    VwSetSoRtn(r.Id, r.Routine, Context);
  // Receiver expects exactly this pair, so it has to be set before the module makes its first
  // routine call.
  VwSetUser(this, const_cast<char*>(&UserTag), Context);
}

// An open stream is closed while its context still exists, and the host leaves the list last, so
// that calls made during the close still reach it.
FakeHost::~FakeHost() {
  if (Context) {
    if (StreamOpen)
      VwStreamClose(&FileTag, Context);
    VwFreeProc(Context);
  }
  Unregister(this);
}

// Text and end breaks have answers of their own; every other kind shares the one under key 0, so
// setting one of those sets them all.
FakeHost& FakeHost::AnswerBreaks(uint16_t kind, int32_t answer) {
  KindAnswers[kind == TextBreak || kind == EndBreak ? kind : 0] = answer;
  return *this;
}

// Breaks are counted from 1 over the life of the host, not per read. This answer takes precedence
// over the one for the kind.
FakeHost& FakeHost::AnswerBreak(int nth, int32_t answer) {
  NthAnswers[nth] = answer;
  return *this;
}

FakeHost& FakeHost::ObjectId(uint32_t id) {
  StoresObjectId = true;
  ObjectIdValue = id;
  return *this;
}

FakeHost& FakeHost::StoreNoObjectId() {
  StoresObjectId = false;
  return *this;
}

// Replaces the recording routine installed by SetUp, so calls with this id no longer appear in the
// record.
FakeHost& FakeHost::LeaveAtDummy(uint16_t id) {
  if (Context)
    VwSetSoRtn(id, reinterpret_cast<void*>(&SODummy), Context);
  return *this;
}

// Only stored here; Open sets the option just before the call and resets the options right after
// it.
FakeHost& FakeHost::BufferKb(uint32_t kb) {
  HasBufferKb = true;
  BufferKbValue = kb;
  return *this;
}

FakeHost& FakeHost::OptionFails() {
  OptionFailsAtOpen = true;
  return *this;
}

FakeHost& FakeHost::CallLimit(size_t limit) {
  Limit = limit;
  return *this;
}

FakeHost& FakeHost::OnPath(uint8_t path) {
  Path = path;
  return *this;
}

// The variable is read once per process, and -1 means that no path is forced. An unknown name
// aborts, since the tests would otherwise run on another path than the one asked for.
int TestVectorPath() {
  static const int path = [] {
    const char* name = std::getenv("XMLFILTER_TEST_VECTOR_PATH");
    if (name == nullptr)
      return -1;
    for (auto [text, value] : {std::pair{"scalar", ScalarPath}, std::pair{"sse2", Sse2Path},
                               std::pair{"avx2", Avx2Path}})
      if (std::strcmp(name, text) == 0)
        return int(value);
    std::fprintf(stderr, "XMLFILTER_TEST_VECTOR_PATH: no path %s\n", name);
    std::abort();
  }();
  return path;
}

// Relies on the values of VectorPath rising with speed, so that all up to the fastest one can run
// here.
std::vector<uint8_t> RunnablePaths() {
  std::vector<uint8_t> paths;
  for (VectorPath path : {ScalarPath, Sse2Path, Avx2Path})
    if (path <= FastestVectorPath())
      paths.push_back(path);
  return paths;
}

int32_t FakeHost::Record(const Call& call) {
  if (Recorded.size() >= Limit) {
    std::fprintf(stderr, "FakeHost: more than %zu host routine calls; the module runs away\n",
                 Limit);
    std::abort();
  }
  Recorded.push_back(call);
  return RoutineAnswer;
}

int32_t FakeHost::BreakAnswer(uint16_t kind) {
  ++BreakCount;
  // Past the guard the fixed guard answer overrides all settings. The failure is reported once,
  // and ReadAll sees GuardTripped and stops.
  if (BreakCount > BreakGuard) {
    if (!GuardTripped)
      ADD_FAILURE() << "more than " << BreakGuard << " breaks: the read does not stop";
    GuardTripped = true;
    return GuardAnswer;
  }
  if (auto it = NthAnswers.find(BreakCount); it != NthAnswers.end())
    return it->second;
  return KindAnswers[kind == TextBreak || kind == EndBreak ? kind : 0];
}

void FakeHost::StoreObjectId(uint32_t* id) {
  if (!id) {
    ADD_FAILURE() << "EmitObjectBegin without a place for the id";
    return;
  }
  if (StoresObjectId)
    *id = ObjectIdValue;
}

// Puts the stored options in force for the open call alone. The result is passed on unchecked, so
// tests can provoke failures; without a context it is -1.
int32_t FakeHost::Open(uint32_t flags, uint32_t fileId) {
  if (!Context)
    return -1;
  if (HasBufferKb)
    xmlhost::SetBufferKb(BufferKbValue);
  if (OptionFailsAtOpen)
    xmlhost::SetOptionFails(true);
  Info = {flags, UnwrittenCharSet};
  int32_t result = VwStreamOpen(Input, fileId, const_cast<char*>(&ExtraTag), &Info, Context);
  if (HasBufferKb || OptionFailsAtOpen)
    xmlhost::ResetOptions();
  int path = Path >= 0 ? Path : TestVectorPath();
  // OnPath wins over the environment variable, and the choice is capped at what this machine can
  // run. A failed open may leave no reader, hence the null check.
  if (path >= 0 && Context->Reader != nullptr)
    Context->Reader->Path = std::min(VectorPath(path), FastestVectorPath());
  // Set whatever the result was, so the destructor also makes the close call after a failed open.
  StreamOpen = true;
  return result;
}

int32_t FakeHost::Section() { return Context ? VwStreamSection(&FileTag, Context) : -1; }

uint16_t FakeHost::Read() { return Context ? VwStreamRead(&FileTag, Context) : ReadNoStream; }

int32_t FakeHost::Tell() { return Context ? VwStreamTell(&FileTag, Context) : -1; }

int32_t FakeHost::Seek() { return Context ? VwStreamSeek(&FileTag, Context) : -1; }

void FakeHost::Close() {
  if (Context)
    VwStreamClose(&FileTag, Context);
  StreamOpen = false;
}

// Frees the context without closing the stream first. With Context null, later calls and the
// destructor skip the module.
void FakeHost::Free() {
  if (Context)
    VwFreeProc(Context);
  Context = nullptr;
  StreamOpen = false;
}

SaveBlock FakeHost::GetData() {
  SaveBlock save;
  // A fixed pattern makes bytes the module does not write the same in every block, so two blocks
  // can be compared whole.
  save.fill(0xCC);
  if (Context)
    VwGetData(save.data(), Context);
  return save;
}

void FakeHost::SetData(const SaveBlock& save) {
  // The module gets a copy through a non-const pointer, so the caller's block stays as it was and
  // can be used again.
  SaveBlock copy = save;
  if (Context)
    VwSetData(copy.data(), Context);
}

CallList FakeHost::OpenAndRead(uint32_t flags) {
  if (int32_t result = Open(flags); result != 0)
    ADD_FAILURE() << "VwStreamOpen gave " << result;
  Section();
  // Drops what Open and Section recorded, so the result holds the calls of the single read alone.
  Recorded.clear();
  Read();
  return TakeCalls();
}

// A read that ends where it began ends the document only by the end-of-data break that leaves
// SavedPos alone (ISO-2022-JP); any other such read would make a real host loop for ever.
CallList FakeHost::ReadAll() {
  // Calls recorded earlier stay in the record: only those from this index on are returned and cut
  // off.
  size_t first = Recorded.size();
  if (!Context)
    return {};
  uint64_t size = DocumentSize();
  // A read that makes progress takes at least one byte, so a 100-byte document may use 116 reads.
  // The cap at 4 Mi keeps a huge virtual document from running almost without end.
  uint64_t most = std::min<uint64_t>(size, 1u << 22) + 16;
  for (uint64_t reads = 1;; ++reads) {
    uint32_t begin = Context->SavedPos;
    size_t mark = Recorded.size();
    Read();
    uint32_t end = Context->SavedPos;
    if (end >= size || GuardTripped)
      break;
    if (end == begin) {
      // Without progress the last call of this very read must be the end break. The size
      // comparison keeps an end break from an earlier read from counting.
      if (Recorded.size() == mark || Recorded.back() != Break(EndBreak))
        ADD_FAILURE() << "a read made no progress at offset " << begin;
      break;
    }
    if (reads >= most) {
      ADD_FAILURE() << "no end of the document after " << reads << " reads";
      break;
    }
  }
  CallList calls(std::vector<Call>(Recorded.begin() + ptrdiff_t(first), Recorded.end()));
  Recorded.resize(first);
  return calls;
}

CallList FakeHost::OpenAndReadAll(uint32_t flags) {
  if (int32_t result = Open(flags); result != 0)
    ADD_FAILURE() << "VwStreamOpen gave " << result;
  Section();
  Recorded.clear();
  return ReadAll();
}

CallList FakeHost::TakeCalls() { return std::exchange(Recorded, {}); }

MemIo& FakeHost::Io() {
  if (!OwnIo) {
    std::fprintf(stderr, "FakeHost::Io: this host reads through the caller's I/O object\n");
    std::abort();
  }
  return *OwnIo;
}

uint64_t FakeHost::DocumentSize() const { return OwnIo ? OwnIo->Size() : xmlhost::IoSize(Input); }

// ---- Conditions -----------------------------------------------------------------------------

const Condition Conditions[5] = {
    {"whole reads", 0, 0},      {"1 byte per Read", 1, 0}, {"2 bytes per Read", 2, 0},
    {"3 bytes per Read", 3, 0}, {"1 KiB buffer", 0, 1},
};

// Each condition gets a fresh host, so neither position nor settings carry over. A zero in the
// table leaves that setting at its default.
void ForEachCondition(std::string_view bytes, const std::function<void(FakeHost&)>& test) {
  for (const Condition& c : Conditions) {
    SCOPED_TRACE(c.Name);
    FakeHost host(bytes);
    if (c.ReadChunk)
      host.Io().ReadChunk(c.ReadChunk);
    if (c.BufferKb)
      host.BufferKb(c.BufferKb);
    test(host);
  }
}

// Runs n from 0 to the full length, so a 3-byte input gives 4 documents, the empty one included. A
// refused open is accepted; what counts are the failures the host reports by itself.
void ReadEveryPrefix(std::string_view bytes, uint32_t flags) {
  for (size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    FakeHost host(bytes.substr(0, n));
    if (host.Open(flags) != 0)
      continue;
    host.Section();
    host.ReadAll();
  }
}

// An end break alone is not enough: the position must also have reached the size or not have moved
// at all.
bool EndedDocument(const CallList& calls, uint32_t begin, uint32_t end, uint64_t size) {
  return !calls.empty() && calls.back() == Break(EndBreak) && (end >= size || end == begin);
}

// Checks that the saved block carries all the state a read needs: each read runs on a new host
// that gets only the block of the one before. The k-th break is answered with stop, and the calls
// are joined without their ReadStart calls, so the result can be compared with an uninterrupted
// read.
CallList ReadOnFreshContexts(std::string_view bytes, int k, uint32_t bufferKb, uint32_t flags) {
  constexpr int MostReads = 200000;
  CallList out;
  bool first = true;
  SaveBlock save{};
  for (int reads = 0; reads < MostReads; ++reads) {
    FakeHost host(bytes);
    if (bufferKb != 0)
      host.BufferKb(bufferKb);
    host.AnswerBreak(k, FakeHost::StopAnswer);
    EXPECT_EQ(host.Open(flags), 0);
    // Restored after Open, which sets up the new stream, and before SavedPos is taken as the start
    // of this read.
    if (!first)
      host.SetData(save);
    first = false;
    uint32_t begin = host.Proc()->SavedPos;
    host.Read();
    CallList calls = host.TakeCalls();
    CallList kept = WithoutReadStarts(calls);
    out.insert(out.end(), kept.begin(), kept.end());
    // The unfiltered calls are tested, and this comes before the next save, so the block of the
    // final read is not taken.
    if (EndedDocument(calls, begin, host.Proc()->SavedPos, bytes.size()))
      return out;
    save = host.GetData();
  }
  ADD_FAILURE() << "no end of the document after " << MostReads << " read calls";
  return out;
}

}  // namespace harness
