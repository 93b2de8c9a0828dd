// SPDX-License-Identifier: MIT
// The markup scanner as the read loop drives it: each case is a document that starts with "<",
// and the text after the markup ("rest") shows where the scan stopped. Markup yields nothing
// but CDATA content, breaks for end tags and the inner-slash special; the quote and comment
// flags outlive a scan and travel in the save block. Lookahead (two characters at most) must
// give the same output wherever a buffer refill falls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"

using namespace std::literals;
using namespace harness;

namespace {

CallList ReadDocument(std::string_view doc, uint32_t bufferKb = 0, uint32_t chunk = 0) {
  FakeHost host(doc);
  if (bufferKb != 0)
    host.BufferKb(bufferKb);
  if (chunk != 0)
    host.Io().ReadChunk(chunk);
  return WithoutReadStarts(host.OpenAndReadAll());
}

const CallList Rest = {Text("rest"), Break(2)};

struct ScanCase {
  const char* Input;  // from the character after "<"
  CallList Expected;
};

// ---- Results and where a scan ends -------------------------------------------------------

const ScanCase ResultCases[] = {
    {"a>rest", Rest},
    {"/a>rest", {Break(1), Rest}},
    {"a/>rest", {Special(14), Rest}},
    {" /a>rest", {Special(14), Rest}},
    {"/a/>rest", {Special(14), Rest}},  // the later "/" overwrites
    {"/>rest", {Break(1), Rest}},
    {">rest", Rest},
    {"/a", {Break(1), Break(2)}},  // end of data keeps the result
    {"a t=\"x/y\">rest", {Special(14), Rest}},
    {"a <b>rest", Rest},  // "<" inside markup is ordinary
    {"a>/b>rest", {Text("/b>rest"), Break(2)}},
    {"?xml version=\"1.0\"?>rest", Rest},
    {"a href=\"?x\">rest", Rest},  // "?" reaches packet capture, which finds nothing
};

// ---- Quotes and brackets ---------------------------------------------------------------------

const ScanCase QuoteCases[] = {
    {"a title=\"x>y\">rest", Rest},
    {"a title='x>y'>rest", Rest},
    {"a t='\"'>rest", Rest},  // a quotation mark inside apostrophes changes nothing
    {"a t=\"'\">rest", Rest},
    {"a t='>\"' u=\"'>\">rest", Rest},
    {"!DOCTYPE d [<!ENTITY e \"v>\"><!ELEMENT d ANY>]>rest", Rest},
    {"a t=\"[\">x]>rest", {Text("x]>rest"), Break(2)}},  // "[" in a value counts for nothing
    {"a]>rest>more>", {Break(2)}},                       // depth -1: no ">" ends it
    {"a[[]>x]>rest", Rest},
    {" ![CDATA[x]]>rest", Rest},  // not right after "<": ordinary markup
    // A comment inside the subset is a comment: its apostrophe opens no quote.
    {"!DOCTYPE d [<!-- it's -->]>text'>rest", {Text("text'>rest"), Break(2)}},
};

// ---- Processing instructions -------------------------------------------------------------

// A ">" that no "?" precedes closes an instruction only where the next character that is not
// white space is "<" or the end of data: a declaration closed by a bare ">" loses nothing
// after it, and an instruction that holds ">" loses nothing of its tail.
const ScanCase InstructionCases[] = {
    {"?pi x > y?>rest", Rest},
    {"?pi a>b?>rest", Rest},
    {"?>rest", Rest},
    {"?\?>rest", Rest},
    {"?pi ?\?>rest", Rest},
    {"?xml version=\"1.0\"><a>rest", Rest},
    {"?pi x>  \t\r\n<a>rest", {Text("  "), Special(1), Break(1), Rest}},
    {"?pi x><z?>rest", Rest},  // closed at the first ">": "<z?>" is a tag
    {"?pi x>", {Break(2)}},
    {"?pi x> \n", {Char(' '), Break(1), Break(2)}},
    {"?pi ?x>rest", {Break(2)}},  // "?" must come right before the ">"
    {"?pi x>y<z>rest", {Break(2)}},
    {"?pi \"x><a>rest", Rest},  // quotes and brackets hold nothing open here
    {"?pi [x><a>rest", Rest},
};

// ---- Comments ------------------------------------------------------------------------------

const ScanCase CommentCases[] = {
    {"!-- c > d -->rest", Rest},
    {"!---->rest", Rest},
    {"!-->rest-->more", {Text("more"), Break(2)}},  // "<!-->" opens and does not close
    {"!-- a --->rest", Rest},                       // the second of three "-" closes
    {"!-- a - b -- c --->rest", Rest},
    {"!-- \"quoted' / [ -->rest", Rest},  // no quote, slash or bracket counts
    {"!-x>rest", Rest},
    {"!->rest", Rest},
    {"!-- x -", {Error(9), Break(2)}},
    {"!-- x", {Break(2)}},  // end of data in the tag loop: no error
    {"!--", {Break(2)}},
    {"!-- x -\x80", {Error(9), Break(2)}},
};

// ---- CDATA content -------------------------------------------------------------------------

const ScanCase CdataCases[] = {
    {"![CDATA[ab\tc\nd\re\r\nf]]>rest",
     {Text("ab"), Special(1), Char('c'), Break(1), Char('d'), Break(1), Char('e'), Break(1),
      Char('f'), Break(1), Rest}},
    {"![CDATA[a]b]]c]]]>rest", {Text("a]b]]c]"), Break(1), Rest}},
    {"![CDATA[]]>rest", {Break(1), Rest}},
    {"![CDATA[]]]]>rest", {Text("]]"), Break(1), Rest}},
    {"![CDATA[]>]]>rest", {Text("]>"), Break(1), Rest}},
    {"![CDATA[&amp;<b>&#65;]]>rest", {Text("&amp;<b>&#65;"), Break(1), Rest}},
    {"![CDATA[\r\r\n\n]]>rest", {Break(1), Break(1), Break(1), Break(1), Rest}},
    {"![CDATA[\xc3\xa9]]>rest", {Char(0xE9), Break(1), Rest}},
    // A mismatch goes back to just after "<!"; the brackets then balance.
    {"![CDATX[a]]>rest", Rest},
    {"![cdata[a]]>rest", Rest},
    {"![CDAT>a]>rest", Rest},
    {"![C>x]>rest", Rest},
    {"![CDATA[", {Break(1), Break(2)}},
    // Lookahead that meets end of data: only what was read before it goes back.
    {"![CDATA[abc", {Text("abc"), Break(1), Break(2)}},
    {"![CDATA[abc]", {Text("abc]"), Break(1), Break(2)}},
    {"![CDATA[abc]]", {Text("abc]]"), Break(1), Break(2)}},
    {"![CDATA[abc\r", {Text("abc"), Break(1), Break(1), Break(2)}},
    {"![CDATA[abc]]x", {Text("abc]]x"), Break(1), Break(2)}},
    {"!", {Break(2)}},
    {"!x", {Break(2)}},
    {"!-", {Break(2)}},
    {"![", {Break(2)}},
    {"![C", {Break(2)}},
    {"![CDA", {Break(2)}},
};

void RunScanCases(const ScanCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("<"s + cases[i].Input);
    EXPECT_EQ(ReadDocument("<"s + cases[i].Input), cases[i].Expected);
  }
}

TEST(MarkupScan, ResultsAndStopPositions) { RunScanCases(ResultCases, std::size(ResultCases)); }

TEST(MarkupScan, QuotesAndBracketDepth) { RunScanCases(QuoteCases, std::size(QuoteCases)); }

TEST(MarkupScan, Instructions) { RunScanCases(InstructionCases, std::size(InstructionCases)); }

TEST(MarkupScan, Comments) { RunScanCases(CommentCases, std::size(CommentCases)); }

TEST(MarkupScan, CdataContent) {
  RunScanCases(CdataCases, std::size(CdataCases));
  // A NUL is an ordinary character in CDATA content, not the end-of-data break.
  EXPECT_EQ(ReadDocument("<![CDATA[a\0b]]>rest"sv),
            (CallList{Text("a"), Char(0), Text("b"), Break(1), Rest}));
}

// The content is emitted whole within the call even when the host asks to stop at a break.
TEST(MarkupScan, CdataIgnoresTheBreakAnswer) {
  FakeHost host("<![CDATA[a\nb]]>c\nd"sv);
  host.StopAtEveryBreak();
  EXPECT_EQ(host.OpenAndRead(),
            (CallList{ReadStart(), Char('a'), Break(1), Char('b'), Break(1), Char('c'), Break(1)}));
  EXPECT_EQ(host.Proc()->SavedPos, 17u);  // after the line feed that stopped the call
}

TEST(MarkupScan, StateOfTheFlagsAfterAScan) {
  struct FlagCase {
    std::string_view Doc;
    uint8_t Single, Double;
    bool Comment;
  } cases[] = {
      {"<a t=\"x>y"sv, 0, 1, false},
      {"<a t='x>y"sv, 1, 0, false},
      {"<a t='x\"y"sv, 1, 0, false},
      {"<!-- a -"sv, 0, 0, true},
      {"<!-- a"sv, 0, 0, true},
      {"<!-- a -->"sv, 0, 0, false},
      {"<!-- 'a -"sv, 0, 0, true},  // no quote inside a comment
      {"<a t='x'>"sv, 0, 0, false},
      {"<a t='[x"sv, 1, 0, false},
      {"<!DOCTYPE r [<!-- a"sv, 0, 0, true},  // a comment of the subset outlives the scan too
      {"<!DOCTYPE r [<!-- 'a -"sv, 0, 0, true},
      {"<?pi 'x"sv, 0, 0, false},  // quotes mean nothing in an instruction
      {"<!DOCTYPE r [<?pi \"x"sv, 0, 0, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(std::string(c.Doc));
    FakeHost host(c.Doc);
    host.OpenAndReadAll();
    XmlProc* proc = host.Proc();
    EXPECT_EQ(proc->InSingleQuote, c.Single);
    EXPECT_EQ(proc->InDoubleQuote, c.Double);
    EXPECT_EQ((proc->Mode & ModeInComment) != 0, c.Comment);
    // The flags are bytes 4 to 7 of the save block.
    SaveBlock save = host.GetData();
    uint16_t mode;
    std::memcpy(&mode, save.data() + 4, 2);
    EXPECT_EQ((mode & ModeInComment) != 0, c.Comment);
    EXPECT_EQ(save[6], c.Single);
    EXPECT_EQ(save[7], c.Double);
  }
}

// A scan that ended inside a quoted value or a comment leaves its flag set; the save block
// carries it to a later read, whose first scan begins in that state. A fresh open clears it.
TEST(MarkupScan, FlagsResumeInTheNextScan) {
  struct ResumeCase {
    std::string_view First;   // read to its end; leaves a flag set
    std::string_view Second;  // read from offset 0 with the first one's save block
    CallList Resumed, Fresh;
  } cases[] = {
      {"<a t=\"x"sv, "<b>in\">rest"sv, Rest, {Text("in\">rest"), Break(2)}},
      {"<a t='x"sv, "<b>in'>rest"sv, Rest, {Text("in'>rest"), Break(2)}},
      {"<!-- x -"sv, "<b>x-->rest"sv, Rest, {Text("x-->rest"), Break(2)}},
      {"<!-- x"sv, "<b>x-->rest"sv, Rest, {Text("x-->rest"), Break(2)}},
      // Resumed inside a quoted value, "<?" opens no instruction: the quotation mark closes.
      {"<a t=\"x"sv, "<?b\"in?>rest"sv, Rest, Rest},
      {"<a t=\"x"sv, "<b [\"<?'?>rest"sv, Rest, {Break(2)}},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(std::string(c.First) + " then " + std::string(c.Second));
    FakeHost first(c.First);
    first.OpenAndReadAll();
    SaveBlock save = first.GetData();
    std::memset(save.data(), 0, 4);  // SavedPos 0 in the second document

    FakeHost resumed(c.Second);
    ASSERT_EQ(resumed.Open(), 0);
    resumed.SetData(save);
    EXPECT_EQ(WithoutReadStarts(resumed.ReadAll()), c.Resumed);
    EXPECT_EQ(resumed.Proc()->Mode & ModeInComment, 0);
    EXPECT_EQ(resumed.Proc()->InSingleQuote + resumed.Proc()->InDoubleQuote, 0);

    FakeHost fresh(c.Second);
    EXPECT_EQ(WithoutReadStarts(fresh.OpenAndReadAll()), c.Fresh);
  }
}

TEST(MarkupScan, UnterminatedCommentReportsOnceAndGoesOnAtEnd) {
  FakeHost host("x<!-- never closed -"sv);
  host.AnswerBreaks(2, 0).AnswerBreak(3, 7);  // two end-of-data breaks go on, the third stops
  EXPECT_EQ(host.OpenAndRead(),
            (CallList{ReadStart(), Char('x'), Error(9), Break(2), Break(2), Break(2)}));
}

// ---- Markup characters in values, comments and instructions --------------------------------

// Well-formed documents whose quoted values, comments and processing instructions hold quotes,
// brackets or ">": the calls a host must see before the end-of-data break, that is the text a
// full parser gives, with a break for each end tag. Each case runs as written and with
// apostrophes and quotation marks swapped; the bracket mirrors are cases of their own.
struct MarkupCase {
  std::string Doc;
  CallList Expected;
};
const CallList Two = {Text("two"), Break(1)};  // what "<r>two</r>" gives
const CallList EmptyTwo = {Special(14), Text("two"), Break(1),
                           Break(1)};  // "<r><m/><b>two</b></r>"

const MarkupCase MarkupCases[] = {
    // Brackets in quoted values, as in a MIME database, its glob patterns, attribute defaults
    // and entity values.
    {"<r><m v=\"[x\"/><b>two</b></r>", EmptyTwo},
    {"<r><m v=\"]x\"/><b>two</b></r>", EmptyTwo},
    {"<r><match type=\"string\" value=\"[gd_resource \" offset=\"0\"/><b>two</b></r>", EmptyTwo},
    {"<r><glob pattern=\"*.[iI][nN][iI\"/><b>two</b></r>", EmptyTwo},
    {"<r><glob pattern=\"*.]iI]nN]iI\"/><b>two</b></r>", EmptyTwo},
    {"<!DOCTYPE r [<!ATTLIST r a CDATA \"[1st\">]><r>two</r>", Two},
    {"<!DOCTYPE r [<!ATTLIST r a CDATA \"1st]\">]><r>two</r>", Two},
    {"<!DOCTYPE r [<!ENTITY e \"]>\">]><r>two</r>", Two},
    {"<!DOCTYPE r [<!ENTITY e \"[>\">]><r>two</r>", Two},
    // Comments of a subset: no quote, bracket or ">" counts until "-->".
    {"<!DOCTYPE r [ <!-- it's --> ]><r>two</r>", Two},
    {"<!DOCTYPE r [ <!-- ]> --> ]><r>two</r>", Two},
    {"<!DOCTYPE r [ <!-- [ --> ]><r>two</r>", Two},
    {"<!DOCTYPE r [<!ELEMENT r ANY><!-- a --><!-- b' --><!ATTLIST r a CDATA '['>]><r>two</r>", Two},
    {"<!DOCTYPE r [<!-- <?pi ' -->]><r>two</r>", Two},
    {"<!DOCTYPE r [<!--> ' -->]><r>two</r>", Two},  // "<!-->" opens and does not close
    // Only "<!--" outside quoted values opens a comment; anything shorter goes back whole.
    {"<!DOCTYPE r [<!ENTITY e \"<!-- '\">]><r>two</r>", Two},
    {"<!DOCTYPE r [<!-' -->'>]><r>two</r>", Two},
    {"<!DOCTYPE r [<!' ]>'>]><r>two</r>", Two},
    {"<!DOCTYPE r [<' ]>'>]><r>two</r>", Two},
    {"<!DOCTYPE r [<<!-- ' -->]><r>two</r>", Two},
    // Processing instructions: no quote or bracket counts, and only "?>" ends them.
    {"<r>a<?pi x=\"?>\"?>b</r>", {Text("a\"?>b"), Break(1)}},
    {"<r>a<?pi [?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?pi ]?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?pi <!-- ?>b</r>", {Text("ab"), Break(1)}},
    {"<?pi [?><r>two</r>", Two},
    {"<!DOCTYPE r [ <?build don't ?> ]><r>two</r>", Two},
    {"<!DOCTYPE r [ <?pi [ ?> ]><r>two</r>", Two},
    {"<!DOCTYPE r [ <?pi ] ?> ]><r>two</r>", Two},
    {"<!DOCTYPE r [<!ENTITY e \"<?'\">]><r>two</r>", Two},  // "<?" in a value is no instruction
    // A ">" inside an instruction, as in the code of a script; "<?>" closes at once.
    {"<r>a<?pi x > y?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?php if ($a > $b) echo 1; ?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?pi x>b<?>c</r>", {Text("ac"), Break(1)}},
    {"<r>a<?pi ->?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?pi 1 >\n 2 ?>b</r>", {Text("ab"), Break(1)}},
    {"<r>a<?>b</r>", {Text("ab"), Break(1)}},
    {"<!DOCTYPE r [ <?pi a > b ?> ]><r>two</r>", Two},
    {"<!DOCTYPE r [ <?pi ]>' ?> ]><r>two</r>", Two},
};

std::string SwapQuotes(std::string s) {
  for (char& c : s)
    c = c == '\'' ? '"' : c == '"' ? '\'' : c;
  return s;
}

CallList SwapQuotes(CallList calls) {
  for (Call& c : calls)
    if (c.Id == EmitCharId && (c.A == '\'' || c.A == '"'))
      c.A = c.A == '\'' ? '"' : '\'';
  return calls;
}

// Every case as written and with its quotes swapped, the end-of-data break appended.
std::vector<MarkupCase> MarkupCasesAndMirrors() {
  std::vector<MarkupCase> out;
  for (const MarkupCase& c : MarkupCases) {
    CallList expected = c.Expected;
    expected.push_back(Break(2));
    out.push_back({c.Doc, expected});
    out.push_back({SwapQuotes(c.Doc), SwapQuotes(expected)});
  }
  return out;
}

std::string Utf16(std::string_view ascii, bool highFirst) {
  std::string out = highFirst ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii)
    out += highFirst ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

TEST(WellFormedMarkup, GivesTheTextOfAFullParser) {
  for (const MarkupCase& c : MarkupCasesAndMirrors()) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
    EXPECT_EQ(ReadDocument(Utf16(c.Doc, false)), c.Expected);
    EXPECT_EQ(ReadDocument(Utf16(c.Doc, true)), c.Expected);
  }
}

// Whether a document cut here ends in an instruction, after a ">" and white space only: the
// end of data closes the instruction there, and the white space is text.
bool CutAfterAnInstructionsGt(std::string_view prefix) {
  size_t last = prefix.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || prefix[last] != '>')
    return false;
  size_t open = prefix.rfind("<?");
  return open != std::string_view::npos && prefix.find("?>", open + 2) == std::string_view::npos &&
         last > open + 1;
}

// The end of data at every point: no text the whole document would not give comes out, and
// what came out is the whole document's text up to there (a comment cut short adds its error).
TEST(WellFormedMarkup, EveryPrefixGivesAPrefixOfTheText) {
  auto withoutEnd = [](const CallList& calls) {
    CallList out;
    for (const Call& c : calls)
      if (c != Break(2) && c != Error(9))
        out.push_back(c);
    return out;
  };
  for (const MarkupCase& c : MarkupCasesAndMirrors()) {
    CallList whole = withoutEnd(c.Expected);
    for (size_t n = 0; n < c.Doc.size(); ++n) {
      if (CutAfterAnInstructionsGt(std::string_view(c.Doc).substr(0, n)))
        continue;
      SCOPED_TRACE(c.Doc.substr(0, n));
      CallList part = withoutEnd(ReadDocument(std::string_view(c.Doc).substr(0, n)));
      ASSERT_LE(part.size(), whole.size());
      EXPECT_EQ(part, CallList(std::vector<Call>(whole.begin(), whole.begin() + part.size())));
    }
  }
}

// Each case at every offset across the first refill of a 1 KiB buffer, in single bytes and in
// UTF-16, where a lookahead given back after "<" steps back two bytes.
TEST(WellFormedMarkup, SameAcrossARefill) {
  for (const MarkupCase& c : MarkupCasesAndMirrors()) {
    for (size_t pad = 1024 - c.Doc.size(); pad <= 1024 + 1; ++pad) {
      SCOPED_TRACE(c.Doc + " after " + std::to_string(pad) + " bytes");
      CallList expected = {Text(std::string(pad, 'p')), c.Expected};
      std::string doc = std::string(pad, 'p') + c.Doc;
      ASSERT_EQ(ReadDocument(doc, 1), expected);
      if (pad % 8 == 0) {
        ASSERT_EQ(ReadDocument(doc, 1, 1), expected);
      }
      if (pad % 2 == 0) {
        CallList wide = {Text(std::string(pad / 2 - 1, 'p')), c.Expected};
        ASSERT_EQ(ReadDocument(Utf16(std::string(pad / 2 - 1, 'p') + c.Doc, false), 1), wide);
      }
    }
  }
}

// A host that stops at every break and goes on in a fresh context given the save block sees
// what one read gives.
TEST(WellFormedMarkup, SameWhenResumedAtEveryBreak) {
  for (const MarkupCase& c : MarkupCasesAndMirrors()) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadOnFreshContexts(c.Doc, 1), c.Expected);
    EXPECT_EQ(ReadOnFreshContexts(c.Doc, 1, 1), c.Expected);
  }
}

// Packet capture still looks at the "?" of an instruction inside a subset: a header there
// opens a packet from its "<".
TEST(WellFormedMarkup, PacketHeaderInsideASubset) {
  const std::string header = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>";
  const std::string doc = "<!DOCTYPE r [" + header + "]><r>two</r><?xpacket end='w'?>";
  FakeHost host(doc);
  CallList calls = WithoutReadStarts(host.OpenAndReadAll(OpenXmpToObject));
  EXPECT_EQ(calls, (CallList{Two, ObjectBegin(), ObjectRange(8, 13, uint32_t(doc.size() - 13)),
                             ObjectEnd(), ObjectRef(FakeHost::DefaultObjectId), Break(2)}));
}

// ---- Lookahead across a buffer refill ------------------------------------------------------

// Each construct is moved across the first boundary of a 1 KiB buffer by text in front of it;
// the output must be the one a buffer holding the whole document gives.
TEST(MarkupScan, LookaheadAcrossARefill) {
  const std::string constructs[] = {
      "<![CDATA[a]b]]c]]]>d",
      "<![CDATA[x]]]]>y",
      "<![CDATA[\r\n\r\rz]]>\r\n\r",
      "a\r\nb\rc\r",
      "<!-- c - d --->e",
      "<!-- c -- d -- >f-->g",
      "&amp;&#x41;&#65;&lt;&foo;h",
      "&#x00000000000041;&quot;i",
      "<![CDATA[jk]]>",
      "<![CDATX[a]]>l",
      "<!x>m<!-x>n",
      "<?pi x>  \n\t <a>b<?pi c > d?>e",
      "<a t='>' u=\"]\">o</p>q<r/>",
      "<![CDATA[\xc3\xa9]\xe2\x82\xac]]\xc3\xa9]]>",
      "s&tail without a semicolon",
      "<!-- open to the end -",
      "<![CDATA[open to the end]",
  };
  for (const std::string& construct : constructs) {
    for (size_t pad = 1024 - 24; pad <= 1024 + 2; ++pad) {
      std::string doc = std::string(pad, 'p') + construct;
      SCOPED_TRACE(construct + " after " + std::to_string(pad) + " bytes");
      CallList whole = ReadDocument(doc, 64);
      ASSERT_EQ(ReadDocument(doc, 1), whole);
      if (pad % 8 == 0) {  // single-byte host reads put every byte at a refill
        ASSERT_EQ(ReadDocument(doc, 1, 1), whole);
      }
    }
  }
}

// The same in UTF-16, where every lookahead step is two bytes.
TEST(MarkupScan, LookaheadAcrossARefillInUtf16) {
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii)
      out += std::string{c, '\0'};
    return out;
  };
  const std::string constructs[] = {"<![CDATA[a]b]]c]]]>d", "a\r\nb\rc", "<!-- c - d --->e",
                                    "&amp;&#x41;&lt;f", "&g tail"};
  for (const std::string& construct : constructs) {
    for (size_t pad = 1024 - 24; pad <= 1024 + 2; pad += 2) {
      std::string doc = "\xff\xfe" + utf16le(std::string(pad / 2 - 1, 'p')) + utf16le(construct);
      SCOPED_TRACE(construct + " after " + std::to_string(pad) + " bytes");
      ASSERT_EQ(ReadDocument(doc, 1), ReadDocument(doc, 64));
    }
  }
}

// Unterminated markup of every kind at every length: each read returns, nothing is read twice.
TEST(MarkupScan, EveryPrefixOfTrickyMarkupEnds) {
  ReadEveryPrefix(
      "<!DOCTYPE d [<!-- ' --><!ENTITY e \"]>\">]>' x <![CDATA[a]]b\r\n]]]><!-- c - -->"
      "<a t=\"/?[\" u='\"'/></b><![CDATX[<!-->"sv);
}

// Deep brackets hold the markup open and are counted, not kept; "<" and "&" anywhere leave
// every read able to end.
TEST(MarkupScan, DeepBracketsAndStrayMarkupCharacters) {
  const std::string deep =
      "<a" + std::string(100000, '[') + ">" + std::string(100000, ']') + ">rest";
  EXPECT_EQ(ReadDocument(deep), Rest);
  EXPECT_EQ(ReadDocument("<a" + std::string(100000, ']') + ">rest"), (CallList{Break(2)}));

  const std::string sample = "<a t='1'>x&amp;y<![CDATA[z]]><!-- c --></a>";
  for (size_t i = 0; i <= sample.size(); ++i) {
    for (char stray : {'<', '&'}) {
      std::string doc = sample;
      doc.insert(i, 1, stray);
      SCOPED_TRACE(doc);
      FakeHost host(doc);
      CallList calls = host.OpenAndReadAll();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), Break(2));
    }
  }
}

}  // namespace
