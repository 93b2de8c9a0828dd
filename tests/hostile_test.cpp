// SPDX-License-Identifier: MIT
// Hosts that fail, and inputs past what a saved position can hold. The fault sweep fails the
// n-th host call of each kind, for every n, over a few documents, and runs a whole host session
// each time: every entry point returns, nothing is kept, and nothing outside the document is
// emitted or asked for. A document of more than 4 GiB ends, for the module, at the last offset
// a save block can hold, and the host can see that it stopped short.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

using namespace harness;
using namespace std::literals;

namespace {

// ---- The fault sweep ---------------------------------------------------------------------------

// The documents hold no '#' and no byte that could make a decoder produce 0x23 from bytes of
// the document (C0, C1, E0, F0); the failing Read writes '#' bytes. So a character 0x0023 or
// 0x2323 can only come from bytes that the host did not deliver.
constexpr uint16_t PoisonChars[] = {0x0023, 0x2323};

constexpr std::string_view XmpPacketText =
    "<?xml version='1.0'?>\n<a x='1'>text &amp; more\t\xC3\xA9\r\n"
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:m>\n<d>T\xE2\x82\xAC</d></x:m>"
    "<?xpacket end='w'?>\n<![CDATA[c\nd]]><!-- c\n -->z</a>\n";

std::string Utf16LE(std::u16string_view s) {
  std::string out = "\xFF\xFE";
  for (char16_t u : s) {
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  }
  return out;
}

struct SweepDoc {
  const char* Name;
  std::string Bytes;
  uint32_t Flags;
};

const SweepDoc XmpObjectDoc{"XMP packet, as an object", std::string(XmpPacketText),
                            OpenXmpToObject};
const SweepDoc XmpPropsDoc{"XMP packet, as properties", std::string(XmpPacketText), OpenXmpToProps};

const SweepDoc Utf16Doc{
    "UTF-16LE",
    Utf16LE(u"<a>x\u00E9\u20AC\r\ny &amp; z<b c='\u00E9'/>\n"
            u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>m\n<?xpacket end='w'?></a>"),
    OpenXmpToObject};

const SweepDoc Iso2022JpDoc{
    "ISO-2022-JP",
    "<?xml version='1.0' encoding='iso-2022-jp'?>\n<a>x\x1b$B0!0\"\x1b(B\ny&amp;"
    "\x1b$B%\"\x1b(Bz\r\n<![CDATA[\x1b$B0!\x1b(B]]></a>\n"s,
    OpenXmpToObject};

struct Variant {
  const char* Name;
  bool Wide;  // the 64-bit pair is offered
};
// The Tell of each pair is off, so every refill also seeks through that pair.
const Variant Variants[] = {{"64-bit pair", true}, {"32-bit pair", false}};

constexpr IoOp SweptOps[] = {IoOp::Read, IoOp::Seek,  IoOp::Tell,   IoOp::GetInfo,
                             IoOp::Open, IoOp::Close, IoOp::Seek64, IoOp::Tell64};

void CheckNothingFromOutside(const CallList& calls) {
  for (const Call& c : calls)
    for (uint16_t poison : PoisonChars)
      if (c == Char(poison))
        ADD_FAILURE() << "emitted " << c << ", made of bytes the host did not deliver";
}

// A failure to arm on a fresh host before its open; the process heap's is armed around the open
// alone, since the harness allocates too.
struct Fault {
  std::function<void(FakeHost&)> Arm = [](FakeHost&) {};
  int HeapAllocsBefore = -1;  // the allocation that fails, counted from 0; -1 none
};

// The session of a host reading the whole document, stopping at every break: open, section,
// reads until the saved position reaches the end, tell, seek, close, free. fired looks at the
// host at the end of the session and tells whether the armed failure came.
bool RunSession(const SweepDoc& doc, const Variant& v, const Fault& fault,
                const std::function<bool(FakeHost&, int32_t openResult)>& fired) {
  FakeHost host(doc.Bytes);
  host.StopAtEveryBreak();
  host.Io().ReadChunk(3).TellSkew(3).Info64Answer(v.Wide ? 0 : 1);
  fault.Arm(host);
  heap::FailAfter(fault.HeapAllocsBefore);
  int32_t result = host.Open(doc.Flags);
  heap::FailAfter(-1);
  if (result == 0) {
    host.Section();
    CheckNothingFromOutside(host.ReadAll());
    EXPECT_LE(host.Proc()->SavedPos, doc.Bytes.size());
    EXPECT_EQ(host.Tell(), 0);
    EXPECT_LE(host.Proc()->SavedPos, doc.Bytes.size());
    host.Seek();
  } else {
    EXPECT_TRUE(result == OpenNoMemory || result == OpenDeclarationUnclosed) << result;
    EXPECT_EQ(host.Read(), ReadNoStream);
    EXPECT_TRUE(host.Calls().empty());
  }
  host.Close();
  for (const auto& range : host.Io().Opened())
    EXPECT_TRUE(range->Closed());
  for (const IoCall& c : host.Io().Log()) {
    if (c.Op == IoOp::Seek || c.Op == IoOp::Seek64) {
      EXPECT_LE(c.A, doc.Bytes.size()) << "a seek outside the document";
    }
  }
  xmlhost::TakeImportedPackets();
  return fired(host, result);
}

// Runs the sessions with the failure that arm(n) makes, for n = 1, 2, ... until it does not
// come (or arm has none to make); each must leave the process heap and the host's memory as it
// found them.
void Sweep(const SweepDoc& doc, const Variant& v, const std::string& what,
           const std::function<std::optional<Fault>(int n)>& arm,
           const std::function<bool(FakeHost&, int32_t openResult)>& fired) {
  {
    SCOPED_TRACE("no failure");  // as deep as below, so the trace's own memory is taken now
    RunSession(doc, v, Fault{}, [](FakeHost&, int32_t) { return true; });
  }
  int64_t heapBefore = heap::LiveBytes();
  int nativeBefore = xmlhost::LiveNativeBlocks(), misusesBefore = xmlhost::NativeMisuses();
  for (int n = 1; n <= 10000; ++n) {
    std::optional<Fault> fault = arm(n);
    if (!fault)
      return;
    char failing[96];  // not on the heap, which is measured while it lives
    std::snprintf(failing, sizeof failing, "call %d of %s fails", n, what.c_str());
    bool came;
    {
      SCOPED_TRACE(failing);
      came = RunSession(doc, v, *fault, fired);
    }
    fault.reset();
    EXPECT_EQ(heap::LiveBytes(), heapBefore) << failing;
    EXPECT_EQ(xmlhost::LiveNativeBlocks(), nativeBefore) << failing;
    EXPECT_EQ(xmlhost::NativeMisuses(), misusesBefore) << failing;
    if (!came) {
      EXPECT_GT(n, 1) << what << " is never called";
      return;
    }
  }
  ADD_FAILURE() << "the failure of " << what << " still comes after 10000 calls";
}

void SweepHostFailures(const SweepDoc& doc) {
  for (const Variant& v : Variants) {
    SCOPED_TRACE(testing::Message() << doc.Name << ", " << v.Name);
    // A clean session first: which calls the module makes.
    std::vector<IoOp> used;
    RunSession(doc, v, {}, [&](FakeHost& host, int32_t) {
      for (IoOp op : SweptOps)
        if (host.Io().Count(op) > 0 || (op == IoOp::Close && !host.Io().Opened().empty()))
          used.push_back(op);
      return true;
    });
    for (IoOp op : used)
      Sweep(
          doc, v, testing::PrintToString(op),
          [op](int n) {
            return std::optional(Fault{[op, n](FakeHost& h) { h.Io().FailNthCall(op, n); }});
          },
          [op](FakeHost& host, int32_t) { return !host.Io().FailurePending(op); });
    // The option call, once per open, and the reader's allocations. Host native memory is asked
    // for once per context, before any document: the context tests fail it.
    Sweep(
        doc, v, "UTGetGlobalOption",
        [](int n) {
          return n == 1 ? std::optional(Fault{[](FakeHost& h) { h.OptionFails(); }}) : std::nullopt;
        },
        [](FakeHost&, int32_t) { return true; });
    if (heap::CanFail())
      Sweep(
          doc, v, "the process heap",
          [](int n) {
            return std::optional(Fault{[](FakeHost&) {}, n - 1});
          },
          [](FakeHost&, int32_t result) { return result == OpenNoMemory; });
    EXPECT_EQ(LeaksFound(), 0);
  }
}

TEST(FaultSweep, XmpPacketAsAnObject) { SweepHostFailures(XmpObjectDoc); }
TEST(FaultSweep, XmpPacketAsProperties) { SweepHostFailures(XmpPropsDoc); }
TEST(FaultSweep, Utf16Document) { SweepHostFailures(Utf16Doc); }
TEST(FaultSweep, Iso2022JpDocument) { SweepHostFailures(Iso2022JpDoc); }

// ---- Past 4 GiB ---------------------------------------------------------------------------------

constexpr uint64_t FourGiB = 0x100000000ull;
constexpr uint32_t RestoredAt = ReadLimitOffset - 256;

// Letters with a line end every 64 bytes, before the 4 GiB mark and after it.
uint8_t LetterAt(uint64_t at) { return at % 64 == 63 ? '\n' : uint8_t('a' + at % 26); }
// The same, with a euro sign whose three bytes lie on both sides of the last savable offset.
uint8_t EuroAcrossTheEndAt(uint64_t at) {
  if (at >= ReadLimitOffset - 1 && at <= FourGiB)
    return "\xE2\x82\xAC"[at - (ReadLimitOffset - 1)];
  return LetterAt(at);
}

struct HugeCase {
  const char* Name;
  uint8_t (*ByteAt)(uint64_t);
  CallList Tail;  // what the read emits for the bytes from ReadLimitOffset - 1 on
};
const HugeCase HugeCases[] = {
    {"letters", LetterAt, {Char(LetterAt(ReadLimitOffset - 1)), Break(2), Break(2)}},
    {"a character across the end", EuroAcrossTheEndAt, {Char(0xFFFD), Break(2), Break(2)}},
};

// A host keeps a save block near the end of a document of more than 4 GiB and puts it back.
// The data ends at ReadLimitOffset: nothing at or after it is read or emitted, no offset wraps to
// the start, and the saved position, below the size the host knows, tells it that the module
// stopped short of the end.
TEST(HugeInput, ReadingStopsAtTheLastSavableOffset) {
  for (const HugeCase& c : HugeCases) {
    for (int32_t info64 : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << c.Name << (info64 == 0 ? ", 64-bit" : ", 32-bit") << " pair");
      ForEachCondition(""sv, [&](FakeHost& host) {
        host.StopAtEveryBreak();
        host.Io().VirtualSize(FourGiB + 4096, c.ByteAt).Info64Answer(info64);
        ASSERT_EQ(host.Open(), 0);
        host.Section();
        SaveBlock save = host.GetData();
        std::memcpy(save.data(), &RestoredAt, sizeof RestoredAt);
        host.SetData(save);
        host.Io().TakeLog();

        CallList expected;
        for (uint64_t at = RestoredAt; at < ReadLimitOffset - 1; ++at)
          expected.push_back(LetterAt(at) == '\n' ? Break(1) : Char(LetterAt(at)));
        expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
        EXPECT_EQ(WithoutReadStarts(host.ReadAll()), expected);  // the last read: at the end

        EXPECT_EQ(host.Tell(), 0);
        save = host.GetData();
        uint32_t saved;
        std::memcpy(&saved, save.data(), sizeof saved);
        EXPECT_EQ(saved, ReadLimitOffset);
        EXPECT_LT(saved, host.DocumentSize());
        EXPECT_LE(host.Io().Pos(), ReadLimitOffset) << "the host was asked for bytes past the end";
        for (const IoCall& call : host.Io().Log()) {
          if (call.Op == IoOp::Seek || call.Op == IoOp::Seek64) {
            EXPECT_GE(call.A, RestoredAt) << "an offset wrapped";
            EXPECT_LE(call.A, ReadLimitOffset);
          }
        }
      });
    }
  }
}

// ---- A routine that calls back into its context ----------------------------------------------

#ifndef NDEBUG
// Entry points that a host routine might call with the context it serves, from the EmitChar of
// a character that the read loop sends with the reader held.
struct CallBack {
  const char* Name;
  void (*Call)(XmlProc* proc);
};
const CallBack CallBacks[] = {
    {"VwStreamTell", [](XmlProc* proc) { VwStreamTell(nullptr, proc); }},
    {"VwStreamSeek", [](XmlProc* proc) { VwStreamSeek(nullptr, proc); }},
    {"VwStreamRead", [](XmlProc* proc) { VwStreamRead(nullptr, proc); }},
    {"VwStreamClose", [](XmlProc* proc) { VwStreamClose(nullptr, proc); }},
    {"VwGetData",
     [](XmlProc* proc) {
       SaveBlock save;
       VwGetData(save.data(), proc);
     }},
    {"VwSetUser", [](XmlProc* proc) { VwSetUser(proc->User1, proc->User2, proc); }},
};

void (*CallBackNow)(XmlProc*) = nullptr;
int32_t CallBackFromEmitChar(uint16_t, void* user1, void*) {
  CallBackNow(static_cast<FakeHost*>(user1)->Proc());
  return 0;
}
#endif

// A host routine must not call back into the context it serves; debug builds stop at the first
// entry point it calls, before the stale position does any harm.
TEST(CallingBack, DebugBuildsStopARoutineThatCallsIntoItsContext) {
#ifdef NDEBUG
  GTEST_SKIP() << "the module checks this in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const CallBack& c : CallBacks) {
    SCOPED_TRACE(c.Name);
    EXPECT_DEATH(
        {
          FakeHost host("ab\n"sv);
          CallBackNow = c.Call;
          VwSetSoRtn(EmitCharId, reinterpret_cast<void*>(&CallBackFromEmitChar), host.Proc());
          host.OpenAndRead();
        },
        "Held");
  }
#endif
}

}  // namespace
