// SPDX-License-Identifier: MIT
// The recording test host. It drives the module as a host does and records every host routine
// call, so a test states what the host must see as a table of calls.
//
//   using namespace harness;
//   FakeHost host("a\n"sv);  // a context over a heap copy of exactly these bytes
//   EXPECT_EQ(host.OpenAndRead(), (CallList{ReadStart(), Char('a'), Break(1), Break(2)}));
// Call constructors: Char, Special, Break, SectionStart, Error, PropsBegin, PropsEnd, ReadStart,
// CharSet, ObjectBegin, ObjectRef, SectionFlags, ObjectRange, ObjectEnd; Text("ab") or Text(u"é")
// is a run of Char calls inside a CallList; CharsOf(calls) keeps only the characters.
//
// Set-up: the constructor calls VwAllocProc, VwLocalUp, VwSetSoRtn for the 14 routines the module
// calls and VwSetUser(host, tag); each recorded call fails the test (ADD_FAILURE) unless it carries
// exactly those two user values. The destructor closes the stream and frees the context.
//
// Breaks: kind 1 answers 0 (go on), kind 2 answers FakeHost::StopAnswer; change per kind with
// AnswerBreaks(kind, x), per call with AnswerBreak(n, x) (n counts EmitBreak calls from 1 over the
// host's whole life, across reads). After BreakGuard breaks every answer is GuardAnswer and the
// test fails, so a module that never stops cannot hang a test. ObjectId(id) is what
// EmitObjectBegin stores (StoreNoObjectId: nothing); LeaveAtDummy(id) takes a routine away.
//
// Stream calls: Open(flags) returns VwStreamOpen's result; Section(), Read() (16-bit result),
// Tell(), Seek(), Close(), GetData()/SetData() for the save block, Proc() for the XmlProc,
// Free() for VwFreeProc without a close.
// OpenAndRead(): open (must give 0), section, one read; returns the read's calls and forgets
// all (the section's calls too). ReadAll(): reads again while SavedPos is below the document
// size, as a host reading a whole document does, and returns (and forgets) the calls of those
// reads; OpenAndReadAll() opens and sections first, like OpenAndRead. Calls()/TakeCalls() give
// what was recorded so far (TakeCalls also forgets it).
//
// Paths: host.OnPath(ScalarPath) makes the module's loops read runs of bytes one at a time
// after the next Open (Sse2Path, Avx2Path a block at a time); RunnablePaths() lists the paths.
// Conditions: host.BufferKb(1) sets option 112 for the next Open only (1 KiB is the smallest
// buffer); host.Io() is the MemIo under the module: ReadChunk(1) hands out one byte per Read,
// FailReadAfter(n, count), FailReadAt(offset), FailSeeks(true), TellSkew(d), Info64Answer(r), DropSeek64(),
// DropTell64(), OverReport(n), ReportCount(fn), FailOpen(true), FailNthCall(op, n),
// VirtualSize(size, fill) or VirtualSize(size, byteAt); its Log() lists the host I/O calls as
// io::Read(size, count), io::Seek(offset), io::Tell(), ... .
// ForEachCondition(bytes, fn) runs fn on fresh hosts under 1, 2, 3 bytes per Read and a 1 KiB
// buffer; ReadEveryPrefix(bytes) reads every prefix to the end (no crash, no hang).
// heap::FailAfter(n) makes the (n+1)-th process-heap allocation fail (not under the sanitizers
// or valgrind: heap::CanFail(); elsewhere the test program replaces malloc and friends, see
// heap.cpp);
// heap::LiveBytes() and LeaksFound() check that nothing was left behind.
//
// After each test the stand-in's knobs (options, native-memory faults, imported packets) and the
// heap fault are reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "xmlfilter/host.h"
#include "xmlfilter/xmlfilter.h"

namespace harness {

// The shared corpus of real documents lies beside the checkout (XMLFILTER_CORPUS_DIR); a clone
// elsewhere has none, and the tests that read it then skip, saying where they looked.
bool HaveCorpus();
#define SKIP_WITHOUT_CORPUS() \
  if (!harness::HaveCorpus()) \
  GTEST_SKIP() << "no corpus at " XMLFILTER_CORPUS_DIR

// A file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The UTF-8 form of a code point up to U+10FFFF, written here apart from the code under test.
std::string Utf8Of(uint32_t cp);
// A file of the corpus by its name.
std::string CorpusPath(const std::string& file);
// The rows of the corpus manifest (MANIFEST.tsv) after its line of column names, each as its
// tab-separated fields: file, source_repo, source_path, licence, encoding, features, notes.
std::vector<std::vector<std::string>> CorpusManifest();

// The save block as a host keeps it.
using SaveBlock = std::array<uint8_t, SaveBlockSize>;

// ---- Host routine calls ----------------------------------------------------------------------

// One host routine call: the routine id and its leading arguments (the user values are checked
// on arrival, not kept). EmitObjectBegin's pointer is not kept either.
struct Call {
  uint16_t Id = 0;
  uint32_t A = 0, B = 0, C = 0;
  friend bool operator==(const Call&, const Call&) = default;
};
void PrintTo(const Call& call, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Call& call);

Call Char(uint16_t c);
Call Special(uint16_t code);
Call Break(uint16_t kind);
Call SectionStart();
Call Error(uint32_t code);
Call PropsBegin();
Call PropsEnd();
Call ReadStart();
Call CharSet(uint32_t id);
Call ObjectBegin();
Call ObjectRef(uint32_t id);
Call SectionFlags(uint32_t flags);
Call ObjectRange(uint32_t kind, uint32_t start, uint32_t length);
Call ObjectEnd();

class CallList;
// One element of a CallList written as a table: a call, or a run of calls such as Text("ab").
struct CallItem {
  CallItem(const Call& call) : Calls{call} {}
  CallItem(const CallList& calls);
  std::vector<Call> Calls;
};

// A sequence of calls; prints in full on failure.
class CallList : public std::vector<Call> {
 public:
  CallList() = default;
  CallList(std::vector<Call> calls) : std::vector<Call>(std::move(calls)) {}
  CallList(std::initializer_list<CallItem> items);
};
void PrintTo(const CallList& calls, std::ostream* os);

// Char calls, one per byte (zero-extended) or per 16-bit unit.
CallList Text(std::string_view bytes);
CallList Text(std::u16string_view units);
// The characters of the Char calls, in order; other calls are skipped.
std::u16string CharsOf(const std::vector<Call>& calls);
// The calls without the ReadStart of each read call: what a whole read emits, however many
// read calls it took.
CallList WithoutReadStarts(const CallList& calls);
// The calls of the XMP hand-offs (objects and properties), and the calls without them.
bool IsHandOff(const Call& call);
CallList WithoutHandOffs(const CallList& calls);

// ---- The host's I/O object -------------------------------------------------------------------

enum class IoOp : uint8_t { Close, Read, Seek, Tell, GetInfo, Open, Seek64, Tell64 };

// One host I/O call: Read(size asked, count reported), Seek/Seek64(offset), GetInfo(id),
// Open(kind, start, end, flags) of a range; the others have no arguments kept.
struct IoCall {
  IoOp Op = IoOp::Close;
  uint64_t A = 0, B = 0, C = 0, D = 0;
  friend bool operator==(const IoCall&, const IoCall&) = default;
};
void PrintTo(IoOp op, std::ostream* os);
void PrintTo(const IoCall& call, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const IoCall& call);

namespace io {
IoCall Close();
IoCall Read(uint32_t size, uint32_t count);
IoCall Seek(uint32_t offset);
IoCall Tell();
IoCall GetInfo(uint32_t id);
IoCall Open(uint32_t kind, uint64_t start, uint64_t end, uint32_t flags);
IoCall Seek64(int64_t offset);
IoCall Tell64();
}  // namespace io

// A HostIo over a heap copy of exactly the given bytes, logging each call, with faults to turn
// on. Each knob holds from when it is set until it is changed.
class MemIo {
 public:
  explicit MemIo(std::string_view bytes);
  MemIo(const MemIo&) = delete;
  MemIo& operator=(const MemIo&) = delete;
  ~MemIo();

  HostIo* Io() { return &Object.Ops; }
  static MemIo* Of(HostIo* io);  // null when io is not a MemIo

  MemIo& ReadChunk(uint32_t most);                   // at most this many bytes per Read; 0 no limit
  MemIo& FailReadAfter(int n, uint32_t count);       // the (n+1)-th Read from now writes count
                                                     // (and count '#' bytes) and fails
  MemIo& FailReadAt(uint64_t offset);                // so does the first Read from now that
                                                     // starts at offset, writing one '#' 
  MemIo& FailAllReads(bool on, uint32_t count = 0);  // every Read fails so
  MemIo& FailSeeks(bool on);                         // Seek and Seek64 fail and do not move
  MemIo& TellSkew(int64_t delta);                    // Tell and Tell64 report position + delta
  MemIo& Info64Answer(int32_t result);               // GetInfo(24)'s result; 0 by default
  MemIo& DropSeek64();                               // null Seek64 slot
  MemIo& DropTell64();                               // null Tell64 slot
  MemIo& OverReport(uint32_t extra);                 // a Read that fills all it was asked for
                                                     // reports extra bytes more
  // Every successful Read reports count(size asked, bytes placed) instead of what it placed.
  MemIo& ReportCount(std::function<uint32_t(uint32_t asked, uint32_t placed)> count);
  MemIo& FailOpen(bool on);  // Open of a range fails
  // The n-th call of op from now (n from 1) fails as a hostile host fails it: Read writes 5 '#'
  // bytes and a count of 5, Tell and Tell64 write a wrong position, Open a bogus object, and
  // each returns non-zero; Seek and Seek64 do not move. 0: no such failure to come. The Close
  // of objects made by Open counts here too.
  MemIo& FailNthCall(IoOp op, int n);
  bool FailurePending(IoOp op) const { return CallsBeforeFailure[size_t(op)] > 0; }
  MemIo& VirtualSize(uint64_t size, uint8_t fill);  // the stream goes on past the bytes with fill
                                                    // bytes up to size (for huge offsets)
  // As above, with the byte at each offset past the bytes computed by byteAt.
  MemIo& VirtualSize(uint64_t size, std::function<uint8_t(uint64_t offset)> byteAt);
  // More calls than this abort the program: a module that asks the host for ever (say, at end
  // of data with no break to stop it) would otherwise hang the test.
  static constexpr size_t DefaultCallLimit = 2000000;
  MemIo& CallLimit(size_t limit);

  const std::vector<IoCall>& Log() const { return Calls; }
  std::vector<IoCall> TakeLog();
  int Count(IoOp op) const;
  uint64_t Pos() const { return Position; }
  uint64_t Size() const { return Total; }
  std::string_view Bytes() const;
  // Objects made by Open of kind 8 over a range of this one, oldest first. They are kept (and
  // only marked closed by Close) until this object goes, so a test can look at them.
  const std::vector<std::unique_ptr<MemIo>>& Opened() const { return Children; }
  bool Closed() const { return IsClosed; }

 private:
  struct ObjectRecord {
    HostIo Ops;  // first: the module sees only this
    MemIo* Owner;
  };
  static int32_t CloseIo(HostIo* io);
  static int32_t ReadIo(HostIo* io, uint8_t* buf, uint32_t size, uint32_t* count);
  static int32_t SeekIo(HostIo* io, uint32_t whence, uint32_t offset);
  static int32_t TellIo(HostIo* io, uint32_t* pos);
  static int32_t GetInfoIo(HostIo* io, uint32_t id, void* data);
  static int32_t OpenIo(HostIo** out, uint32_t kind, void* range, uint32_t flags);
  static int32_t SeekIo64(HostIo* io, uint32_t whence, int64_t offset);
  static int32_t TellIo64(HostIo* io, int64_t* pos);

  ObjectRecord Object;
  std::unique_ptr<uint8_t[]> Data;
  uint64_t DataSize = 0;
  uint64_t Total = 0;
  uint8_t Fill = 0;
  uint64_t Position = 0;
  void Log(const IoCall& call);

  std::vector<IoCall> Calls;
  size_t Limit = DefaultCallLimit;
  std::vector<std::unique_ptr<MemIo>> Children;
  MemIo* Parent = nullptr;  // of an object made by Open: it counts the children's failures
  bool IsChild = false;
  bool IsClosed = false;
  uint32_t Chunk = 0;
  int ReadsBeforeFailure = -1;
  uint32_t FailedReadCount = 0;
  int64_t FailingReadAt = -1;  // -1: none
  bool ReadsFail = false;
  bool SeeksFail = false;
  int64_t Skew = 0;
  int32_t Info64 = 0;
  std::function<uint32_t(uint32_t, uint32_t)> Reported;  // empty: the count placed
  bool OpenFails = false;
  std::function<uint8_t(uint64_t)> ByteAt;  // empty: Fill
  std::array<int, 8> CallsBeforeFailure{};  // by IoOp; 0: none to fail
  bool FailsNow(IoOp op);
  uint8_t ByteAtOffset(uint64_t at) const;
};

// ---- The recording host ----------------------------------------------------------------------

class FakeHost {
 public:
  static constexpr int32_t StopAnswer = 0x5A5A;  // kind 2's answer unless changed
  static constexpr int BreakGuard = 100000;
  static constexpr int32_t GuardAnswer = 0x6666;
  static constexpr int32_t RoutineAnswer = 1;  // what every routine but EmitBreak returns
  static constexpr uint32_t DefaultObjectId = 0x0B1E;
  static constexpr uint32_t DefaultFileId = 0x00051234;
  static constexpr size_t DefaultCallLimit = 4000000;

  explicit FakeHost(std::string_view bytes = {});
  // Reads through the caller's I/O object (for instance a stand-in file), which the caller keeps
  // and releases; Io() is then not available.
  explicit FakeHost(HostIo* io);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost();

  // The break script.
  FakeHost& AnswerBreaks(uint16_t kind, int32_t answer);
  FakeHost& AnswerBreak(int nth, int32_t answer);
  FakeHost& StopAtEndOfData() { return AnswerBreaks(EndBreak, StopAnswer); }
  FakeHost& StopAtEveryBreak() {
    return AnswerBreaks(TextBreak, StopAnswer).AnswerBreaks(EndBreak, StopAnswer);
  }
  // What EmitObjectBegin stores through its pointer; or nothing at all.
  FakeHost& ObjectId(uint32_t id);
  FakeHost& StoreNoObjectId();
  // Puts SODummy back at the routine's position: the host does not offer it.
  FakeHost& LeaveAtDummy(uint16_t id);
  // Option 112 for the next Open only; or the option answers failure then.
  FakeHost& BufferKb(uint32_t kb);
  FakeHost& OptionFails();
  // More recorded calls than this abort the program (a runaway loop would exhaust memory).
  FakeHost& CallLimit(size_t limit);
  // The path on which the module's loops skip runs of bytes (VectorPath), written into the
  // reader after every Open: this one, or the widest the processor runs if that is narrower.
  // Without it, the path TestVectorPath() names, else the module's own choice.
  FakeHost& OnPath(uint8_t path);

  // The stream calls, as a host makes them.
  int32_t Open(uint32_t flags = 0, uint32_t fileId = DefaultFileId);
  uint32_t OutCharSet() const { return Info.OutCharSet; }
  int32_t Section();
  uint16_t Read();
  int32_t Tell();
  int32_t Seek();
  void Close();
  // VwFreeProc without VwStreamClose; the host has no context afterwards.
  void Free();
  SaveBlock GetData();
  void SetData(const SaveBlock& save);

  CallList OpenAndRead(uint32_t flags = 0);
  CallList ReadAll();
  CallList OpenAndReadAll(uint32_t flags = 0);

  const CallList& Calls() const { return Recorded; }
  CallList TakeCalls();
  int Breaks() const { return BreakCount; }
  XmlProc* Proc() { return Context; }
  MemIo& Io();
  HostIo* HostIoObject() { return Input; }
  uint64_t DocumentSize() const;

  // Used by the recording routines.
  int32_t Record(const Call& call);
  int32_t BreakAnswer(uint16_t kind);
  void StoreObjectId(uint32_t* id);

 private:
  void SetUp();

  std::unique_ptr<MemIo> OwnIo;
  HostIo* Input = nullptr;
  XmlProc* Context = nullptr;
  OpenInfo Info{};
  bool StreamOpen = false;
  CallList Recorded;
  size_t Limit = DefaultCallLimit;
  int BreakCount = 0;
  bool GuardTripped = false;
  int32_t KindAnswers[EndBreak + 1] = {StopAnswer, 0, StopAnswer};  // by kind; [0]: any other
  std::map<int, int32_t> NthAnswers;
  bool StoresObjectId = true;
  uint32_t ObjectIdValue = DefaultObjectId;
  bool HasBufferKb = false;
  uint32_t BufferKbValue = 0;
  bool OptionFailsAtOpen = false;
  int Path = -1;  // -1: TestVectorPath()'s
};

// The path a whole run of the tests reads on, from the environment variable
// XMLFILTER_TEST_VECTOR_PATH (scalar, sse2 or avx2): ctest runs the module's suites once more
// on each path narrower than the processor's widest. -1 when it is unset: the module chooses.
int TestVectorPath();
// The paths this processor runs, narrowest first.
std::vector<uint8_t> RunnablePaths();

// The tag passed as the second user value.
extern const char UserTag;

// Varied reading conditions for one document.
struct Condition {
  const char* Name;
  uint32_t ReadChunk;  // 0: whole reads
  uint32_t BufferKb;   // 0: option 112 unset
};
extern const Condition Conditions[5];
// Runs test once per condition on a fresh host over bytes, under a trace naming the condition.
void ForEachCondition(std::string_view bytes, const std::function<void(FakeHost&)>& test);
// Opens and reads every prefix of bytes to its end; the host's guards turn a hang into a failure.
void ReadEveryPrefix(std::string_view bytes, uint32_t flags = 0);

// A read call that ended the document: its last call is the end-of-data break, and either the
// position reached the end or it stayed (the ISO-2022-JP exit that keeps SavedPos).
bool EndedDocument(const CallList& calls, uint32_t begin, uint32_t end, uint64_t size);
// Reads bytes to their end as a host that stops at the k-th break of every read call and goes
// on in a fresh context, opened over the same bytes (option 112 bufferKb unless 0, the open
// flags given) and handed the save block of the last one. Returns the calls without read
// starts: the same as one uninterrupted read, when the save block carries all it must.
CallList ReadOnFreshContexts(std::string_view bytes, int k, uint32_t bufferKb = 0,
                             uint32_t flags = 0);

// ---- The process heap --------------------------------------------------------------------------

namespace heap {
bool CanFail();         // false under the sanitizers and valgrind, which own the allocator
void FailAfter(int n);  // the (n+1)-th allocation from now on this thread gives null; -1 never
int64_t LiveBytes();    // usable bytes allocated and not yet freed, all threads
}  // namespace heap

// Under LeakSanitizer: checks for leaks now and returns non-zero when there are some (they are
// reported on stderr). Elsewhere 0.
int LeaksFound();

}  // namespace harness
