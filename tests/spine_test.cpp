// SPDX-License-Identifier: MIT
// The spine of the module as a host meets it: the context and its routine table, the reader's
// use of the host I/O object, the open, the section and the read loop with its break rule.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

using namespace harness;
using namespace std::literals;

namespace {

// SODummy's address in the form the routine table stores, so that a slot still at its default can
// be compared directly with what the table holds.
void* Dummy() { return reinterpret_cast<void*>(&SODummy); }

// Distinct addresses to install as routines; the module only stores them.
char Markers[1 + XML_ROUTINE_COUNT + 1];
// Valid for 0 to XML_ROUTINE_COUNT + 1, the bounds of Markers. The address is that of a char, not
// of a function, so a test that installs markers must not go on to read on that context: a routine
// called through a marker would jump into data.
void* Marker(int i) { return &Markers[i]; }

// The filter's own state is the part of XmlProc that lies before Routines. The tests below fill,
// clear and compare exactly this range, so a field moved across Routines changes what they cover.
// Reader lies inside the range and NativeHandle outside it.
constexpr size_t FilterStateSize = offsetof(XmlProc, Routines);

// ---- The context and its routine table ------------------------------------------------------

TEST(Context, FreshContextIsZeroButItsHandle) {
  int live = xmlhost::LiveNativeBlocks();
  XmlProc* proc = VwAllocProc();
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live + 1);
  EXPECT_NE(proc->NativeHandle, nullptr);
  XmlProc zero;
  // Cleared with memset rather than an initializer because the memcmp below also compares padding
  // bytes, which an initializer need not set. The handle is then copied over as the one field
  // whose value cannot be known beforehand.
  std::memset(&zero, 0, sizeof zero);
  zero.NativeHandle = proc->NativeHandle;
  EXPECT_EQ(std::memcmp(proc, &zero, sizeof zero), 0);  // the host's block starts out non-zero
  VwFreeProc(proc);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
}

TEST(Context, FreeWithoutAHandleDoesNothing) {
  int live = xmlhost::LiveNativeBlocks();
  XmlProc proc;
  std::memset(&proc, 0, sizeof proc);
  VwFreeProc(&proc);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
}

// Hosts free what they may not have got: freeing no context at all must be harmless.
TEST(Context, FreeOfNoContextDoesNothing) {
  int live = xmlhost::LiveNativeBlocks();
  // The live count alone would miss a bad call to the host that frees nothing, so the count of
  // misuses is compared as well.
  int misuses = xmlhost::NativeMisuses();
  VwFreeProc(nullptr);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
  EXPECT_EQ(xmlhost::NativeMisuses(), misuses);
}

// One way for the host's memory routines to fail. Arrange switches on a fault that is global to
// the host library, not to one context, so the test that uses it has to switch it off again.
struct AllocFailureCase {
  const char* Name;
  void (*Arrange)();
};
const AllocFailureCase AllocFailureCases[] = {
    {"the host has no memory", [] { xmlhost::FailAllocAfter(0); }},
    {"the lock yields no address", [] { xmlhost::SetLockYieldsNull(true); }},
};

TEST(Context, AllocFailureGivesNullAndKeepsNoBlock) {
  for (const AllocFailureCase& c : AllocFailureCases) {
    SCOPED_TRACE(c.Name);
    int live = xmlhost::LiveNativeBlocks();
    c.Arrange();
    XmlProc* proc = VwAllocProc();
    // Both faults are switched off before anything is asserted, whichever of them the case set.
    // One left on would make allocations fail in the cases and tests that follow.
    xmlhost::FailAllocAfter(-1);
    xmlhost::SetLockYieldsNull(false);
    EXPECT_EQ(proc, nullptr);
    // The block count has to be back where it started, so a context that is given up halfway must
    // return what it had already obtained from the host.
    EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
  }
}

TEST(Context, LocalUpResetsTheWholeTableAndNothingElse) {
  XmlProc* proc = VwAllocProc();
  ASSERT_NE(proc, nullptr);
  for (int id = 1; id <= XML_ROUTINE_COUNT; ++id)
    VwSetSoRtn(uint16_t(id), Marker(id), proc);  // installed before the reset: lost
  VwSetUser(Marker(1), Marker(2), proc);
  // A pattern that is neither zero nor a default makes a stray write or clear by VwLocalUp show up
  // in the comparison with the snapshot. Reader is set to null straight afterwards because the
  // pattern is no valid pointer.
  std::memset(proc, 0x3C, FilterStateSize);
  proc->Reader = nullptr;
  XmlProc before = *proc;

  char value = 'v';
  void* target = nullptr;
  VwLocalUp(&value, &target, proc);
  EXPECT_EQ(target, &value);
  for (int pos = 0; pos < XML_ROUTINE_COUNT; ++pos) {
    SCOPED_TRACE("position " + std::to_string(pos));
    // Positions 127 and 128 are reset to null, not to SODummy. The other tests of the table use
    // the same rule to tell an untouched slot from a changed one.
    EXPECT_EQ(proc->Routines[pos], pos == 127 || pos == 128 ? nullptr : Dummy());
  }
  EXPECT_EQ(std::memcmp(proc, &before, FilterStateSize), 0);
  EXPECT_EQ(proc->User1, Marker(1));
  EXPECT_EQ(proc->User2, Marker(2));
  EXPECT_EQ(proc->NativeHandle, before.NativeHandle);

  // The pattern has to go before the context is freed, since the free looks at the filter state
  // for a reader to release. The native handle lies past this range, so the block itself can still
  // be freed.
  std::memset(proc, 0, FilterStateSize);
  VwFreeProc(proc);
}

TEST(Context, LocalDownStoresTheValueAndLeavesTheContext) {
  XmlProc* proc = VwAllocProc();
  ASSERT_NE(proc, nullptr);
  XmlProc before = *proc;
  char value = 'v';
  void* target = nullptr;
  VwLocalDown(&value, &target, proc);
  EXPECT_EQ(target, &value);
  // The comparison takes in the whole context, routine table included: unlike VwLocalUp, this call
  // must not reset the table.
  EXPECT_EQ(std::memcmp(proc, &before, sizeof before), 0);
  VwFreeProc(proc);
}

// The map is checked by what can go wrong with it: two ids sharing a position, an id writing
// the reserved positions or several positions, a position no id reaches.
TEST(Context, EveryRoutineIdReachesItsOwnPosition) {
  FakeHost host;
  XmlProc* proc = host.Proc();
  std::map<int, int> idAtPos;
  int posOfId4 = -1;
  std::vector<int> posOfId121;
  for (int id = 1; id <= XML_ROUTINE_COUNT; ++id) {
    if (id == 119 || id == 120)
      continue;
    SCOPED_TRACE("id " + std::to_string(id));
    void* target = nullptr;
    // The table is reset for each id, so that the marker just installed is the only one present
    // and the remaining slots have a known value. Without this, routines from earlier ids would be
    // reported as changed positions.
    VwLocalUp(nullptr, &target, proc);
    VwSetSoRtn(uint16_t(id), Marker(id), proc);
    std::vector<int> written;
    for (int pos = 0; pos < XML_ROUTINE_COUNT; ++pos)
      if (proc->Routines[pos] == Marker(id))
        written.push_back(pos);
      else if (proc->Routines[pos] != (pos == 127 || pos == 128 ? nullptr : Dummy()))
        ADD_FAILURE() << "position " << pos << " changed without holding the routine";
    // Id 121 writes two positions, so it cannot go through the check for a single one. Its
    // positions are kept until the loop is over and the position of id 4 is known.
    if (id == 121) {
      posOfId121 = written;
      continue;
    }
    // A wrong count is recorded and the loop goes on, so one bad id does not hide the others. The
    // continue also protects written[0] below, which does not exist when the routine went nowhere.
    if (written.size() != 1) {
      ADD_FAILURE() << "the routine went to " << written.size() << " positions";
      continue;
    }
    if (id == 4)
      posOfId4 = written[0];
    EXPECT_NE(written[0], 127);
    EXPECT_NE(written[0], 128);
    auto [it, fresh] = idAtPos.emplace(written[0], id);
    EXPECT_TRUE(fresh) << "position " << written[0] << " is also id " << it->second << "'s";
  }
  // Id 121 writes its own position and that of id 4.
  ASSERT_EQ(posOfId121.size(), 2u);
  EXPECT_TRUE(posOfId121[0] == posOfId4 || posOfId121[1] == posOfId4);
  // The scan lists positions in ascending order, so id 4's may be either of the two and the other
  // one is id 121's own. With id 4 at 9 and id 121 at 129, as the next test expects, the list is
  // {9, 129} and own121 is 129.
  int own121 = posOfId121[0] == posOfId4 ? posOfId121[1] : posOfId121[0];
  EXPECT_NE(own121, 127);
  EXPECT_NE(own121, 128);
  auto [it, fresh] = idAtPos.emplace(own121, 121);
  EXPECT_TRUE(fresh) << "position " << own121 << " is also id " << it->second << "'s";
  // This closes the proof that no position is out of reach. The ids tried number XML_ROUTINE_COUNT
  // - 2, they landed on distinct positions, and none landed on 127 or 128. Exactly that many
  // positions remain, so each of them has an id.
  EXPECT_EQ(idAtPos.size(), size_t(XML_ROUTINE_COUNT - 2));  // all but the two reserved
}

// A sequence of installs and the markers expected afterwards at position 9, which ids 4 and 121
// share, and at position 129, which is id 121's own.
struct Id121Case {
  const char* Name;
  std::vector<std::pair<uint16_t, int>> Installs;  // id, marker
  void* At9;
  void* At129;
};

TEST(Context, Id121AlsoReplacesTheRoutineOfId4) {
  // The order of the installs decides who holds position 9. With 121 first, marker 1 goes to 9 and
  // 129, then id 4 puts marker 2 over 9. With 4 first, marker 2 goes to 9 and id 121 replaces it,
  // which leaves marker 1 in both places.
  const Id121Case cases[] = {
      {"121 then 4", {{121, 1}, {4, 2}}, Marker(2), Marker(1)},
      {"4 then 121", {{4, 2}, {121, 1}}, Marker(1), Marker(1)},
  };
  FakeHost host;
  for (const Id121Case& c : cases) {
    SCOPED_TRACE(c.Name);
    XmlProc* proc = host.Proc();
    void* target = nullptr;
    VwLocalUp(nullptr, &target, proc);
    for (auto [id, marker] : c.Installs)
      VwSetSoRtn(id, Marker(marker), proc);
    EXPECT_EQ(proc->Routines[9], c.At9);
    EXPECT_EQ(proc->Routines[129], c.At129);
  }
}

TEST(Context, IdsWithoutAPositionChangeNothing) {
  FakeHost host;
  for (uint16_t id : {0, 119, 120, 149, 150, 1000, 65535}) {
    SCOPED_TRACE("id " + std::to_string(id));
    XmlProc before = *host.Proc();
    VwSetSoRtn(id, Marker(7), host.Proc());
    // A null routine is tried too, because for a valid id it installs SODummy. An id without a
    // position must not cause even that write.
    VwSetSoRtn(id, nullptr, host.Proc());
    EXPECT_EQ(std::memcmp(host.Proc(), &before, sizeof before), 0);
  }
}

TEST(Context, NullRoutineInstallsSODummy) {
  FakeHost host;
  const std::pair<uint16_t, int> cases[] = {
      {EmitCharId, EmitCharPos}, {EmitBreakId, EmitBreakPos}, {EmitObjectEndId, EmitObjectEndPos}};
  for (auto [id, pos] : cases) {
    SCOPED_TRACE("id " + std::to_string(id));
    // A marker goes in first and is checked, so the SODummy found afterwards comes from the null
    // install and not from the table's default.
    VwSetSoRtn(id, Marker(3), host.Proc());
    ASSERT_EQ(host.Proc()->Routines[pos], Marker(3));
    VwSetSoRtn(id, nullptr, host.Proc());
    EXPECT_EQ(host.Proc()->Routines[pos], Dummy());
  }
}

TEST(SaveBlock, MovesTheReadingPositionToAnotherContext) {
  FakeHost first("ab\ncd"sv);
  first.StopAtEveryBreak();
  EXPECT_EQ(first.OpenAndRead(), (CallList{ReadStart(), Text("ab"), Break(1)}));
  // The document has no quotes, so the flag is set by hand. It is non-zero only to show that the
  // save block carries it to the other context.
  first.Proc()->InDoubleQuote = 1;
  SaveBlock save = first.GetData();
  // The save block is a plain copy of the first bytes of the context, so the order and size of
  // XmlProc's leading fields are part of what hosts store.
  EXPECT_EQ(std::memcmp(save.data(), first.Proc(), save.size()), 0);

  FakeHost second("ab\ncd"sv);
  ASSERT_EQ(second.Open(), 0);
  second.Section();
  second.TakeCalls();
  // The second context has opened the document by itself and stands at its start. After this call
  // it stands at offset 3, past \"ab\" and the line feed, and the read below delivers \"cd\"
  // without repeating the text the first context gave.
  second.SetData(save);
  EXPECT_EQ(second.Proc()->SavedPos, 3u);
  EXPECT_EQ(second.Proc()->Mode, first.Proc()->Mode);
  EXPECT_EQ(second.Proc()->InSingleQuote, 0);
  EXPECT_EQ(second.Proc()->InDoubleQuote, 1);
  EXPECT_EQ(second.Read(), FakeHost::StopAnswer);
  EXPECT_EQ(second.TakeCalls(), (CallList{ReadStart(), Text("cd"), Break(2)}));
}

// ---- The reader and the host I/O object ----------------------------------------------------

// What each refill asked before its Read: the calls from its GetInfo up to the Read.
std::vector<std::vector<IoOp>> RefillPreambles(const std::vector<IoCall>& log) {
  // Splits the log into one list per Read. A GetInfo empties the list and is then added to it, so
  // calls made before the refill began are dropped. The Read itself is left out, and calls after
  // the last Read are not returned.
  std::vector<std::vector<IoOp>> preambles;
  std::vector<IoOp> since;
  for (const IoCall& c : log) {
    if (c.Op == IoOp::GetInfo)
      since.clear();
    if (c.Op == IoOp::Read) {
      preambles.push_back(since);
      since.clear();
    } else {
      since.push_back(c.Op);
    }
  }
  return preambles;
}

// Skew is how far the host's tell is off from the true position, and Preamble is what a refill
// must ask before its Read. A seek belongs there when the two positions differ in either
// direction.
struct TellCase {
  const char* Name;
  int64_t Skew;
  std::vector<IoOp> Preamble;
};
const TellCase TellCases[] = {
    {"tell agrees", 0, {IoOp::GetInfo, IoOp::Tell64}},
    {"tell is ahead", 5, {IoOp::GetInfo, IoOp::Tell64, IoOp::Seek64}},
    {"tell is behind", -1, {IoOp::GetInfo, IoOp::Tell64, IoOp::Seek64}},
};

TEST(ByteReader, SeeksBeforeARefillOnlyWhenTellDisagrees) {
  for (const TellCase& c : TellCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host("abc\ndef"sv);
    // Reads of 2 bytes make the 7-byte document take at least four refills, so the preamble is
    // checked repeatedly and not just at the start. The text must come out the same under a skewed
    // tell.
    host.Io().ReadChunk(2).TellSkew(c.Skew);
    EXPECT_EQ(host.OpenAndRead(),
              (CallList{ReadStart(), Text("abc"), Break(1), Text("def"), Break(2)}));
    for (const std::vector<IoOp>& preamble : RefillPreambles(host.Io().Log()))
      EXPECT_EQ(preamble, c.Preamble);
  }
}

// One combination of what the host offers. An Info64 of 0 means that the 64-bit calls are offered.
// They are used as a pair, so a missing slot of either kind sends both tell and seek back to the
// 32-bit calls.
struct PairCase {
  const char* Name;
  int32_t Info64;
  bool DropSeek64, DropTell64;
  bool Uses64;
};
const PairCase PairCases[] = {
    {"offered, both slots", 0, false, false, true},
    {"not offered", 1, false, false, false},
    {"no Seek64 slot", 0, true, false, false},
    {"no Tell64 slot", 0, false, true, false},
};

TEST(ByteReader, UsesTheSixtyFourBitPairOnlyWhenOfferedAndComplete) {
  for (const PairCase& c : PairCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host("abc\ndef"sv);
    // The skewed tell forces a seek in each refill. Without it the log would show which tell was
    // used but not which seek.
    host.Io().ReadChunk(2).TellSkew(3).Info64Answer(c.Info64);
    if (c.DropSeek64)
      host.Io().DropSeek64();
    if (c.DropTell64)
      host.Io().DropTell64();
    EXPECT_EQ(host.OpenAndRead(),
              (CallList{ReadStart(), Text("abc"), Break(1), Text("def"), Break(2)}));
    const std::vector<IoOp> preamble = c.Uses64
                                           ? std::vector{IoOp::GetInfo, IoOp::Tell64, IoOp::Seek64}
                                           : std::vector{IoOp::GetInfo, IoOp::Tell, IoOp::Seek};
    for (const std::vector<IoOp>& p : RefillPreambles(host.Io().Log()))
      EXPECT_EQ(p, preamble);
    // Only refills may use the pair; a seek of the host's asking is always 32-bit.
    host.Io().TakeLog();
    // Offset 0 is no longer in the 2-byte buffer, so this seek has to reach the host. It is
    // expected to be 32-bit even in the case where the refills above used the 64-bit pair.
    host.Proc()->SavedPos = 0;
    EXPECT_EQ(host.Seek(), 0);
    EXPECT_EQ(host.Io().Log(), std::vector{io::Seek(0)});
  }
}

// A position asked for after the first read, and what it costs. An empty Log means that the buffer
// served the seek without a call to the host, which is why such a seek succeeds even when the host
// cannot seek.
struct SeekCase {
  const char* Name;
  uint32_t SavedPos;
  bool SeeksFail;
  int32_t Result;
  std::vector<IoCall> Log;
  std::u16string Next;  // the characters of the read that follows
};
// After the first read the buffer holds the whole document, offsets 0 to 12.
const SeekCase SeekCases[] = {
    {"first byte of the buffer", 0, false, 0, {}, u"abcdefgh"},
    {"inside the buffer", 4, false, 0, {}, u"efgh"},
    {"last byte of the buffer", 12, false, 0, {}, u"l"},
    {"one past the buffer", 13, false, 0, {io::Seek(13)}, u""},
    {"far past the buffer", 100, false, 0, {io::Seek(100)}, u""},
    {"inside, the host cannot seek", 4, true, 0, {}, u"efgh"},
    {"outside, the host cannot seek", 100, true, -1, {io::Seek(100)}, u""},
};

TEST(ByteReader, StreamSeekStaysInTheBufferWhenItCan) {
  for (const SeekCase& c : SeekCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host("abcdefgh\nijkl"sv);
    host.StopAtEveryBreak();
    host.OpenAndRead();
    host.Io().TakeLog();
    host.Io().FailSeeks(c.SeeksFail);
    host.Proc()->SavedPos = c.SavedPos;
    EXPECT_EQ(host.Seek(), c.Result);
    EXPECT_EQ(host.Io().Log(), c.Log);
    // Seeking works again before the read, so an empty result in the last case comes from the
    // position 100, past the 13 bytes of the document, and not from a seek that is still refused.
    host.Io().FailSeeks(false);
    host.Read();
    EXPECT_EQ(CharsOf(host.TakeCalls()), c.Next);
  }
}

TEST(ByteReader, SeekBeforeTheBufferReadsItAfresh) {
  // The break at offset 1500 lies in the second 1 KiB fill, which starts at 1024, so offset 10 is
  // no longer in memory and the seek must go to the host. The read that follows gives 1500 - 10 =
  // 1490 letters, which shows that stale bytes of the second fill were not used.
  const std::string doc = std::string(1500, 'x') + "\n" + std::string(499, 'y');
  FakeHost host(doc);
  host.BufferKb(1).StopAtEveryBreak();
  host.OpenAndRead();
  ASSERT_EQ(host.Proc()->SavedPos, 1501u);
  host.Io().TakeLog();
  host.Proc()->SavedPos = 10;
  EXPECT_EQ(host.Seek(), 0);
  EXPECT_EQ(host.Io().TakeLog(), std::vector{io::Seek(10)});
  host.Read();
  EXPECT_EQ(CharsOf(host.TakeCalls()), std::u16string(1490, u'x'));
}

TEST(ByteReader, TellStoresTheReadingPosition) {
  FakeHost host("ab\ncd"sv);
  host.StopAtEveryBreak();
  host.OpenAndRead();
  // The saved position is overwritten first, so the 3 found afterwards must come from the reader
  // and not from the stop of the earlier read.
  host.Proc()->SavedPos = 0;
  EXPECT_EQ(host.Tell(), 0);
  EXPECT_EQ(host.Proc()->SavedPos, 3u);
}

TEST(ByteReader, EmptyDocumentAsksTheHostAtEveryAttempt) {
  FakeHost host;
  // An answer of 0 to a break at the end of the data tells the loop to go on. Two such answers and
  // then the default stop make three attempts. Each must bring one Read that yields no bytes, so
  // the end of the data is not remembered between attempts.
  host.AnswerBreak(1, 0).AnswerBreak(2, 0);
  ASSERT_EQ(host.Open(), 0);
  host.Section();
  host.TakeCalls();
  host.Io().TakeLog();
  EXPECT_EQ(host.Read(), FakeHost::StopAnswer);
  EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Break(2), Break(2), Break(2)}));
  int reads = 0;
  for (const IoCall& c : host.Io().Log())
    if (c.Op == IoOp::Read) {
      ++reads;
      EXPECT_EQ(c.B, 0u);
    }
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(host.Proc()->SavedPos, 0u);
}

// Text in which a lost or repeated buffer shows: the letters repeat after 26, and 1024 leaves a
// remainder of 10 when divided by 26, so a shift by one 1 KiB buffer changes the letters.
std::string Letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(char('a' + i % 26));
  return s;
}

TEST(ByteReader, DocumentsAroundTheBufferSize) {
  // One byte less than the buffer, exactly one buffer, one byte more, and two full buffers. At
  // 1024 and 2048 the last fill is full, so its size alone does not reveal the end and another
  // Read has to find it.
  for (size_t size : {1023, 1024, 1025, 2048}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string doc = Letters(size);
    FakeHost host(doc);
    host.BufferKb(1);
    CallList calls = host.OpenAndRead();
    EXPECT_EQ(CharsOf(calls), std::u16string(doc.begin(), doc.end()));
    EXPECT_EQ(calls.back(), Break(2));
    EXPECT_EQ(host.Proc()->SavedPos, size);
  }
}

TEST(ByteReader, FailedReadIsEndOfDataAndTheNextReadAsksAgain) {
  // The count a failed Read leaves behind must not matter, whether it is zero, plausible, or
  // larger than the buffer.
  for (uint32_t written : {0u, 1u, 3u, 5000u}) {
    SCOPED_TRACE("count written " + std::to_string(written));
    FakeHost host("abc"sv);
    host.Io().ReadChunk(1);
    ASSERT_EQ(host.Open(), 0);
    host.Section();
    host.TakeCalls();
    host.Io().FailReadAfter(1, written);
    EXPECT_EQ(host.Read(), FakeHost::StopAnswer);
    CallList first = host.TakeCalls();
    std::u16string text = CharsOf(first);
    EXPECT_LT(text.size(), 3u);
    EXPECT_EQ(first.back(), Break(2));
    EXPECT_EQ(host.Proc()->SavedPos, text.size());
    host.Read();
    // The failure is not final: the next read call takes up at the saved position, and the two
    // pieces together make \"abc\" with nothing lost or repeated. The first piece is just required
    // to be shorter than the document.
    EXPECT_EQ(text + CharsOf(host.TakeCalls()), u"abc");
  }
}

// Count replaces the number of bytes the host reports for a Read: asked is the size requested and
// placed is what was really put into the buffer. A result above asked makes that Read count as
// failed.
struct OverReportCase {
  const char* Name;
  size_t Size;
  std::function<uint32_t(uint32_t asked, uint32_t placed)> Count;
  uint32_t End;  // where the data ends for the module: the first Read that over-reports
};
// In the second case 11965 is 11 * 1024 + 701. Eleven full Reads report honestly and the last
// places 701 bytes but reports 11965, so the data ends at 11 * 1024 = 11264 and those 701 bytes
// are not delivered. In the third the first full Read already reports 1025 for 1024, so nothing is
// delivered.
const OverReportCase OverReportCases[] = {
    {"every Read reports 0xFFFFFFFF", 13, [](uint32_t, uint32_t) { return 0xFFFFFFFFu; }, 0},
    {"the last, short Read reports the document's size", 11965,
     [](uint32_t asked, uint32_t placed) { return placed < asked ? 11965u : placed; }, 11264},
    {"a full Read reports one byte more", 2048,
     [](uint32_t asked, uint32_t placed) { return placed == asked ? placed + 1 : placed; }, 0},
};

// A count beyond the size asked is a host fault, and that Read failed: the bytes it did not
// write (stale ones of the last Read, or never written) are never handed out, and the saved
// position tells the host where the data ended.
TEST(ByteReader, ReadReportingMoreThanAskedIsEndOfData) {
  for (const OverReportCase& c : OverReportCases) {
    SCOPED_TRACE(c.Name);
    const std::string doc = Letters(c.Size);
    FakeHost host(doc);
    host.BufferKb(1).Io().ReportCount(c.Count);
    CallList calls = host.OpenAndRead();
    EXPECT_EQ(CharsOf(calls), std::u16string(doc.begin(), doc.begin() + c.End));
    EXPECT_EQ(calls.back(), Break(2));
    EXPECT_EQ(host.Proc()->SavedPos, c.End);
  }
}

TEST(ByteReader, DataEndsAtTheLastOffsetThatCanBeSaved) {
  FakeHost host;
  // The document reaches past what a 32-bit offset can express. It must end for the module at
  // ReadLimitOffset, with a position that can still be saved, instead of wrapping round to a small
  // one.
  host.CallLimit(100000).Io().VirtualSize(0x100000400ull, 'v');
  ASSERT_EQ(host.Open(), 0);
  host.Section();
  host.TakeCalls();
  // A read call starts at SavedPos, so setting it is enough to jump there without a seek. Starting
  // 15 bytes before the limit gives 15 characters and then the end.
  host.Proc()->SavedPos = ReadLimitOffset - 15;
  EXPECT_EQ(host.Read(), FakeHost::StopAnswer);
  EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Text(std::string(15, 'v')), Break(2)}));
  EXPECT_EQ(host.Proc()->SavedPos, ReadLimitOffset);
}

// A character put back after a carriage return may straddle two refills; it must come back
// whole, from the stream if the buffer no longer holds its first bytes.
TEST(ByteReader, CharacterPutBackAcrossRefillsComesBackWhole) {
  // The letters fill offsets 0 to 1021 and the carriage return is at 1022. The first byte of the
  // three-byte character is at 1023, the last place in a 1 KiB buffer, and its other two bytes
  // arrive with the next refill.
  const std::string doc = std::string(1022, 'a') +
                          "\r\xE2\x82\xAC"
                          "b";
  ForEachCondition(doc, [&](FakeHost& host) {
    host.BufferKb(1);
    EXPECT_EQ(host.OpenAndRead(), (CallList{ReadStart(), Text(std::string(1022, 'a')), Break(1),
                                            Char(0x20AC), Char('b'), Break(2)}));
  });
  ForEachCondition(doc, [&](FakeHost& host) {
    // The answer 4 stops the read at the break. By then the character after the carriage return
    // has been looked at and put back, so the saved position is 1023, its first byte, and not
    // 1026. The next read must deliver it whole.
    host.BufferKb(1).AnswerBreak(1, 4);
    host.OpenAndRead();
    EXPECT_EQ(host.Proc()->SavedPos, 1023u);
    host.Read();
    EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Char(0x20AC), Char('b'), Break(2)}));
  });
}

// ---- The open ---------------------------------------------------------------------------------

struct FlagsCase {
  uint32_t Flags;
  uint16_t ToObject, ToProps;
};
// Bit 0x80 asks for the object hand-off and bit 0x100 for the properties. When both are set the
// properties win and the object flag stays 0, as 0x180 and ~0u show. Other bits have no effect on
// either flag.
const FlagsCase FlagsCases[] = {
    {0x80, 1, 0}, {0x100, 0, 1}, {0x180, 0, 1}, {0, 0, 0}, {~0x180u, 0, 0}, {~0u, 0, 1},
};

TEST(StreamOpen, OpenFlagsChooseTheXmpHandOff) {
  for (const FlagsCase& c : FlagsCases) {
    SCOPED_TRACE("flags " + std::to_string(c.Flags));
    FakeHost host("a"sv);
    ASSERT_EQ(host.Open(c.Flags), 0);
    EXPECT_EQ(host.Proc()->XmpToObject, c.ToObject);
    EXPECT_EQ(host.Proc()->XmpToProps, c.ToProps);
  }
}

struct BufferCase {
  const char* Name;
  std::function<void(FakeHost&)> Arrange;
  uint32_t Size;
};
// The option is in KiB, and a missing, unreadable or zero one gives 2048 bytes. The limit has to
// be applied before the value is turned into bytes: in 32 bits 0x400000 KiB would become 0 and
// 0x400001 KiB would become 1024, where both must give the maximum.
const BufferCase BufferCases[] = {
    {"4 KiB", [](FakeHost& h) { h.BufferKb(4); }, 4096},
    {"1 KiB", [](FakeHost& h) { h.BufferKb(1); }, 1024},
    {"option unset", [](FakeHost&) {}, 2048},
    {"option cannot be read", [](FakeHost& h) { h.OptionFails(); }, 2048},
    {"option 0", [](FakeHost& h) { h.BufferKb(0); }, 2048},
    {"16 MiB", [](FakeHost& h) { h.BufferKb(MaxBufferKb); }, MaxBufferKb << 10},
    {"above 16 MiB", [](FakeHost& h) { h.BufferKb(MaxBufferKb + 1); }, MaxBufferKb << 10},
    {"4 GiB: 0 in 32 bits", [](FakeHost& h) { h.BufferKb(0x400000); }, MaxBufferKb << 10},
    {"4 GiB + 1 KiB: 1 KiB in 32 bits", [](FakeHost& h) { h.BufferKb(0x400001); },
     MaxBufferKb << 10},
    {"largest option", [](FakeHost& h) { h.BufferKb(0xFFFFFFFF); }, MaxBufferKb << 10},
};

TEST(StreamOpen, BufferSizeComesFromOption112) {
  for (const BufferCase& c : BufferCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host("abc"sv);
    c.Arrange(host);
    EXPECT_EQ(host.OpenAndRead(), (CallList{ReadStart(), Text("abc"), Break(2)}));
    int reads = 0;
    for (const IoCall& call : host.Io().Log())
      if (call.Op == IoOp::Read) {
        ++reads;
        EXPECT_EQ(call.A, c.Size);
      }
    // Without this the test would pass if the module made no Read, because the size is checked
    // inside the loop.
    EXPECT_GT(reads, 0);
  }
}

struct OutCharSetCase {
  const char* Name;
  std::string_view Doc;
  int32_t Result;
};
const OutCharSetCase OutCharSetCases[] = {
    {"no declaration", "ab"sv, 0},
    {"iso-8859-1", "<?xml version='1.0' encoding='iso-8859-1'?>a"sv, 0},
    {"utf-16 mark", "\xFE\xFF\0a"sv, 0},
    {"declaration never closed", "<?xml version='1.0'"sv, OpenDeclarationUnclosed},
};

TEST(StreamOpen, OutCharSetIsAlwaysUnicode) {
  for (const OutCharSetCase& c : OutCharSetCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host(c.Doc);
    EXPECT_EQ(host.Open(), c.Result);
    // The character set is expected after a failed open as well, so the host has a defined value
    // in either case. It also stays Unicode for iso-8859-1, although the section announces another
    // set for that document.
    EXPECT_EQ(host.OutCharSet(), UnicodeCharSet);
    if (c.Result != 0) {
      EXPECT_EQ(host.Proc()->SavedPos, 0u);
    }
  }
}

TEST(StreamOpen, ClearsTheFilterStateAndKeepsTheRest) {
  FakeHost host("ab"sv);
  // The context is filled with a non-zero pattern, so a field that the open forgets to set keeps
  // 0x5A bytes and fails one of the checks below.
  std::memset(host.Proc(), 0x5A, FilterStateSize);
  host.Proc()->Reader = nullptr;  // an open frees a reader it finds
  XmlProc before = *host.Proc();
  ASSERT_EQ(host.Open(0, 0xABCD1234u), 0);
  const XmlProc* proc = host.Proc();
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(proc->SavedPos, 0u);
  EXPECT_EQ(proc->Mode, 1);  // UTF-8, outside a comment
  EXPECT_EQ(proc->InSingleQuote, 0);
  EXPECT_EQ(proc->InDoubleQuote, 0);
  // The file id passed to the open has 32 bits and the field keeps the low 16: 0xABCD1234 becomes
  // 0x1234.
  EXPECT_EQ(proc->FileId, 0x1234);
  EXPECT_EQ(proc->PacketOpen, 0);
  EXPECT_EQ(proc->EntityMissDecoder, 0);
  EXPECT_EQ(proc->EntityMissEnd, 0u);
  EXPECT_NE(proc->ReadChar, before.ReadChar);
  EXPECT_NE(proc->Reader, nullptr);
  EXPECT_EQ(proc->PrevWidth, 0);
  EXPECT_EQ(proc->LastWidth, 0);
  EXPECT_EQ(proc->PacketStart, 0u);
  EXPECT_EQ(proc->XmpToObject, 0);
  EXPECT_EQ(proc->XmpToProps, 0);
  EXPECT_EQ(proc->CharSet, UnicodeCharSet);
  EXPECT_EQ(proc->EntityMissStart, 0u);
  // Compares from the routine table to the end of the context. Routines that the host installed
  // before the open must survive it.
  EXPECT_EQ(std::memcmp(&proc->Routines, &before.Routines, sizeof before - FilterStateSize), 0);
}

TEST(StreamOpen, SecondOpenReleasesTheFirstReader) {
  FakeHost host("ab\ncd"sv);
  ASSERT_EQ(host.Open(), 0);
  host.StopAtEveryBreak().Read();
  int64_t opened = heap::LiveBytes();
  ASSERT_EQ(host.Open(), 0);
  // Both opens use the same document and buffer option, so equal totals mean that the second one
  // released the first reader before or after making its own. The read below then starts again at
  // \"ab\", so no position is carried over either.
  EXPECT_EQ(heap::LiveBytes(), opened);
  EXPECT_EQ(LeaksFound(), 0);
  host.TakeCalls();
  host.Read();
  EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Text("ab"), Break(1)}));
}

TEST(StreamClose, FreeProcReleasesAnUnclosedReader) {
  { FakeHost warmUp; }  // the first host and context leave bookkeeping behind in their owners
  int64_t before = heap::LiveBytes();
  {
    FakeHost host("ab\ncd"sv);
    ASSERT_EQ(host.Open(), 0);
    host.Read();
    // The context is freed without a close. The reader is still attached to it, so the free has to
    // release the reader too or the byte count stays higher.
    host.Free();
  }
  EXPECT_EQ(heap::LiveBytes(), before);
  EXPECT_EQ(LeaksFound(), 0);
}

// Whichever of the reader's allocations fails, the open reports it and keeps nothing.
TEST(StreamOpen, ReaderAllocationFailureIsReportedAndLeavesNoReader) {
  if (!heap::CanFail())
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
  int failures = 0;
  // n allocations succeed and the next one fails, so successive rounds move the failure one
  // allocation further. An open that succeeds ends the loop, since it made no more than n
  // allocations.
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n + 1) + " fails");
    FakeHost host("abc"sv);
    int64_t before = heap::LiveBytes();
    heap::FailAfter(n);
    int32_t result = host.Open();
    // Switched off before the checks, because the test framework allocates memory as well and
    // would otherwise run into the failure.
    heap::FailAfter(-1);
    if (result == 0)
      break;  // the open makes fewer allocations
    ++failures;
    EXPECT_EQ(result, OpenNoMemory);
    EXPECT_EQ(heap::LiveBytes(), before);
    EXPECT_EQ(host.Proc()->Reader, nullptr);
    EXPECT_EQ(host.OutCharSet(), UnicodeCharSet);
    // After the failed open the context behaves as one that was never opened: the calls report
    // that there is no stream, and a close does no harm.
    EXPECT_EQ(host.Read(), ReadNoStream);
    EXPECT_EQ(host.Tell(), 1);
    EXPECT_EQ(host.Seek(), -1);
    host.Close();
    EXPECT_TRUE(host.Calls().empty());
  }
  // Guards against a fault that never takes effect, in which case the first open would succeed and
  // the loop would have checked nothing.
  EXPECT_GE(failures, 1);
}

// ---- Entry points with no stream ---------------------------------------------------------------

struct NoStreamCase {
  const char* Name;
  std::string_view Doc;
  std::function<void(FakeHost&)> Arrange;
};
const NoStreamCase NoStreamCases[] = {
    {"never opened", "ab"sv, [](FakeHost&) {}},
    {"closed", "ab"sv,
     [](FakeHost& h) {
       h.Open();
       h.Close();
     }},
    {"closed twice", "ab"sv,
     [](FakeHost& h) {
       h.Open();
       h.Close();
       h.Close();
     }},
};

TEST(StreamCalls, WithoutAReaderNothingIsTouched) {
  for (const NoStreamCase& c : NoStreamCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host(c.Doc);
    c.Arrange(host);
    // An arbitrary position that none of the calls below may change. Tell in particular must
    // report its failure without storing a position.
    host.Proc()->SavedPos = 77;
    EXPECT_EQ(host.Read(), ReadNoStream);
    EXPECT_EQ(host.Tell(), 1);
    EXPECT_EQ(host.Seek(), -1);
    host.Close();
    EXPECT_EQ(host.Proc()->SavedPos, 77u);
    EXPECT_TRUE(host.Calls().empty());
  }
}

TEST(StreamCalls, ReadAfterAFailedOpenCallsNoRoutine) {
  FakeHost host("<?xml version='1.0'"sv);
  ASSERT_EQ(host.Open(), OpenDeclarationUnclosed);
  // The host may still ask for the section after a failed open. The calls that makes are
  // discarded, so the final check concerns the read alone.
  host.Section();
  host.TakeCalls();
  EXPECT_EQ(host.Read(), ReadNoStream);
  EXPECT_TRUE(host.Calls().empty());
}

// ---- The section --------------------------------------------------------------------------------

struct SectionCase {
  const char* Name;
  std::string_view Doc;
  uint32_t CharSet;
};
const SectionCase SectionCases[] = {
    {"no declaration", "ab"sv, UnicodeCharSet},
    {"iso-8859-1", "<?xml version='1.0' encoding='iso-8859-1'?>a"sv, 0x00080101},
    {"utf-16 mark",
     "\xFF\xFE"
     "a\0"sv,
     UnicodeCharSet},
};

TEST(StreamSection, AnnouncesTheSectionAndItsCharacterSet) {
  for (const SectionCase& c : SectionCases) {
    SCOPED_TRACE(c.Name);
    FakeHost host(c.Doc);
    ASSERT_EQ(host.Open(), 0);
    EXPECT_EQ(host.Section(), 0);
    // The order matters as well as the values: the host is told of the section first, then of its
    // character set, then of its flags.
    EXPECT_EQ(host.TakeCalls(),
              (CallList{SectionStart(), CharSet(c.CharSet), SectionFlags(0x8000)}));
  }
}

// ---- The read loop ------------------------------------------------------------------------------

struct ReadCase {
  const char* Name;
  std::string_view Doc;
  CallList Calls;
};
// A carriage return waits for what follows it. Before a line feed the two make one break, before
// another character it is a break by itself, and at the end of the data it gives none. So
// \"\\n\\r\" yields Break(1) for the line feed and then just the Break(2) of the end.
const ReadCase ReadCases[] = {
    {"tab and line ends",
     "ab\tc\nd\re\r\nf"sv,
     {ReadStart(), Text("ab"), Special(1), Char('c'), Break(1), Char('d'), Break(1), Char('e'),
      Break(1), Char('f'), Break(2)}},
    {"cr at the end", "a\r"sv, {ReadStart(), Char('a'), Break(2)}},
    {"two cr", "a\r\rb"sv, {ReadStart(), Char('a'), Break(1), Break(1), Char('b'), Break(2)}},
    {"lf, then cr lf", "\n\r\n"sv, {ReadStart(), Break(1), Break(1), Break(2)}},
    {"lf cr: two breaks", "\n\r"sv, {ReadStart(), Break(1), Break(2)}},
    {"brackets and slashes outside markup", "a>]/b"sv, {ReadStart(), Text("a>]/b"), Break(2)}},
    {"characters above ASCII",
     "\xC3\xA9\xE2\x82\xAC"sv,
     {ReadStart(), Char(0xE9), Char(0x20AC), Break(2)}},
    {"end tag", "<a>x</a>y"sv, {ReadStart(), Char('x'), Break(1), Char('y'), Break(2)}},
    {"slash inside a tag", "x<br/>y"sv, {ReadStart(), Char('x'), Special(14), Char('y'), Break(2)}},
    {"byte FF in a single-byte document",
     "<?xml version='1.0' encoding='iso-8859-1'?>\xFF\xFE"sv,
     {ReadStart(), Char(0xFF), Char(0xFE), Break(2)}},
    {"empty document", ""sv, {ReadStart(), Break(2)}},
};

TEST(ReadLoop, EmitsTheTextAsHostCalls) {
  for (const ReadCase& c : ReadCases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(c.Doc, [&](FakeHost& host) {
      EXPECT_EQ(host.OpenAndRead(), c.Calls);
      EXPECT_EQ(host.Proc()->SavedPos, c.Doc.size());
    });
  }
}

// Answers gives the host's reply by the number of the break, counted from 1, and breaks not listed
// get the default answer. SavedPos and Rest together show where a stopped read resumes.
struct BreakCase {
  const char* Name;
  std::string_view Doc;
  std::vector<std::pair<int, int32_t>> Answers;  // nth break, answer
  CallList Calls;
  uint16_t Result;
  uint32_t SavedPos;
  std::u16string Rest;  // the characters of the next read
};
// An answer whose low 16 bits are 0 means go on, so 0x10000 continues and the end breaks a second
// time, while 0x12345 stops and returns 0x2345. A stop at \"\\r\\n\" saves the position after both
// bytes, and one at \"\\r\" before another character saves the position of that character.
const BreakCase BreakCases[] = {
    {"NUL is a kind-2 break; going on emits what follows",
     "a\0b"sv,
     {{1, 0}},
     {ReadStart(), Char('a'), Break(2), Char('b'), Break(2)},
     FakeHost::StopAnswer,
     3,
     u""},
    {"cr before NUL",
     "a\r\0b"sv,
     {{2, 0}},
     {ReadStart(), Char('a'), Break(1), Break(2), Char('b'), Break(2)},
     FakeHost::StopAnswer,
     4,
     u""},
    {"going on at the end breaks again",
     "ab"sv,
     {{1, 0}, {2, 7}},
     {ReadStart(), Text("ab"), Break(2), Break(2)},
     7,
     2,
     u""},
    {"only the low 16 bits of the answer count",
     "ab"sv,
     {{1, 0x10000}},
     {ReadStart(), Text("ab"), Break(2), Break(2)},
     FakeHost::StopAnswer,
     2,
     u""},
    {"the answer is cut to 16 bits",
     "ab"sv,
     {{1, 0x12345}},
     {ReadStart(), Text("ab"), Break(2)},
     0x2345,
     2,
     u""},
    {"stop at a line feed", "ab\ncd"sv, {{1, 5}}, {ReadStart(), Text("ab"), Break(1)}, 5, 3, u"cd"},
    {"stop at cr lf", "a\r\nb"sv, {{1, 5}}, {ReadStart(), Char('a'), Break(1)}, 5, 3, u"b"},
    {"stop at cr before a character",
     "a\rb"sv,
     {{1, 5}},
     {ReadStart(), Char('a'), Break(1)},
     5,
     2,
     u"b"},
    {"stop at cr before a three-byte character",
     "a\r\xE2\x82\xAC"
     "b"sv,
     {{1, 5}},
     {ReadStart(), Char('a'), Break(1)},
     5,
     2,
     u"\u20ACb"},
    {"stop at cr before NUL", "a\r\0b"sv, {{1, 5}}, {ReadStart(), Char('a'), Break(1)}, 5, 2, u""},
    {"stop at an end tag", "<a>x</a>y"sv, {{1, 5}}, {ReadStart(), Char('x'), Break(1)}, 5, 8, u"y"},
    {"stop at NUL", "a\0b"sv, {{1, 5}}, {ReadStart(), Char('a'), Break(2)}, 5, 2, u"b"},
};

TEST(ReadLoop, FollowsTheBreakAnswersAndResumesWhereItStopped) {
  for (const BreakCase& c : BreakCases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(c.Doc, [&](FakeHost& host) {
      for (auto [nth, answer] : c.Answers)
        host.AnswerBreak(nth, answer);
      ASSERT_EQ(host.Open(), 0);
      host.Section();
      host.TakeCalls();
      EXPECT_EQ(host.Read(), c.Result);
      EXPECT_EQ(host.TakeCalls(), c.Calls);
      EXPECT_EQ(host.Proc()->SavedPos, c.SavedPos);
      host.AnswerBreaks(1, FakeHost::StopAnswer);  // the next read stops at its first break
      EXPECT_EQ(host.Read(), FakeHost::StopAnswer);
      CallList next = host.TakeCalls();
      ASSERT_FALSE(next.empty());
      EXPECT_EQ(next.front(), ReadStart());
      EXPECT_EQ(CharsOf(next), c.Rest);
    });
  }
}

TEST(ReadLoop, HostReadingAWholeDocumentBreakByBreak) {
  ForEachCondition("a\nb\0c</x>d"sv, [](FakeHost& host) {
    host.StopAtEveryBreak();
    EXPECT_EQ(host.OpenAndReadAll(),
              (CallList{ReadStart(), Char('a'), Break(1), ReadStart(), Char('b'), Break(2),
                        ReadStart(), Char('c'), Break(1), ReadStart(), Char('d'), Break(2)}));
  });
}

TEST(ReadLoop, BreakLeftAtDummyStopsAtTheEnd) {
  constexpr std::string_view doc = "a\nb</x>c";
  ForEachCondition(doc, [&](FakeHost& host) {
    // With no break routine of the host's, the loop passes over the line feed and the end tag and
    // delivers their text as one run. It must still finish at the end of the data, which it
    // reports with a result of its own.
    host.LeaveAtDummy(EmitBreakId);
    ASSERT_EQ(host.Open(), 0);
    host.Section();
    host.TakeCalls();
    EXPECT_EQ(host.Read(), ReadStoppedAtEnd);
    EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Text("abc")}));
    EXPECT_EQ(host.Proc()->SavedPos, doc.size());
  });
}

constexpr std::string_view Iso2022JpDeclaration = "<?xml version='1.0' encoding='iso-2022-jp'?>";

// The early exit at the end of an ISO-2022-JP document returns the break routine's answer at
// once, zero included, and stores the position like every other stop: otherwise the next read
// call would emit again the text this one delivered.
TEST(ReadLoop, Iso2022JpEndOfDataReturnsTheAnswerAtOnce) {
  const std::string doc = std::string(Iso2022JpDeclaration) + "ab";
  FakeHost host(doc);
  // In other encodings an answer of 0 at the end makes the loop try again and break again. Here a
  // single Break(2) is expected and the read returns 0, so a host cannot tell from the result
  // alone that it should stop.
  host.AnswerBreaks(2, 0);
  ASSERT_EQ(host.Open(), 0);
  host.Section();
  host.TakeCalls();
  EXPECT_EQ(host.Read(), 0);
  EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Text("ab"), Break(2)}));
  EXPECT_EQ(host.Proc()->SavedPos, doc.size());
  // The second read starts at the end of the document, so it repeats the break but none of the
  // text.
  EXPECT_EQ(host.Read(), 0);
  EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Break(2)}));
}

TEST(ReadLoop, Iso2022JpStopsAtABreakAsAnyOther) {
  const std::string doc = std::string(Iso2022JpDeclaration) + "a\nb";
  FakeHost host(doc);
  host.AnswerBreak(1, 9);
  EXPECT_EQ(host.Open(), 0);
  host.Section();
  EXPECT_EQ(host.Read(), 9);
  // The position counts the two bytes after the declaration, \"a\" and the line feed, so the early
  // exit for the end of the data does not affect a stop at an ordinary break.
  EXPECT_EQ(host.Proc()->SavedPos, Iso2022JpDeclaration.size() + 2);
}

TEST(ReadLoop, EveryPrefixReadsToItsEnd) {
  // The prefixes end inside the declaration, between the carriage return and the line feed, in a
  // quoted value, in a reference, in an end tag and within the three-byte character. The sv suffix
  // is needed because a plain literal would be cut at the NUL.
  ReadEveryPrefix("<?xml version='1.0'?>\r\n<a b='/'>x\t&amp;\r\0y\r</a>\xE2\x82\xAC"sv);
}

}  // namespace
