// SPDX-License-Identifier: MIT
// ISO-2022-JP inside markup: escape sequences are acted on in values, comments, instructions,
// names, the internal subset and CDATA content as in text, so a JIS character is one
// character there and never a quote, a bracket, a "-", a "?" or a ">" of the scan. Every
// byte the scanner acts on is put into JIS characters, as first byte and as second; the
// output must not change wherever a refill falls or however a host splits its reading.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "module/xmlfilter.h"

using namespace std::literals;
using namespace harness;

namespace {

const std::string Decl = "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?>";
const std::string ToJis = "\x1b$B", ToAscii = "\x1b(B";

// The bytes the tag loop, the comment and CDATA checks and the instruction rule act on, and
// those of references.
constexpr std::string_view MarkupBytes = "\"'<>-?[]/!&;";

// Two JIS characters holding byte m, as second byte and as first: 30 m and m 30.
std::string PairsWith(char m) { return std::string{'\x30', m, m, '\x30'}; }
CallList CharsWith(char m) {
  return {Char(uint16_t(0x3000 | uint8_t(m))), Char(uint16_t(uint8_t(m) << 8 | 0x30))};
}

// A run of JIS characters: every markup byte in both places, between the escapes.
std::string JisRun(std::string_view bytes) {
  std::string run = ToJis;
  for (char m : bytes)
    run += PairsWith(m);
  return run + ToAscii;
}
CallList JisChars(std::string_view bytes) {
  CallList calls;
  for (char m : bytes)
    for (const Call& c : CharsWith(m))
      calls.push_back(c);
  return calls;
}

CallList ReadDocument(std::string_view doc, uint32_t bufferKb = 0) {
  FakeHost host(doc);
  if (bufferKb != 0)
    host.BufferKb(bufferKb);
  return WithoutReadStarts(host.OpenAndReadAll());
}

// Each place in markup, with {} where the JIS characters go, and what the document gives
// before its end-of-data break when they do not disturb the scan: "rest" after the markup.
struct Place {
  const char* Name;
  const char* Markup;
  bool Emits;  // the JIS characters are text here (CDATA content)
  CallList Before, After;
};
const CallList Rest = {Text("rest")};
const Place Places[] = {
    {"value in quotation marks", "<a t=\"{}\">rest", false, {}, Rest},
    {"value in apostrophes", "<a t='{}'>rest", false, {}, Rest},
    {"element name", "<a{}>rest", false, {}, Rest},
    {"end tag", "</a{}>rest", false, {Break(1)}, Rest},
    {"attribute name", "<a b{}='v'>rest", false, {}, Rest},
    {"comment", "<!-- {} -->rest", false, {}, Rest},
    {"comment ending at once", "<!--{}-->rest", false, {}, Rest},
    {"instruction", "<?pi {}?>rest", false, {}, Rest},
    {"instruction target", "<?{} x?>rest", false, {}, Rest},
    {"declaration", "<!DOCTYPE {}>rest", false, {}, Rest},
    {"entity value of the subset", "<!DOCTYPE r [<!ENTITY e \"{}\">]>rest", false, {}, Rest},
    {"attribute default of the subset", "<!DOCTYPE r [<!ATTLIST r a CDATA '{}'>]>rest", false, {},
     Rest},
    {"comment of the subset", "<!DOCTYPE r [<!-- {} -->]>rest", false, {}, Rest},
    {"instruction of the subset", "<!DOCTYPE r [<?pi {}?>]>rest", false, {}, Rest},
    {"CDATA content", "<![CDATA[{}]]>rest", true, {}, {Break(1), Text("rest")}},
    {"text", "{}<a/>rest", true, {}, {Special(14), Text("rest")}},
};

std::string Fill(std::string_view markup, const std::string& jis) {
  std::string out(markup);
  return out.replace(out.find("{}"), 2, jis);
}

CallList Expected(const Place& p, const CallList& jis) {
  CallList out = p.Before;
  if (p.Emits)
    out.insert(out.end(), jis.begin(), jis.end());
  out.insert(out.end(), p.After.begin(), p.After.end());
  out.push_back(Break(2));
  return out;
}

// One markup byte at a time, in every place: the table of the rule.
TEST(Iso2022JpMarkup, EachMarkupByteInsideAJisCharacterIsNoMarkup) {
  for (const Place& p : Places) {
    for (char m : MarkupBytes) {
      std::string doc = Decl + Fill(p.Markup, JisRun(std::string(1, m)));
      SCOPED_TRACE(std::string(p.Name) + ", byte " + m);
      EXPECT_EQ(ReadDocument(doc), Expected(p, JisChars(std::string(1, m))));
    }
  }
}

// A document with all of them in every place, as a whole.
std::string EveryPlace(const std::string& jis, CallList& expected) {
  std::string doc = Decl + "\n";
  expected = {Break(1)};
  for (const Place& p : Places) {
    doc += Fill(p.Markup, jis) + "\n";
    CallList one = Expected(p, JisChars(MarkupBytes));
    one.pop_back();  // the end-of-data break comes once, at the end
    expected.insert(expected.end(), one.begin(), one.end());
    expected.push_back(Break(1));
  }
  expected.push_back(Break(2));
  return doc;
}

TEST(Iso2022JpMarkup, EveryPlaceUnderEveryReadingCondition) {
  CallList expected;
  std::string doc = EveryPlace(JisRun(MarkupBytes), expected);
  ForEachCondition(doc, [&](FakeHost& host) {
    EXPECT_EQ(WithoutReadStarts(host.OpenAndReadAll()), expected);
  });
}

// The document moved by text in front of it across the refills of a 1 KiB buffer, one byte
// at a time, so that every byte of it, escape sequences and look-ahead included, falls at a
// refill once.
TEST(Iso2022JpMarkup, SameAcrossARefillAtEveryOffset) {
  CallList expected;
  std::string doc = EveryPlace(JisRun(MarkupBytes), expected);
  std::string body = doc.substr(Decl.size());
  ASSERT_LE(Decl.size() + body.size(), 2048u);  // each byte meets the first or second refill
  for (size_t pad = 0; pad <= 1024 - Decl.size(); ++pad) {
    SCOPED_TRACE("after " + std::to_string(pad) + " bytes of text");
    CallList padded = Text(std::string(pad, 'p'));
    padded.insert(padded.end(), expected.begin(), expected.end());
    ASSERT_EQ(ReadDocument(Decl + std::string(pad, 'p') + body, 1), padded);
  }
}

// A host that stops at every break and goes on in a fresh context given the save block sees
// what one read gives: at every break the document is back in single bytes, as in text.
TEST(Iso2022JpMarkup, SameWhenResumedAtEveryBreak) {
  CallList expected;
  std::string doc = EveryPlace(JisRun(MarkupBytes), expected);
  EXPECT_EQ(ReadOnFreshContexts(doc, 1), expected);
  EXPECT_EQ(ReadOnFreshContexts(doc, 1, 1), expected);
  EXPECT_EQ(ReadOnFreshContexts(doc, 3), expected);
  for (const Place& p : Places) {
    SCOPED_TRACE(p.Name);
    std::string one = Decl + Fill(p.Markup, JisRun(MarkupBytes)) + "\n" +
                      Fill(p.Markup, JisRun(MarkupBytes));
    EXPECT_EQ(ReadOnFreshContexts(one, 1), ReadDocument(one));
  }
}

// Look-ahead that meets an escape sequence: the characters read ahead come back with their
// escape sequences, and the decoder with them.
struct GiveBackCase {
  const char* Name;
  std::string Markup;
  CallList Expected;  // before the end-of-data break
};
const GiveBackCase GiveBackCases[] = {
    {"an escape inside \"<!--\"", "<!" + ToAscii + "-- a -->rest", Rest},
    {"an escape inside \"-->\"", "<!-- a -" + ToAscii + "->rest", Rest},
    {"an escape before a comment's \">\"", "<!-- a --" + ToAscii + ">rest", Rest},
    {"an escape inside \"]]>\"", "<![CDATA[x]" + ToAscii + "]>rest",
     {Char('x'), Break(1), Text("rest")}},
    {"JIS characters after \"]\"", "<![CDATA[]" + ToJis + "]]" + ToAscii + "]]>rest",
     {Char(']'), Char(0x5D5D), Break(1), Text("rest")}},
    {"JIS characters after a carriage return", "<![CDATA[\r" + ToJis + "0!" + ToAscii + "]]>rest",
     {Break(1), Char(0x3021), Break(1), Text("rest")}},
    // Given back: "a" in single bytes, then a JIS character; both are read again as they were.
    {"a JIS character after \"<!a\"", "<!a" + ToJis + "0!" + ToAscii + ">rest", Rest},
    {"a JIS character after \"<!\"", "<!" + ToJis + "0!" + ToAscii + ">rest", Rest},
    {"a JIS character after \"<![C\"", "<![C" + ToJis + "0!" + ToAscii + "]>rest", Rest},
    {"a JIS character after \"-\" in a comment", "<!-- -" + ToJis + "->" + ToAscii + " -->rest",
     Rest},
    {"a JIS character after \"<\" in a subset",
     "<!DOCTYPE r [<" + ToJis + "!-" + ToAscii + "!ELEMENT r ANY>]>rest", Rest},
    {"an escape after an instruction's \">\"", "<?pi x>" + ToAscii + "<a>rest", Rest},
    {"a JIS character after an instruction's \">\"",
     "<?pi x>" + ToJis + "<a" + ToAscii + "?>rest", Rest},
    {"an escape between \"?\" and \">\" of an instruction", "<?pi x?" + ToAscii + ">y<a/>rest",
     {Char('y'), Special(14), Text("rest")}},
};

TEST(Iso2022JpMarkup, LookAheadGivesBackEscapeSequencesWithTheirCharacters) {
  for (const GiveBackCase& c : GiveBackCases) {
    SCOPED_TRACE(c.Name);
    std::string doc = Decl + c.Markup;
    CallList expected = c.Expected;
    expected.push_back(Break(2));
    ForEachCondition(doc, [&](FakeHost& host) {
      EXPECT_EQ(WithoutReadStarts(host.OpenAndReadAll()), expected);
    });
  }
}

// An escape sequence inside markup switches the decoder for what follows, in the scan and
// after it: without the escape back, the text after the markup is read as JIS characters.
TEST(Iso2022JpMarkup, TheDecoderChosenInMarkupStays) {
  const struct {
    std::string Markup;
    CallList Expected;
  } cases[] = {
      {"<a" + ToJis + "0!>0!", {Break(2)}},  // ">0" and "!" are JIS bytes: no ">" ends it
      {"<a " + ToJis + "\0>"s + "0!", {Char(0x3021), Break(2)}},  // 00 3E: a ">" in JIS
      {"<![CDATA[" + ToJis + "0!" + "\0]\0]\0>"s + "0!",
       {Char(0x3021), Break(1), Char(0x3021), Break(2)}},
      {"<![CDATA[" + ToJis, {Break(1), Break(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Markup);
    EXPECT_EQ(ReadDocument(Decl + c.Markup), c.Expected);
  }
}

TEST(Iso2022JpMarkup, EveryPrefixReadsToItsEnd) {
  CallList expected;
  ReadEveryPrefix(EveryPlace(JisRun("\"'<>-?[]"), expected));
  for (const GiveBackCase& c : GiveBackCases)
    ReadEveryPrefix(Decl + c.Markup);
}

}  // namespace
