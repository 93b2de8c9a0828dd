// SPDX-License-Identifier: MIT
// Contexts on several threads at once: one document per thread, in every encoding the module
// reads, with XMP hand-offs on, each read as a host does that stops at every break. Each thread
// must see exactly what the same reading sees alone. Under ThreadSanitizer (preset tsan) this
// also shows that contexts share nothing that is written. The host here takes no lock of its
// own on the read path, so that no lock of the test orders what the module does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

using namespace std::literals;

namespace {

using harness::Call;

struct Recorder {
  std::vector<Call> Calls;
  uint32_t NextObjectId = 1;
  bool Ended = false;  // the saved position reached the end of the document
};

Recorder* Of(void* user1) { return static_cast<Recorder*>(user1); }

int32_t OnChar(uint16_t c, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitCharId, c});
  return 0;
}
int32_t OnSpecial(uint16_t code, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitSpecialId, code});
  return 0;
}
int32_t OnBreak(uint16_t kind, uint16_t, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitBreakId, kind});
  return 1;  // stop at every break
}
int32_t OnCharSet(uint32_t id, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitCharSetId, id});
  return 0;
}
int32_t OnObjectBegin(uint32_t* id, void* u1, void*) {
  *id = Of(u1)->NextObjectId++;
  Of(u1)->Calls.push_back({EmitObjectBeginId, *id});
  return 0;
}
int32_t OnObjectRange(uint32_t kind, uint32_t start, uint32_t length, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitObjectRangeId, kind, start, length});
  return 0;
}
int32_t OnObjectRef(uint32_t id, uint32_t, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitObjectRefId, id});
  return 0;
}
int32_t OnPropsBegin(uint32_t, uint32_t, uint32_t, void* u1, void*) {
  Of(u1)->Calls.push_back({EmitPropsBeginId});
  return 0;
}

template <typename Fn>
void* Address(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

// The calls of a whole reading of doc on one fresh context.
Recorder Extract(const std::string& doc, uint32_t flags) {
  Recorder rec;
  XmlProc* proc = VwAllocProc();
  if (proc == nullptr)
    return rec;
  void* slot = nullptr;
  VwLocalUp(nullptr, &slot, proc);
  VwSetSoRtn(EmitCharId, Address<EmitCharFn>(OnChar), proc);
  VwSetSoRtn(EmitSpecialId, Address<EmitSpecialFn>(OnSpecial), proc);
  VwSetSoRtn(EmitBreakId, Address<EmitBreakFn>(OnBreak), proc);
  VwSetSoRtn(EmitCharSetId, Address<EmitCharSetFn>(OnCharSet), proc);
  VwSetSoRtn(EmitObjectBeginId, Address<EmitObjectBeginFn>(OnObjectBegin), proc);
  VwSetSoRtn(EmitObjectRangeId, Address<EmitObjectRangeFn>(OnObjectRange), proc);
  VwSetSoRtn(EmitObjectRefId, Address<EmitObjectRefFn>(OnObjectRef), proc);
  VwSetSoRtn(EmitPropsBeginId, Address<EmitPropsBeginFn>(OnPropsBegin), proc);
  VwSetUser(&rec, nullptr, proc);
  HostIo* io = xmlhost::NewMemIo(doc.data(), doc.size());
  OpenInfo info{flags, 0};
  if (VwStreamOpen(io, 1150, nullptr, &info, proc) == 0) {
    VwStreamSection(nullptr, proc);
    for (size_t reads = 0; reads <= doc.size(); ++reads) {
      VwStreamRead(nullptr, proc);
      if (proc->SavedPos >= doc.size()) {
        rec.Ended = true;
        break;
      }
    }
  }
  VwStreamClose(nullptr, proc);
  VwFreeProc(proc);
  io->Close(io);
  return rec;
}

// ---- The documents ---------------------------------------------------------------------------

constexpr std::string_view Packet =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:m>\n<d>m</d></x:m>"
    "<?xpacket end='w'?>";

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

std::string Utf16(std::u16string_view s, bool highFirst) {
  std::string out = highFirst ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : s) {
    char hi = char(u >> 8), lo = char(u & 0xFF);
    out += highFirst ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

struct ThreadDoc {
  std::string Name;
  std::string Bytes;
  uint32_t Flags;
};

// Every character-set row of XmlInit by its declaration, then UTF-8 and UTF-16 by their marks,
// each a few buffers long. High bytes come in pairs, so that double-byte sets read them as such;
// the escapes switch ISO-2022-JP and are plain characters elsewhere.
std::vector<ThreadDoc> Documents() {
  const std::string body =
      "\n<a x='1'>text &amp; &#x20AC;\t\xB0\xA1\xC4\xE3\r\n\x1b$B0!0\"\x1b(B<b/>" +
      std::string(Packet) + "<![CDATA[c\nd]]><!-- c -->z</a>\n";
  std::vector<ThreadDoc> docs;
  for (int row = 5; row < 23; ++row) {
    std::string decl = "<?xml version='1.0' encoding='"s + XmlInit[row].Name + "'?>";
    docs.push_back(
        {XmlInit[row].Name, decl + Repeat(body, 40), row % 2 ? OpenXmpToObject : OpenXmpToProps});
  }
  const std::string utf8 =
      "<a>text \xC3\xA9\xE2\x82\xAC\r\n" + std::string(Packet) + "<![CDATA[c\nd]]>z</a>\n";
  docs.push_back({"UTF-8", Repeat(utf8, 40), OpenXmpToObject});
  docs.push_back({"UTF-8 with mark", "\xEF\xBB\xBF" + Repeat(utf8, 40), OpenXmpToProps});
  const std::u16string utf16 =
      u"<a>text \u00E9\u20AC\r\n<?xpacket begin='' "
      u"id='W5M0MpCehiHzreSzNTczkc9d'?>m<?xpacket end='w'?></a>\n";
  std::u16string many;
  for (int i = 0; i < 40; ++i)
    many += utf16;
  docs.push_back({"UTF-16LE", Utf16(many, false), OpenXmpToObject});
  docs.push_back({"UTF-16BE", Utf16(many, true), OpenXmpToProps});
  return docs;
}

TEST(Threads, ContextsOnThreadsEmitWhatEachEmitsAlone) {
  constexpr int Rounds = 3;
  const std::vector<ThreadDoc> docs = Documents();
  std::vector<std::vector<Call>> alone;
  for (const ThreadDoc& d : docs) {
    Recorder rec = Extract(d.Bytes, d.Flags);
    ASSERT_TRUE(rec.Ended) << d.Name;
    alone.push_back(std::move(rec.Calls));
  }
  xmlhost::TakeImportedPackets();

  std::vector<int> differing(docs.size(), 0);
  std::latch start(ptrdiff_t(docs.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < docs.size(); ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < Rounds; ++round)
        differing[i] += Extract(docs[i].Bytes, docs[i].Flags).Calls != alone[i];
    });
  for (std::thread& t : threads)
    t.join();
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(differing[i], 0) << docs[i].Name << ": a reading on a thread differed";
  xmlhost::TakeImportedPackets();
}

}  // namespace
