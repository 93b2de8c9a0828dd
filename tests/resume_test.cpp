// SPDX-License-Identifier: MIT
// Resumable output: however a host splits the reading of a document into read calls, and
// whether it carries on in the same context or in a fresh one given the 8-byte save block, the
// host sees the same calls as in one uninterrupted read (apart from the read-start calls and
// what it answers to breaks). Checked over the corpus and over generated documents, with the
// default buffer and a 1 KiB one.
//
// Two things are not in the save block, and a fresh context does not have them: the
// ISO-2022-JP decoder in force (a stop while JIS pairs are read resumes reading single bytes)
// and an XMP packet whose header was seen and whose trailer was not (a stop inside the packet
// loses its hand-off). Both are shown below as they are. The corpus documents whose packets
// span a break are named below; the generated ones never stop inside a packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"

using namespace std::literals;
using namespace harness;

namespace {

constexpr uint32_t XmpAsObjects = OpenXmpToObject;
constexpr int MaxReads = 200000;

struct Reading {
  uint32_t BufferKb = 0;  // 0: the default buffer
  uint32_t Flags = XmpAsObjects;
};

// Read-start calls differ with the number of read calls; nothing else may.
void Append(CallList& out, const CallList& calls) {
  for (const Call& c : calls)
    if (c != ReadStart())
      out.push_back(c);
}

void Prepare(FakeHost& host, const Reading& how) {
  if (how.BufferKb != 0)
    host.BufferKb(how.BufferKb);
}

// Read calls on one context until the document has ended; their calls, in order.
CallList ReadCallsToTheEnd(FakeHost& host, size_t size) {
  CallList out;
  for (int reads = 0; reads < MaxReads; ++reads) {
    uint32_t begin = host.Proc()->SavedPos;
    host.Read();
    CallList calls = host.TakeCalls();
    Append(out, calls);
    if (EndedDocument(calls, begin, host.Proc()->SavedPos, size))
      break;
  }
  return out;
}

// One context, breaks of kind 1 answered 0: the reference.
CallList ReadThrough(std::string_view doc, const Reading& how) {
  FakeHost host(doc);
  Prepare(host, how);
  EXPECT_EQ(host.Open(how.Flags), 0);
  return ReadCallsToTheEnd(host, doc.size());
}

// One context, stopping at every k-th break.
CallList ReadStoppingEvery(std::string_view doc, const Reading& how, int k, int breaks) {
  FakeHost host(doc);
  Prepare(host, how);
  for (int n = k; n <= breaks + k; n += k)
    host.AnswerBreak(n, FakeHost::StopAnswer);
  EXPECT_EQ(host.Open(how.Flags), 0);
  return ReadCallsToTheEnd(host, doc.size());
}

// A fresh context for every read call after the first: opened on the same document, given the
// save block of the last one, stopping at its k-th break.
CallList ReadOnFreshContexts(std::string_view doc, const Reading& how, int k) {
  return harness::ReadOnFreshContexts(doc, k, how.BufferKb, how.Flags);
}

int CountBreaks(const CallList& calls) {
  int n = 0;
  for (const Call& c : calls)
    n += c.Id == EmitBreakId;
  return n;
}

// Returns whether a fresh context lost a packet hand-off, which happens only where a stop
// falls inside an open packet; everything else must be equal.
bool CheckResumable(std::string_view doc, const Reading& how) {
  CallList whole = ReadThrough(doc, how);
  int breaks = CountBreaks(whole);
  for (int k : {1, 2, 5, 13}) {
    SCOPED_TRACE("same context, stop at every " + std::to_string(k) + "th break");
    EXPECT_EQ(ReadStoppingEvery(doc, how, k, breaks), whole);
  }
  bool lost = false;
  for (int k : {1, 3}) {
    SCOPED_TRACE("fresh context, stop at every " + std::to_string(k) + "th break");
    CallList fresh = ReadOnFreshContexts(doc, how, k);
    if (fresh == whole)
      continue;
    lost = true;
    EXPECT_EQ(WithoutHandOffs(fresh), WithoutHandOffs(whole));
    EXPECT_LT(std::count(fresh.begin(), fresh.end(), ObjectEnd()),
              std::count(whole.begin(), whole.end(), ObjectEnd()));
  }
  return lost;
}

TEST(Resume, CorpusDocuments) {
  SKIP_WITHOUT_CORPUS();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(XMLFILTER_CORPUS_DIR))
    if (entry.is_regular_file() && entry.path().filename() != "MANIFEST.tsv" &&
        entry.path().extension() != ".md" && entry.path().extension() != ".py" &&
        entry.path().extension() != ".sh")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 70u);
  std::set<std::string> lostPackets;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string doc = ReadFile(path);
    for (uint32_t kb : {0u, 1u}) {
      SCOPED_TRACE(kb == 0 ? "default buffer" : "1 KiB buffer");
      if (CheckResumable(doc, {kb}))
        lostPackets.insert(path.filename().string());
    }
  }
  // These packets hold line ends or end tags, so a host that stops at every break and carries
  // on in a fresh context stops inside them; the packet's header is not in the save block.
  EXPECT_EQ(lostPackets,
            (std::set<std::string>{"simpleidml-metadata.xml", "xmptk-BlueSquare.xmp",
                                   "xmptk-BlueSquare450.xmp", "xmptk-sig05-002a.xmp"}));
}

// Documents built from pieces that keep state across a stop or straddle one: line ends of
// every kind, end tags, NULs, CDATA with line ends, comments and quotes that run on, references
// taken back at the end, multi-byte characters (a supplementary one among them) and an XMP
// packet.
std::string Generate(std::mt19937& rng, size_t pieces) {
  static const std::string_view parts[] = {
      "text ",
      "\n",
      "\r\n",
      "\r",
      "</e>",
      "<e a='x'>",
      "<e/>",
      "\t",
      "&amp;",
      "&#x41;",
      "&a",
      "&",
      ";",
      "<![CDATA[c\nd]]>",
      "<![CDATA[]]]>",
      "<!-- c\n-->",
      "<!-- '",
      "-->",
      "'",
      "\"",
      ">",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\0"sv,
      "<?pi ?>",
      "]",
      "[",
      // No break between header and trailer: a fresh context could not hand the packet off.
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x a='1'/>y<?xpacket end='w'?>",
  };
  std::string out;
  for (size_t i = 0; i < pieces; ++i)
    out += parts[rng() % std::size(parts)];
  return out;
}

TEST(Resume, GeneratedDocuments) {
  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) {
    std::string doc = Generate(rng, i < 50 ? 40 : 600);
    if (i % 4 == 1)
      doc = "\xef\xbb\xbf" + doc;
    if (i % 4 == 2)
      doc = "<?xml version='1.0' encoding='iso-8859-1'?>" + doc;
    SCOPED_TRACE("document " + std::to_string(i));
    EXPECT_FALSE(CheckResumable(doc, {}));
    if (doc.size() > 1024) {
      EXPECT_FALSE(CheckResumable(doc, {1}));
    }
  }
}

// ---- What the save block does not carry ---------------------------------------------------

const std::string JisDecl = "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?>";

// The shift state stays in the context. A break can fall while pairs are read only through a
// pair with a zero first byte (here 00 0A, a line feed); a fresh context resumes in single
// bytes there. Real ISO-2022-JP text shifts back before its line ends, and the corpus shows
// no difference.
TEST(Resume, Iso2022JpShiftStateStaysInTheContext) {
  const std::string doc = JisDecl + "\x1b$B0!\0\n0!"s;
  const CallList whole = {Char(0x3021), Break(1), Char(0x3021), Break(2)};
  EXPECT_EQ(ReadThrough(doc, {}), whole);
  EXPECT_EQ(ReadStoppingEvery(doc, {}, 1, 4), whole);
  EXPECT_EQ(ReadOnFreshContexts(doc, {}, 1),
            (CallList{Char(0x3021), Break(1), Char('0'), Char('!'), Break(2)}));

  // Shifted back before the line end, as ISO-2022-JP text is written: no difference.
  const std::string shifted = JisDecl + "\x1b$B0!\x1b(B\n\x1b$B0!";
  EXPECT_EQ(ReadOnFreshContexts(shifted, {}, 1), ReadThrough(shifted, {}));
}

// An open packet stays in the context: a stop between its header and its trailer, on a fresh
// context, loses the hand-off, and the text is the same.
TEST(Resume, OpenXmpPacketStaysInTheContext) {
  const std::string doc =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x>a\nb</x><?xpacket end='w'?>c";
  CallList whole = ReadThrough(doc, {});
  ASSERT_EQ(std::count(whole.begin(), whole.end(), ObjectEnd()), 1);
  EXPECT_EQ(ReadStoppingEvery(doc, {}, 1, CountBreaks(whole)), whole);
  CallList fresh = ReadOnFreshContexts(doc, {}, 1);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), ObjectEnd()), 0);
  EXPECT_EQ(CharsOf(fresh), CharsOf(whole));
}

}  // namespace
