// SPDX-License-Identifier: MIT
// The paths on which the loops skip runs of bytes (one byte at a time, SSE2, AVX2 where the
// processor runs it) give the host the same calls: over generated documents in every kind of
// decoder, read whole and stopping at every break, under reads of 1, 2 and 3 bytes, whole
// reads and a 1 KiB buffer, so that runs, tags and characters fall across every refill.
// The documents are built of markup that each path reads differently: long and short tags,
// values quoted both ways holding the other quote, ">", "/", "<", brackets and "?", comments,
// some holding XMP packets, CDATA, instructions, a document type with a subset, XMP packets,
// references, and characters of more than one byte whose bytes look like markup (a Shift_JIS
// trail "[", a JIS pair '$"', a UTF-16 unit whose bytes are '"' and "<"), some of them cut
// short. The scalar path reads CDATA content a character at a time through the reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "input/vectors.h"
#include "xmlfilter/xmlfilter.h"

using namespace std::literals;
using namespace harness;

namespace {

enum class Width { Bytes, Utf16LE, Utf16BE };

struct Encoding {
  const char* Label;  // the declaration's; none for UTF-16, which a byte-order mark announces
  Width Units;
  std::vector<std::string_view> Foreign;  // characters beyond ASCII, and bytes that are none
};

const Encoding Encodings[] = {
    {"utf-8",
     Width::Bytes,
     {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xBA\x94", "\xC3", "\xE2\x3C",
      "\xED\xA0\x80", "\xEF\xBF\xBF", "\xFF", "\x80", "\xF0\x9F\x98"}},
    {"iso-8859-1", Width::Bytes, {"\xE9", "\xFF", "\xA0", "\x80", "\xFF\xFF"}},
    {"windows-1251", Width::Bytes, {"\xC0", "\xFF", "\x98", "\xE9\xE9"}},
    {"shift_jis",
     Width::Bytes,
     {"\x82\xA0", "\x81\x5B", "\x83\x5D", "\x95\x5C", "\xB1", "\x82\x22", "\xFD", "\x81\x3E",
      "\xE0\x40"}},
    {"euc-jp", Width::Bytes, {"\xA4\xA2", "\x8F\xA2\xAF", "\x8E\xB1", "\x8F\x3E", "\xA4\x27"}},
    {"big5", Width::Bytes, {"\xA4\x40", "\xA5\x5B", "\xA1\x5D", "\xA4\x22", "\xFF\xFF", "\xA4"}},
    {"gb18030",
     Width::Bytes,
     {"\x81\x30\x81\x30", "\x95\x32\x82\x36", "\xB0\xA1", "\x81\x3E", "\x80", "\x81\x30\x3C",
      "\xFF"}},
    {"iso-2022-jp",
     Width::Bytes,
     {"\x1B$B\x24\x22\x1B(B", "\x1B$B\x3E\x3C\x30\x21\x1B(B", "\x1B(J", "\x1B$@\x22\x27",
      "\x1B(B", "\x1B(I"}},
    {nullptr,
     Width::Utf16LE,
     {"\xE9\x00", "\x22\x3C", "\x3E\x22", "\x3D\xD8\x00\xDE", "\xFF\xFF", "\x00\x3C", "\x3C"}},
    {nullptr,
     Width::Utf16BE,
     {"\x00\xE9", "\x3C\x22", "\x22\x3E", "\xD8\x3D\xDE\x00", "\xFF\xFF", "\x3C\x00", "\x3C"}},
};

// The pieces of markup and text, ASCII; "~" stands for a character of Foreign.
const std::string_view Pieces[] = {
    "Fish and chips",
    " ",
    "\n",
    "\r\n",
    "\r",
    "\t",
    "\n\t\t",
    "~",
    "~~~",
    "a > b / c ] d ' e \" f - g ?",
    "&amp;",
    "&lt;",
    "&#65;",
    "&#x4e94;",
    "&#1082;",
    "&hellip;",
    "&foo;",
    "&#xFFFF;",
    "&",
    "&#x1F600;",
    "&amp",
    "<a>",
    "</a>",
    "</a >",
    "<a/>",
    "<record id=\"r0000001\" type=\"return\" status=\"shipped\" created=\"2023-08-26T08:37:58Z\">",
    "<item sku=\"SKU-6193\" qty=\"3\" price=\"183.53\">",
    "<e a='x' b=\"it's\" c='say \"hi\"'>",
    "<e a=\"x>y\" b=\"a/b\" c=\"[1]\" d=\"<\" e=\"?\">",
    "<e a=\"~~\" b='~'/>",
    "<e\n  a=\"1\"\n  b=\"2\"\n/>",
    "<long a=\"0123456789012345678901234567890123456789\" b=\"01234567890123456789\">",
    "<comment xml:lang=\"zh_TW\">~~ 2600 ROM</comment>",
    "<!-- record 1 imported from batch 445 -->",
    "<!-- - -> -- ' \" ~ ? -->",
    "<![CDATA[]] and > appear here]]>",
    "<![CDATA[a]b]]c]]]>",
    "<![CDATA[~\r\n\t~]]>",
    "<![CDATA[\r]]>",
    "<![CDATA[]]]]>",
    "<![CDATA[x]\r]]\r\n]]]>",
    "<![CDATA[",
    "<!---->",
    "<!-->-->",
    "<!-- a -- b --->",
    "<!-- ~ a comment longer than two windows of bytes, 0123456789 0123456789 ~ -->",
    "<!-- <?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?> -->",
    "<!--<?xpacket end=\"w\"?>-->",
    "<!--",
    "-->",
    "<?pi a > \"b\" ?>",
    "<?xml-stylesheet href=\"a.xsl\" type=\"text/xsl\"?>",
    "<!DOCTYPE r [ <!ENTITY e \"v>\"> <!-- c ' --> ' <?p x?> ]>",
    "<!DOCTYPE r SYSTEM \"r.dtd\">",
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF/></x:xmpmeta><?xpacket end=\"w\"?>",
    "<",
    ">",
    "]]>",
    "<!",
    "<![CDATX[x]]>",
    "<! x>",
    "\"",
    "'",
    "<e a=\"",
    "\">",
    "\0"sv,
};

// ASCII as the encoding's units.
std::string Units(std::string_view ascii, Width width) {
  if (width == Width::Bytes)
    return std::string(ascii);
  std::string out;
  for (char c : ascii) {
    if (width == Width::Utf16LE)
      out += {c, '\0'};
    else
      out += {'\0', c};
  }
  return out;
}

std::string Generate(std::mt19937& rng, const Encoding& e, size_t pieces) {
  std::string doc;
  if (e.Units == Width::Utf16LE)
    doc = "\xFF\xFE";
  else if (e.Units == Width::Utf16BE)
    doc = "\xFE\xFF";
  else
    doc = "<?xml version=\"1.0\" encoding=\""s + e.Label + "\"?>\n";
  doc += Units("<root>", e.Units);
  for (size_t i = 0; i < pieces; ++i) {
    if (rng() % 100 == 0) {  // a byte of any value
      doc += char(rng());
      continue;
    }
    for (char c : Pieces[rng() % std::size(Pieces)]) {
      if (c == '~')
        doc += e.Foreign[rng() % e.Foreign.size()];
      else
        doc += Units(std::string_view(&c, 1), e.Units);
    }
  }
  return doc;
}

// Everything the host sees of the document on one path, read in read calls that end at the
// end of data, or at every break too.
CallList ReadOnPath(std::string_view doc, const Condition& c, uint8_t path, bool stopEvery) {
  FakeHost host(doc);
  if (c.ReadChunk)
    host.Io().ReadChunk(c.ReadChunk);
  if (c.BufferKb)
    host.BufferKb(c.BufferKb);
  host.OnPath(path);
  if (stopEvery)
    host.StopAtEveryBreak();
  else
    host.StopAtEndOfData();
  if (host.Open(OpenXmpToObject) != 0)
    return {};
  host.Section();
  return WithoutReadStarts(host.ReadAll());
}

TEST(VectorPaths, EveryPathGivesTheHostTheSameCalls) {
  std::vector<uint8_t> paths = RunnablePaths();
  if (paths.size() < 2)
    GTEST_SKIP() << "this processor runs only the scalar loops";
  std::mt19937 rng(23);
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Label != nullptr         ? e.Label
                 : e.Units == Width::Utf16LE ? "utf-16le"
                                             : "utf-16be");
    for (int i = 0; i < 12; ++i) {
      std::string doc = Generate(rng, e, i < 4 ? 20 : 150);
      SCOPED_TRACE("document " + std::to_string(i) + ": " + std::to_string(doc.size()) +
                   " bytes");
      for (const Condition& c : Conditions) {
        SCOPED_TRACE(c.Name);
        for (bool stopEvery : {false, true}) {
          SCOPED_TRACE(stopEvery ? "stopping at every break" : "stopping at the end");
          CallList scalar = ReadOnPath(doc, c, ScalarPath, stopEvery);
          ASSERT_FALSE(scalar.empty());
          for (uint8_t path : paths) {
            if (path == ScalarPath)
              continue;
            SCOPED_TRACE(path == Sse2Path ? "SSE2" : "AVX2");
            ASSERT_EQ(ReadOnPath(doc, c, path, stopEvery), scalar);
          }
        }
      }
    }
  }
}

// Each path over a tag, a comment and CDATA content of every length from one byte to past two
// blocks, ending at every place relative to the end of the held bytes: a buffer of 1 KiB that
// the markup straddles.
TEST(VectorPaths, MarkupOfEveryLengthAcrossTheEndOfTheBuffer) {
  struct Construct {
    const char* Name;
    std::string (*Make)(size_t length);
  };
  const Construct Constructs[] = {
      {"a tag",
       [](size_t n) {
         return "<" + std::string(n, 'a') + " b=\"" + std::string(n % 7, '/') + "\">y</c>z";
       }},
      {"a comment",
       [](size_t n) { return "<!--" + std::string(n, 'a') + std::string(n % 3, '-') + "-->z"; }},
      {"CDATA content",
       [](size_t n) {
         return "<![CDATA[" + std::string(n, 'a') + std::string(n % 3, ']') + "\r]]>z";
       }},
  };
  std::vector<uint8_t> paths = RunnablePaths();
  for (const Construct& construct : Constructs) {
    for (size_t length = 1; length <= 80; ++length) {
      for (size_t before : {1000u, 1010u, 1020u, 1023u}) {
        std::string doc = std::string(before, 'x') + construct.Make(length);
        SCOPED_TRACE(std::string(construct.Name) + " of " + std::to_string(length) +
                     " bytes after " + std::to_string(before));
        Condition c{"1 KiB buffer", 0, 1};
        CallList scalar = ReadOnPath(doc, c, ScalarPath, false);
        for (uint8_t path : paths)
          ASSERT_EQ(ReadOnPath(doc, c, path, false), scalar);
      }
    }
  }
}

// Markup of each state running into the end of data k bytes into the second fill of a 1 KiB
// buffer. The first fill is text of the characters that state stops at, so the bytes the
// buffer still holds past the stop byte are all of them: a path that read past the end of
// the held bytes would stop there.
TEST(VectorPaths, MarkupRunningIntoTheEndOfDataStopsAtTheEndOfTheBytes) {
  struct Construct {
    const char* Name;
    std::string_view Stale;  // the first fill's text
    std::string_view Opening;
  };
  const Construct Constructs[] = {
      {"a tag", ">\"/", "<aaaa"},
      {"a value in quotation marks", ">\"'/?", "<a b=\"cccc"},
      {"a value in apostrophes", "'/?", "<a b='cccc"},
      {"a comment", "-?", "<!-- cccc"},
      {"an instruction", ">?/", "<?pi cccc"},
      {"a document type's subset", ">]\"'", "<!DOCTYPE r [ <!ENTITY e 'v'> cccc"},
  };
  const std::vector<uint8_t> paths = RunnablePaths();
  for (Width width : {Width::Bytes, Width::Utf16LE}) {
    for (const char* label : {"utf-8", "iso-8859-1"}) {
      if (width != Width::Bytes && label[0] == 'i')
        continue;
      for (const Construct& c : Constructs) {
        SCOPED_TRACE(std::string(width == Width::Bytes ? label : "utf-16le") + ", " + c.Name);
        std::string head = width == Width::Bytes
                               ? "<?xml version=\"1.0\" encoding=\""s + label + "\"?>"
                               : "\xFF\xFE"s;
        std::string stale;
        while (head.size() + stale.size() < 1024)
          stale += Units(c.Stale.substr(stale.size() / Units("x", width).size() % c.Stale.size(),
                                        1),
                         width);
        head += stale.substr(0, 1024 - head.size());
        for (size_t k = 0; k <= 70; ++k) {
          SCOPED_TRACE(std::to_string(k) + " bytes into the second fill");
          std::string opening = Units(c.Opening, width) + Units(std::string(80, 'c'), width);
          std::string doc = head + opening.substr(0, k);
          Condition whole{"1 KiB buffer", 0, 1};
          CallList scalar = ReadOnPath(doc, whole, ScalarPath, false);
          for (uint8_t path : paths)
            ASSERT_EQ(ReadOnPath(doc, whole, path, false), scalar);
        }
      }
    }
  }
}

}  // namespace
