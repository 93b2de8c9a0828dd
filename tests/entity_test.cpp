// SPDX-License-Identifier: MIT
// Entity and character references: the five names, the HTML standard's names, decimal and
// hexadecimal numbers, what is dropped, what is taken back at end of data, and the
// character-set switch around a resolved character. A failed (taken-back) scan is remembered
// so that a long tail of "&" without ";" costs linear time; the output must stay what the plain
// rule gives, which a small model of the rule below checks on generated documents.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/htmlnames.h"
#include "harness/harness.h"
#include "xmlfilter/xmlfilter.h"

using namespace std::literals;
using namespace harness;

namespace {

constexpr uint32_t Latin1 = 0x00080101;
const std::string Latin1Decl = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";
const std::string JisDecl = "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?>";

CallList ReadDocument(std::string_view doc) {
  FakeHost host(doc);
  return WithoutReadStarts(host.OpenAndReadAll());
}

// A resolved character in a document without a byte-order mark: announced as Unicode and
// switched back to the document's set, which is Unicode itself for undeclared UTF-8.
CallList Ref(uint16_t value, uint32_t set = UnicodeCharSet) {
  return {CharSet(UnicodeCharSet), Char(value), CharSet(set)};
}

std::string Utf16LE(std::u16string_view units) {
  std::string out = "\xff\xfe";
  for (char16_t u : units)
    out += std::string{char(u & 0xFF), char(u >> 8)};
  return out;
}

struct EntityCase {
  std::string Doc;
  CallList Expected;
};

TEST(EntityReferences, NamesAndNumbers) {
  const EntityCase cases[] = {
      {"&amp;&apos;&gt;&lt;&quot;", {Ref(38), Ref(39), Ref(62), Ref(60), Ref(34), Break(2)}},
      // Exact, case-sensitive names: "AMP" is one of the HTML standard's, "Amp" none.
      {"&AMP;&Amp;&ampx;&am;x", {Ref(38), Char('x'), Break(2)}},
      {"&#65;&#00065;&#x41;", {Ref(65), Ref(65), Ref(65), Break(2)}},
      {"&#x4a;&#x4A;", {Ref(74), Ref(74), Break(2)}},
      {"&#X41;x", {Char('x'), Break(2)}},  // lower-case x only
      {"&#;&#x;&#0;", {Ref(0), Ref(0), Ref(0), Break(2)}},
      {"&#65534;&#xfffe;", {Ref(0xFFFE), Ref(0xFFFE), Break(2)}},
      {"&#65535;&#xFFFF;&#x110000;&#1114112;x", {Char('x'), Break(2)}},
      // Supplementary characters go out as their two halves inside one switch.
      {"&#x1F600;&#65536;&#x10FFFF;",
       {CharSet(UnicodeCharSet), Char(0xD83D), Char(0xDE00), CharSet(UnicodeCharSet),
        CharSet(UnicodeCharSet), Char(0xD800), Char(0xDC00), CharSet(UnicodeCharSet),
        CharSet(UnicodeCharSet), Char(0xDBFF), Char(0xDFFF), CharSet(UnicodeCharSet), Break(2)}},
      {"&#100000000065;x", {Char('x'), Break(2)}},
      // Values that wrap to a small number in 32 bits must still be dropped.
      {"&#4294967361;&#x100000041;x", {Char('x'), Break(2)}},
      {"&#-5;&# 65;&#1a;&#x 41;&#x41 ;&#xg;&#65.0;x", {Char('x'), Break(2)}},
      {"&foo;x", {Char('x'), Break(2)}},
      {"&;x", {Char('x'), Break(2)}},
      // A name is the whole text: a longer reference before it leaves nothing behind, and a
      // NUL or a name with more after it matches no row.
      {"&abcdefghij;&lt;&quotation;&gt;", {Ref(60), Ref(62), Break(2)}},
      {std::string("&amp\0;&lt;;x&gt;x;", 18),
       {Ref(60), Char(';'), Char('x'), Ref(62), Char('x'), Char(';'), Break(2)}},
      {"&ampamp;&quot;", {Ref(34), Break(2)}},
      // Everything up to the next ";" is consumed, markup and line ends included.
      {"AT&T is here; more", {Text("AT more"), Break(2)}},
      {"a&b<c>\nd</e>;f", {Text("af"), Break(2)}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

TEST(EntityReferences, LongReferences) {
  const std::string letters(60, 'q');
  const std::string zeros(46, '0');
  const EntityCase cases[] = {
      {"&" + letters + ";x", {Char('x'), Break(2)}},
      {"&" + letters, {Text(letters), Break(2)}},        // taken back at end of data
      {"&#" + zeros + "65;", {Ref(65), Break(2)}},       // 49 characters before ";"
      {"&#" + zeros + "0" + "65;", {Ref(6), Break(2)}},  // the 50th is lost
      {"&#" + zeros + "00" + "65;", {Ref(0), Break(2)}},
      {"&#x" + std::string(10000, '0') + "41;x", {Ref(0), Char('x'), Break(2)}},  // digits lost
      {"&" + std::string(10000, 'r') + ";x", {Char('x'), Break(2)}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.Doc.substr(0, 80));
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

// A reference that runs into the end of data is read again as text, without its "&".
TEST(EntityReferences, TakenBackAtEndOfData) {
  const EntityCase cases[] = {
      {"a&amp", {Text("aamp"), Break(2)}},
      {"a&", {Char('a'), Break(2)}},
      {"&b c", {Text("b c"), Break(2)}},
      {"&a&b;c", {Char('c'), Break(2)}},  // the first reaches the ";" of the second
      {"&a&b&c", {Text("abc"), Break(2)}},
      {"&&&x", {Char('x'), Break(2)}},
      // Read again as text, where markup counts again.
      {"&a<b>c\nd", {Text("ac"), Break(1), Char('d'), Break(2)}},
      {"&a</b>c", {Char('a'), Break(1), Char('c'), Break(2)}},
      {"&a\nb", {Char('a'), Break(1), Char('b'), Break(2)}},
      // A low byte 0xFF ends the scan like end of data: U+00FF is C3 BF in UTF-8.
      {"&a\xc3\xbf"
       "b;c",
       {Char('a'), Char(0xFF), Text("b;c"), Break(2)}},
      {"&a\xe4\xbb\xbf"
       "b;c",
       {Char('a'), Char(0x4EFF), Text("b;c"), Break(2)}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

// The named character references of the HTML standard, written with their ";": one or two
// characters each, inside one switch to Unicode and back, as a character reference.
TEST(EntityReferences, HtmlNames) {
  const EntityCase cases[] = {
      {"A&nbsp;B &mdash; C&eacute;",
       {Char('A'), Ref(0xA0), Text("B "), Ref(0x2014), Text(" C"), Ref(0xE9), Break(2)}},
      {"&Afr;&NotEqualTilde;&fjlig;",
       {CharSet(UnicodeCharSet), Char(0xD835), Char(0xDD04), CharSet(UnicodeCharSet),
        CharSet(UnicodeCharSet), Char(0x2242), Char(0x0338), CharSet(UnicodeCharSet),
        CharSet(UnicodeCharSet), Char('f'), Char('j'), CharSet(UnicodeCharSet), Break(2)}},
      {"&CounterClockwiseContourIntegral;&CounterClockwiseContourIntegrals;x",
       {Ref(0x2233), Char('x'), Break(2)}},
      // Unknown names, other cases and names without their ";" are dropped as before.
      {"&NBSP;&Nbsp;&nbspx;&nbs;&nbsp ;&nbsp\n;x", {Char('x'), Break(2)}},
      {"a&nbsp", {Text("anbsp"), Break(2)}},  // taken back at the end of data
      {Latin1Decl + "&nbsp;\xe9", {Ref(0xA0, Latin1), Char(0xE9), Break(2)}},
      {"\xef\xbb\xbf&nbsp;&Afr;", {Char(0xA0), Char(0xD835), Char(0xDD04), Break(2)}},
      {Utf16LE(u"&mdash;&NotEqualTilde;"), {Char(0x2014), Char(0x2242), Char(0x0338), Break(2)}},
      {JisDecl + "\x1b$B0!\x1b(B&hellip;", {Char(0x3021), Ref(0x2026, Iso2022JpCharSet), Break(2)}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

std::string HtmlNameOf(const HtmlName& entry) {
  return std::string(HtmlNameText + entry.NameAt, entry.Length);
}

CallList HtmlRef(const HtmlName& entry) {
  CallList out = {CharSet(UnicodeCharSet), Char(entry.First)};
  if (entry.Second != 0)
    out.push_back(Char(entry.Second));
  out.push_back(CharSet(UnicodeCharSet));
  return out;
}

// Every name of the table is found, by the reference read from the held bytes and by the
// full step (three bytes per Read); names near them that the table does not hold are not.
TEST(EntityReferences, EveryHtmlNameAndNoOther) {
  ASSERT_EQ(HtmlNameCount, 2125);
  std::set<std::string> names;
  for (int i = 0; i < HtmlNameCount; ++i)
    names.insert(HtmlNameOf(HtmlNames[i]));
  std::string doc;
  CallList expected;
  for (int i = 0; i < HtmlNameCount; ++i) {
    const HtmlName& entry = HtmlNames[i];
    std::string name = HtmlNameOf(entry);
    doc += "&" + name + ";";
    for (const Call& c : HtmlRef(entry))
      expected.push_back(c);
    std::string first = name;
    first[0] = char(std::islower(uint8_t(first[0])) ? std::toupper(uint8_t(first[0]))
                                                     : std::tolower(uint8_t(first[0])));
    for (const std::string& other : {name + "q", name.substr(0, name.size() - 1), first})
      if (!other.empty() && names.count(other) == 0 && other != "amp" && other != "lt" &&
          other != "gt" && other != "quot" && other != "apos")
        doc += "&" + other + ";";
  }
  expected.push_back(Break(2));
  EXPECT_EQ(ReadDocument(doc), expected);
  FakeHost small(doc);
  small.Io().ReadChunk(3);
  EXPECT_EQ(WithoutReadStarts(small.OpenAndReadAll()), expected);
}

// Only the low 8 bits of each character count, so in UTF-16 some letters stand for others.
TEST(EntityReferences, LowEightBitsInUtf16) {
  const EntityCase cases[] = {
      {Utf16LE(u"&\u0161mp;x"), {Char(38), Char('x'), Break(2)}},
      {Utf16LE(u"&amp\u013Bx"), {Char(38), Char('x'), Break(2)}},
      {Utf16LE(u"&a\u00FFb;"), {Char('a'), Char(0xFF), Text("b;"), Break(2)}},
      {Utf16LE(u"&#\u0136\u0135;"), {Char(65), Break(2)}},  // low bytes "6" and "5"
      {Utf16LE(u"&#65\u2000;x"), {Char('x'), Break(2)}},    // low byte 0: not a digit
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Expected));
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

TEST(EntityReferences, CharSetSwitchAroundTheCharacter) {
  const EntityCase cases[] = {
      {Latin1Decl + "&amp;\xe9", {Ref(38, Latin1), Char(0xE9), Break(2)}},
      {Latin1Decl + "&#x20AC;", {Ref(0x20AC, Latin1), Break(2)}},
      {Latin1Decl + "&foo;&amp", {Text("amp"), Break(2)}},
      {"\xef\xbb\xbf&amp;", {Char(38), Break(2)}},  // a byte-order mark: no switch
      {Utf16LE(u"&amp;"), {Char(38), Break(2)}},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>&amp;", {Ref(38), Break(2)}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(ReadDocument(c.Doc), c.Expected);
  }
}

// A reference whose ";" lies within the 8 bytes after its "&" is read from the bytes the read
// loop holds, in one piece; read a few bytes at a time, the same reference takes the full
// step. Both give the same calls, for names, numbers of every length and base, every kind of
// wrong character, and texts as long as the 8 bytes and one longer.
TEST(EntityReferences, ShortReferencesAsTheFullStepReadsThem) {
  std::vector<std::string> texts = {"amp;",
                                    "nbsp;",
                                    "mp;",
                                    "Afr;",
                                    "fjlig;",
                                    "eacute;",
                                    "eacutex;",
                                    "Nbsp;",
                                    "apos;",
                                    "gt;",
                                    "lt;",
                                    "quot;",
                                    "AMP;",
                                    "amp",
                                    "amp;;",
                                    "ampx;",
                                    "am;",
                                    "quotx;",
                                    ";",
                                    "#;",
                                    "#x;",
                                    "#X;",
                                    "#0;",
                                    "#65;",
                                    "#x41;",
                                    "#xA;",
                                    "#x4a;",
                                    "#x4A;",
                                    "#X41;",
                                    "#0000065;",
                                    "#000065;",
                                    "#65534;",
                                    "#65535;",
                                    "#xFFFF;",
                                    "#xfffe;",
                                    "#x1F600;",
                                    "#65536;",
                                    "#999999;",
                                    "#1114111;",
                                    "#x10FFFF;",
                                    "#x110000;",
                                    "#1114112;",
                                    "#x0;",
                                    "#xx41;",
                                    "#x#41;",
                                    "#4x;",
                                    "#-5;",
                                    "# 65;",
                                    "#x 41;",
                                    "#6 5;",
                                    "#x4g;",
                                    "#x:;",
                                    "#x@;",
                                    "#x`;",
                                    "#x/;",
                                    "#xG;",
                                    "#1a;",
                                    "#\x01"
                                    "5;",
                                    "#5\x7f;",
                                    "#\xc3\xa9;",
                                    "amp\xc3\xa9;",
                                    std::string("#\0;", 3),
                                    std::string("amp\0;", 5),
                                    "#x\x10;",
                                    "#x\x11;",
                                    "#xa\x0b;"};
  // Texts drawn from the characters that matter to a number or a name, in every length that
  // puts the ";" inside the 8 bytes and just past them.
  std::mt19937 rng(14);
  const std::string_view prefixes[] = {"", "#", "#x", "#X", "x"};
  const std::string_view body = "0123456789abcdefABCDEFgGxX:/@`&#; \t\x01\x7f";
  for (int i = 0; i < 3000; ++i) {
    std::string text(prefixes[rng() % 5]);
    for (size_t n = rng() % 9; n > 0; --n)
      text += body[rng() % body.size()];
    texts.push_back(text + ";");
  }
  for (const std::string& decl : {std::string(), Latin1Decl}) {
    std::string doc = decl + "<a>";
    for (const std::string& text : texts)
      doc += "&" + text + "z\n";
    doc += "</a>" + std::string(16, 'y');
    SCOPED_TRACE(decl);
    FakeHost held(doc);
    FakeHost bytewise(doc);
    bytewise.Io().ReadChunk(3);
    EXPECT_EQ(WithoutReadStarts(held.OpenAndReadAll()),
              WithoutReadStarts(bytewise.OpenAndReadAll()));
  }
}

// ---- The plain rule, as a model ------------------------------------------------------------

// The read loop and the reference rule for documents of text, references, line feeds and
// simple tags (no quotes, brackets, comments or CDATA): each "&" scans to its ";" or to a low
// byte 0xFF, and a scan that meets the latter is taken back. No memory of earlier scans.
enum class Coding { Utf8, Utf16LE, Iso2022Jp };

class Model {
 public:
  // pairs: the ISO-2022-JP decoder in force at the start, which belongs to the context and
  // not to the save block.
  Model(std::string_view doc, Coding coding, uint32_t charSet, size_t start, bool pairs = false)
      : Doc(doc), Kind(coding), Set(charSet), Pos(start), Pairs(pairs) {}

  CallList Run() {
    CallList out;
    for (;;) {
      if (Kind == Coding::Iso2022Jp && Pos >= Doc.size())
        break;  // the escape step finds no byte
      uint16_t c = Kind == Coding::Iso2022Jp ? EscapeStepChar() : NextChar();
      if (c == 0xFFFF)
        break;
      if (c == '\n') {
        out.push_back(Break(1));
      } else if (c == '&') {
        Reference(out);
      } else if (c == '<') {
        bool endTag = false, first = true;
        for (uint16_t d; (d = NextChar()) != 0xFFFF && d != '>'; first = false)
          if (d == '/')
            endTag = first;
        if (endTag)
          out.push_back(Break(1));
      } else {
        out.push_back(Char(c));
      }
    }
    out.push_back(Break(2));
    return out;
  }
  bool PairsAtEnd() const { return Pairs; }

 private:
  int Byte() { return Pos < Doc.size() ? uint8_t(Doc[Pos++]) : -1; }

  uint16_t NextChar() {
    if (LowHalf != 0)
      return std::exchange(LowHalf, uint16_t(0));
    int b0 = Byte();
    if (b0 < 0)
      return 0xFFFF;
    if (Kind == Coding::Utf16LE || (Kind == Coding::Iso2022Jp && Pairs)) {
      int b1 = Byte();
      if (b1 < 0)
        return 0xFFFD;
      return uint16_t(Kind == Coding::Utf16LE ? b1 << 8 | b0 : b0 << 8 | b1);
    }
    if (Kind == Coding::Iso2022Jp || b0 < 0x80)
      return uint16_t(b0);
    // UTF-8 as the Unicode Standard reads it: one U+FFFD per maximal subpart, the byte that
    // does not fit left for the next character, a supplementary character as its two halves.
    int need = b0 >= 0xC2 && b0 <= 0xDF   ? 1
               : b0 >= 0xE0 && b0 <= 0xEF ? 2
               : b0 >= 0xF0 && b0 <= 0xF4 ? 3
                                          : 0;
    if (need == 0)
      return 0xFFFD;
    int lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    int hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
    uint32_t code = uint32_t(b0) & (0xFFu >> (need + 2));
    for (int i = 0; i < need; ++i, lo = 0x80, hi = 0xBF) {
      int b = Pos < Doc.size() ? uint8_t(Doc[Pos]) : -1;
      if (b < lo || b > hi)
        return 0xFFFD;
      ++Pos;
      code = code << 6 | uint32_t(b & 0x3F);
    }
    if (code < 0x10000)
      return uint16_t(code);
    LowHalf = uint16_t(0xDC00 + (code & 0x3FF));
    return uint16_t(0xD800 + ((code - 0x10000) >> 10));
  }

  uint16_t EscapeStepChar() {
    if (uint8_t(Doc[Pos]) == 0x1B) {
      ++Pos;
      int y = Byte(), z = y < 0 ? -1 : Byte();
      if (y == '(' && (z == 'J' || z == 'B'))
        Pairs = false;
      else if (y == '$' && (z == '@' || z == 'B'))
        Pairs = true;
    }
    return NextChar();
  }

  void Reference(CallList& out) {
    size_t resume = Pos;
    std::string text;
    for (;;) {
      unsigned char b = uint8_t(NextChar());
      if (text.size() < 50)
        text += char(b);
      else
        text.back() = char(b);
      if (b == 0xFF) {
        Pos = resume;
        LowHalf = 0;
        return;
      }
      if (b == ';')
        break;
    }
    uint32_t value = 0xFFFF;
    static const char* const names[] = {"amp;", "apos;", "gt;", "lt;", "quot;"};
    static const uint16_t values[] = {38, 39, 62, 60, 34};
    if (text[0] != '#') {
      for (int i = 0; i < 5; ++i)
        if (text == names[i])
          value = values[i];
      for (int i = 0; i < HtmlNameCount && value == 0xFFFF; ++i) {
        if (text == HtmlNameOf(HtmlNames[i]) + ";") {
          CallList html = HtmlRef(HtmlNames[i]);
          if (Set == 0)
            html = CallList(std::vector<Call>(html.begin() + 1, html.end() - 1));
          else
            html.back() = CharSet(Set);
          out.insert(out.end(), html.begin(), html.end());
          return;
        }
      }
    } else {
      bool hex = text.size() > 1 && text[1] == 'x';
      value = 0;
      for (size_t i = hex ? 2 : 1; text[i] != ';' && value != 0xFFFF; ++i) {
        int d = -1;
        char ch = text[i];
        if (ch >= '0' && ch <= '9')
          d = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f')
          d = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F')
          d = ch - 'A' + 10;
        value = d < 0 ? 0xFFFF : value * (hex ? 16 : 10) + uint32_t(d);
        if (value > 0x10FFFF)
          value = 0xFFFF;
      }
    }
    if (value == 0xFFFF)
      return;
    if (Set != 0)
      out.push_back(CharSet(UnicodeCharSet));
    if (value < 0x10000) {
      out.push_back(Char(uint16_t(value)));
    } else {
      out.push_back(Char(uint16_t(0xD800 + ((value - 0x10000) >> 10))));
      out.push_back(Char(uint16_t(0xDC00 + (value & 0x3FF))));
    }
    if (Set != 0)
      out.push_back(CharSet(Set));
  }

  std::string_view Doc;
  Coding Kind;
  uint32_t Set;
  size_t Pos;
  bool Pairs;
  uint16_t LowHalf = 0;  // the second half of a supplementary character, 0 none
};

// Generated text that is hard on the memory of failed scans: many "&" with no ";" after them,
// a rare ";" that ends several pending scans at once, line feeds and tags between them.
std::string Generate(std::mt19937& rng, size_t units, const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < units; ++i)
    out += pieces[rng() % pieces.size()];
  return out;
}

struct ModelDoc {
  std::string Name;
  std::string Bytes;
  size_t TextStart;  // where the model starts: after the mark or the declaration
  Coding Kind;
  uint32_t Set;
};

std::vector<ModelDoc> TrickyDocuments() {
  std::mt19937 rng(4);
  const std::vector<std::string> ascii = {"&", "&",  "&a",  "&#",   "&#x4", "1", "mp", "b",
                                          " ", "\n", "<b>", "</b>", "&amp", ";", "q"};
  std::vector<ModelDoc> docs;
  for (int i = 0; i < 40; ++i) {
    std::string text = Generate(rng, 20 + rng() % 300, ascii);
    if (i % 3 == 0)
      text += "&tail without a semicolon" + std::string(rng() % 7, '&');
    docs.push_back({"utf-8 " + std::to_string(i), text, 0, Coding::Utf8, UnicodeCharSet});
    // The same text with 0xFF-low characters: U+00FF, U+4EFF and U+013B (low byte ";"), and
    // supplementary characters whose high half ends in FF (U+4FC00) and whose low half ends
    // in ";" (U+1003B).
    std::string mixed;
    for (char c : text)
      mixed += c == 'q'   ? "\xc3\xbf"
               : c == 'b' ? "\xe4\xbb\xbf"
               : c == 'm' ? "\xc4\xbb"
               : c == 'p' ? "\xf1\x8f\xb0\x80"
               : c == '1' ? "\xf0\x90\x80\xbb"
                          : std::string{c};
    docs.push_back({"utf-8 mixed " + std::to_string(i), mixed, 0, Coding::Utf8, UnicodeCharSet});
    std::string wide = "\xff\xfe";
    for (char c : text)
      wide += c == 'q'   ? "\xff\x00"s
              : c == 'b' ? "\x3b\x01"s
              : c == 'm' ? "\xff\x4e"s
                         : std::string{c, '\0'};
    docs.push_back({"utf-16 " + std::to_string(i), wide, 2, Coding::Utf16LE, 0});
    // ISO-2022-JP with escapes between the "&": the read loop switches decoders, a reference
    // scan does not.
    std::string jis = JisDecl;
    for (char c : text)
      jis += c == 'q'   ? "\x1b$B0!\x1b(B"s
             : c == 'b' ? "\x1b(J"s
             : c == 'm' ? "\x1b$B&a"s  // "&" as the first byte of a pair
                        : std::string{c};
    jis += "\x1b(B&z";
    docs.push_back({"iso-2022-jp " + std::to_string(i), jis, JisDecl.size(), Coding::Iso2022Jp,
                    Iso2022JpCharSet});
  }
  return docs;
}

TEST(EntityReferences, RememberedFailuresChangeNothing) {
  for (const ModelDoc& doc : TrickyDocuments()) {
    SCOPED_TRACE(doc.Name);
    CallList expected = Model(doc.Bytes, doc.Kind, doc.Set, doc.TextStart).Run();
    FakeHost host(doc.Bytes);
    ASSERT_EQ(WithoutReadStarts(host.OpenAndReadAll()), expected);
    FakeHost small(doc.Bytes);
    small.Io().ReadChunk(3);
    ASSERT_EQ(WithoutReadStarts(small.OpenAndReadAll()), expected);
  }
}

// In ISO-2022-JP a remembered scan made under one decoder says nothing about a later "&"
// read under another, or under the same pair decoder after an escape moved the pairs by a
// byte. A "&" reaches the read loop in pair mode as the pair 00 26.
TEST(EntityReferences, RememberedFailuresAcrossIso2022JpEscapes) {
  const std::string docs[] = {
      // Scanned as pairs, then "&;" read as single bytes: the ";" ends the second reference.
      JisDecl + "\x1b$B\0&\x1b(B&;xy"s,
      // Both as pairs, but the escape between them shifts the second by one byte.
      JisDecl + "\x1b$B\0&\x1b$B\0&a;b"s,
      JisDecl + "&a\x1b$B\0&b;\x1b(B&c",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(ReadDocument(doc),
              Model(doc, Coding::Iso2022Jp, Iso2022JpCharSet, JisDecl.size()).Run());
  }
}

// A host that goes back to an earlier save block on the same context, after later scans were
// remembered, reads what the plain rule gives from there. In ISO-2022-JP the context keeps the
// decoder that the end of the document left in force (a pair can swallow the last escape), so
// the model starts with that one.
TEST(EntityReferences, RememberedFailuresAndARestoredSaveBlock) {
  for (const ModelDoc& doc : TrickyDocuments()) {
    SCOPED_TRACE(doc.Name);
    FakeHost host(doc.Bytes);
    host.StopAtEveryBreak();
    ASSERT_EQ(host.Open(), 0);
    std::vector<SaveBlock> blocks = {host.GetData()};
    for (int reads = 0; host.Proc()->SavedPos < doc.Bytes.size() && reads < 10000; ++reads) {
      uint32_t before = host.Proc()->SavedPos;
      host.Read();
      if (host.Proc()->SavedPos == before)
        break;  // the ISO-2022-JP end of data
      blocks.push_back(host.GetData());
    }
    Model whole(doc.Bytes, doc.Kind, doc.Set, doc.TextStart);
    whole.Run();
    bool pairs = whole.PairsAtEnd();
    for (size_t i = blocks.size(); i-- > 0;) {
      if (i % 3 != 0 && i != 1)
        continue;
      if (i == 0 && pairs)
        continue;  // the declaration would be read as pairs, which the model does not do
      SaveBlock block = blocks[i];
      uint32_t pos;
      std::memcpy(&pos, block.data(), 4);
      SCOPED_TRACE("back to offset " + std::to_string(pos));
      host.SetData(block);
      host.AnswerBreaks(1, 0);
      Model model(doc.Bytes, doc.Kind, doc.Set, i == 0 ? doc.TextStart : pos, pairs);
      ASSERT_EQ(WithoutReadStarts(host.ReadAll()), model.Run());
      pairs = model.PairsAtEnd();
    }
  }
}

// A save block whose position the module never reported, inside a UTF-8 character: reading
// from there sees an "&" the earlier reading had taken as part of that character.
// Inside a supplementary character the bytes read as what they are alone, also at its last
// byte, whose low half the context knew from the earlier reading.
TEST(EntityReferences, RememberedFailureAndAPositionInsideACharacter) {
  const std::string doc = "&a\xf0\x9f\x98\x80&zz";
  for (uint32_t inside : {4u, 5u}) {
    SCOPED_TRACE("restored at offset " + std::to_string(inside));
    FakeHost host(doc);
    ASSERT_EQ(WithoutReadStarts(host.OpenAndReadAll()),
              Model(doc, Coding::Utf8, UnicodeCharSet, 0).Run());
    SaveBlock block = host.GetData();
    std::memcpy(block.data(), &inside, 4);
    host.SetData(block);
    EXPECT_EQ(WithoutReadStarts(host.ReadAll()),
              Model(doc, Coding::Utf8, UnicodeCharSet, inside).Run());
  }
}

// Megabytes of "&a" without ";": the plain rule scans to the end of data at every "&", which
// for this document would take hours. The module must simply get through it.
TEST(EntityReferences, LongTailWithoutSemicolonIsLinear) {
  std::string doc;
  for (int i = 0; i < (1 << 21); ++i)
    doc += "&a";
  FakeHost host(doc);
  CallList calls = WithoutReadStarts(host.OpenAndReadAll());
  ASSERT_EQ(calls.size(), (size_t(1) << 21) + 1);
  EXPECT_EQ(calls.front(), Char('a'));
  EXPECT_EQ(calls.back(), Break(2));

  // Read calls that stop at every line keep the memory: still linear.
  constexpr size_t lineCount = 90000;  // below the host's guard on breaks
  std::string lines;
  for (size_t i = 0; i < lineCount; ++i)
    lines += "&a\n";
  FakeHost stopping(lines);
  stopping.StopAtEveryBreak();
  CallList stopped = WithoutReadStarts(stopping.OpenAndReadAll());
  ASSERT_EQ(stopped.size(), 2 * lineCount);  // the host stops reading after the last line
  EXPECT_EQ(stopped.back(), Break(1));

  // UTF-16 with a 0xFF-low character now and then, each of which ends the pending scans.
  std::u16string units;
  for (int i = 0; i < (1 << 20); ++i)
    units += (i % 100000 == 99999) ? u"\u00FF" : u"&a";
  FakeHost wide(Utf16LE(units));
  EXPECT_EQ(WithoutReadStarts(wide.OpenAndReadAll()).back(), Break(2));
}

}  // namespace
