// SPDX-License-Identifier: MIT
// Encoding detection as a host sees it: after the open, the save block (SavedPos and the kind
// in Mode), CharSet, the character set the section announces, and the codes the first read
// emits. Most fixtures end with the probe C3 A9, which each kind of decoder reads differently:
// one UTF-8 character, two single bytes, or one double-byte character.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "harness/harness.h"
#include "input/declaration.h"
#include "input/decoders.h"
#include "input/labels.h"
#include "input/tables.h"
#include "module/charsets.h"
#include "libxmltext/convert.h"

using namespace harness;
using namespace std::literals;

namespace {

constexpr std::string_view Probe = "\xC3\xA9";
const CallList Utf8Probe = {Char(0xE9)};
const CallList SingleByteProbe = {Char(0xC3), Char(0xA9)};
const CallList DoubleByteProbe = {Char(0xC3A9)};

// The id of a character-set row, found by its name.
uint32_t IdOf(std::string_view name) {
  for (const XmlInitRow& row : XmlInit)
    if (name == row.Name)
      return row.Value;
  ADD_FAILURE() << "no row named " << name;
  return 0;
}

std::string Utf16BE(std::string_view ascii) {
  std::string out;
  for (char ch : ascii) {
    out += '\0';
    out += ch;
  }
  return out;
}

std::string Utf16LE(std::string_view ascii) {
  std::string out;
  for (char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}

struct DetectCase {
  const char* Name;
  std::string Doc;
  uint16_t Kind;
  uint32_t CharSet;  // 0: a byte-order mark decided
  uint32_t SavedPos;
  CallList Text;  // what the first read emits before its kind-2 break
};

const DetectCase DetectCases[] = {
    // Byte-order marks; the byte order shows in the code.
    {"UTF-16BE mark", "\xFE\xFF\x20\xAC"s, 2, 0, 2, CallList{Char(0x20AC)}},
    {"UTF-16LE mark", "\xFF\xFE\xAC\x20"s, 3, 0, 2, CallList{Char(0x20AC)}},
    {"UTF-8 mark EF BB BF", "\xEF\xBB\xBF" + std::string(Probe), 1, 0, 3, Utf8Probe},
    {"UTF-8 mark EF BF BE", "\xEF\xBF\xBE" + std::string(Probe), 1, 0, 3, Utf8Probe},
    {"UTF-16BE mark alone", "\xFE\xFF"s, 2, 0, 2, CallList{}},
    {"UTF-16LE mark alone", "\xFF\xFE"s, 3, 0, 2, CallList{}},
    {"UTF-8 mark alone", "\xEF\xBB\xBF"s, 1, 0, 3, CallList{}},
    {"a mark hides the declaration",
     "\xFE\xFF" + Utf16BE("<?xml version='1.0' encoding='iso-8859-1'?>") + "\x00\xE9"s, 2, 0, 2,
     CallList{Char(0xE9)}},
    {"a UTF-8 mark hides the declaration",
     "\xEF\xBB\xBF<?xml encoding='iso-8859-1'?>" + std::string(Probe), 1, 0, 3, Utf8Probe},

    // Half a mark: its bytes are text (a maximal subpart that "x" cannot continue), and a
    // document that does not begin with "<?" has no declaration.
    {"EF BB then text", "\xEF\xBBxml encoding='big5'>" + std::string(Probe), 1, UnicodeCharSet, 0,
     CallList{Char(0xFFFD), Text("xml encoding='big5'>"), Utf8Probe}},
    {"EF BF then text", "\xEF\xBFxml encoding='big5'>" + std::string(Probe), 1, UnicodeCharSet, 0,
     CallList{Char(0xFFFD), Text("xml encoding='big5'>"), Utf8Probe}},
    // EF BB is a maximal subpart that 41 cannot continue; FE is no UTF-8 byte at all.
    {"EF BB 41", "\xEF\xBB\x41"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD), Char('A')}},
    {"FE FE is no mark", "\xFE\xFE"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD), Char(0xFFFD)}},

    // Short documents.
    {"empty", ""s, 1, UnicodeCharSet, 0, CallList{}},
    {"one byte", "A"s, 1, UnicodeCharSet, 0, CallList{Char('A')}},
    {"one byte of a mark", "\xEF"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD)}},
    {"EF BB", "\xEF\xBB"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD)}},
    {"EF BF", "\xEF\xBF"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD)}},
    {"FE", "\xFE"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD)}},
    {"two bytes and xm", "<?xm"s, 1, UnicodeCharSet, 0, CallList{}},

    // Declarations.
    {"iso-8859-1", "<?xml version='1.0' encoding='iso-8859-1'?>" + std::string(Probe), 0,
     0x00080101, 0, SingleByteProbe},
    {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + std::string(Probe), 0,
     0x00080101, 0, SingleByteProbe},
    {"Iso-8859-1", "<?xml version='1.0' encoding='Iso-8859-1'?>" + std::string(Probe), 0,
     0x00080101, 0, SingleByteProbe},
    // C3 and A9 are both half-width katakana, one byte each.
    {"Shift_JIS", "<?xml version='1.0' encoding='Shift_JIS'?>" + std::string(Probe), 0, 0x13A40000,
     0, SingleByteProbe},
    {"Shift_JIS pair", "<?xml version='1.0' encoding='Shift_JIS'?>\x81\x40"s, 0, 0x13A40000, 0,
     CallList{Char(0x8140)}},
    {"iso-2022-jp starts in single bytes",
     "<?xml version='1.0' encoding='iso-2022-jp'?>" + std::string(Probe), 0, 0x0F0C0000, 0,
     SingleByteProbe},
    {"windows-1256", "<?xml encoding='windows-1256'?>" + std::string(Probe), 0, 0x14E80100, 0,
     SingleByteProbe},
    {"utf-8", "<?xml version='1.0' encoding='utf-8'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"no encoding attribute", "<?xml version='1.0'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"no declaration", std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    {"upper-case XML", "<?XML version='1.0' encoding='iso-8859-1'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"label not in the table", "<?xml version='1.0' encoding='koi8-x'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"a label of a set without a row reads through its table",
     "<?xml version='1.0' encoding='koi8-r'?>" + std::string(Probe), 4, UnicodeCharSet, 0,
     CallList{Char(0x0446), Char(0x2558)}},
    {"white space around the label is trimmed",
     "<?xml version='1.0' encoding=' \t latin1\r\n '?>" + std::string(Probe), 0, 0x00080101, 0,
     SingleByteProbe},
    {"white space inside the label is not", "<?xml encoding='latin 1'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"gb18030", "<?xml encoding='GB18030'?>" + std::string(Probe), 4, UnicodeCharSet, 0,
     CallList{Char(0x8305)}},
    {"a UTF-16 label in a byte declaration reads as UTF-8",
     "<?xml encoding='utf-16'?>" + std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    {"empty value", "<?xml version='1.0' encoding=''?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"opened by a quotation mark, closed by an apostrophe",
     "<?xml encoding=\"iso-8859-2' '\"?>" + std::string(Probe), 0, IdOf("iso-8859-2"), 0,
     SingleByteProbe},
    {"opened by an apostrophe, closed by a quotation mark",
     "<?xml encoding='euc-jp\" \"'?>" + std::string(Probe), 0, IdOf("euc-jp"), 0, DoubleByteProbe},
    {"spaces around the equals sign",
     "<?xml version = '1.0' encoding  =  'euc-kr' ?>" + std::string(Probe), 0, IdOf("euc-kr"), 0,
     DoubleByteProbe},
    {"other attributes first",
     "<?xml version='1.0' standalone='yes' encoding='gb2312'?>" + std::string(Probe), 0,
     IdOf("gb2312"), 0, DoubleByteProbe},
    // The word inside the version value is the match; the value taken runs from its closing
    // quote to the next quote.
    {"the word encoding as the version",
     "<?xml version='encoding' encoding='gb2312'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    // Only "<?xml" and white space at the very start make a declaration.
    {"two other bytes before xml", "\xAB\xCDxml encoding='big5'>" + std::string(Probe), 1,
     UnicodeCharSet, 0, CallList{Char(0xFFFD), Char(0xFFFD), Text("xml encoding='big5'>"), Utf8Probe}},
    {"a name that begins with xml", "<axml encoding=\"koi8-r\">" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"a comment line that holds xml", "# xmlfilter encoding='big5'\n"s + std::string(Probe), 1,
     UnicodeCharSet, 0, CallList{Text("# xmlfilter encoding='big5'"), Break(1), Utf8Probe}},
    {"an instruction whose name begins with xml",
     "<?xml-stylesheet href='a' encoding='big5'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"xml and no white space", "<?xmlencoding='big5'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"a declaration after white space", " <?xml encoding='big5'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, CallList{Char(' '), Utf8Probe}},
    {"xml and a tab", "<?xml\tencoding='big5'?>" + std::string(Probe), 0, IdOf("big5"), 0,
     DoubleByteProbe},
    {"xml and a line end", "<?xml\r\nencoding='big5'?>" + std::string(Probe), 0, IdOf("big5"), 0,
     DoubleByteProbe},
    {"<?xml and nothing more", "<?xml"s, 1, UnicodeCharSet, 0, CallList{}},
    {"no quotes", "<?xml encoding=big5?>" + std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    // The quote closes after the declaration's first '>', where the sniffing stops; the
    // instruction ends only at its "?>" (quotes mean nothing in it).
    {"no closing quote", "<?xml encoding='big5>'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"encoding is the last word", "<?xml version='1.0' encoding?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"a NUL ends the value", "<?xml encoding='big5\0junk'?>"s + std::string(Probe), 0, IdOf("big5"),
     0, DoubleByteProbe},
    {"a value longer than any name",
     "<?xml encoding='big5" + std::string(48, 'x') + "'?>" + std::string(Probe), 1, UnicodeCharSet,
     0, Utf8Probe},
    {"a label followed by more white space than any label is long",
     "<?xml encoding='big5" + std::string(60, ' ') + "'?>" + std::string(Probe), 0, IdOf("big5"), 0,
     DoubleByteProbe},
    {"a value far longer than any name",
     "<?xml encoding='" + std::string(1000, 'x') + "'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    // Without a mark, "<?" in UTF-16 is a UTF-16 declaration; its label changes nothing and
    // the text starts at offset 0.
    {"UTF-16LE without a mark", Utf16LE("<?xml version='1.0' encoding='UTF-16'?>") + "\xAC\x20"s, 3,
     UnicodeCharSet, 0, CallList{Char(0x20AC)}},
    {"UTF-16BE without a mark",
     Utf16BE("<?xml version='1.0' encoding='iso-8859-1'?>") + "\x20\xAC"s, 2, UnicodeCharSet, 0,
     CallList{Char(0x20AC)}},
    {"UTF-16LE <? alone", Utf16LE("<?"), 3, UnicodeCharSet, 0, CallList{}},
    {"3C 00 then other bytes is no UTF-16", "\x3C\x00\x41\x00"s, 1, UnicodeCharSet, 0, CallList{}},
};

// The declaration's first five bytes and then exactly n bytes before the '>', ending in an
// encoding attribute, so that the text kept must hold all of them to find it.
std::string DeclarationOfLength(size_t n) {
  constexpr std::string_view tail = " encoding='big5'";
  return "<?xml" + std::string(n - tail.size(), ' ') + std::string(tail);
}

void ExpectDetected(FakeHost& host, const DetectCase& c) {
  ASSERT_EQ(host.Open(), 0);
  EXPECT_EQ(host.Proc()->CharSet, c.CharSet);
  SaveBlock save = host.GetData();
  uint32_t savedPos;
  uint16_t mode;
  std::memcpy(&savedPos, save.data(), 4);
  std::memcpy(&mode, save.data() + 4, 2);
  EXPECT_EQ(savedPos, c.SavedPos);
  EXPECT_EQ(mode, c.Kind);
  host.Section();
  EXPECT_EQ(host.TakeCalls(),
            (CallList{SectionStart(), CharSet(c.CharSet != 0 ? c.CharSet : UnicodeCharSet),
                      SectionFlags(0x8000)}));
  host.Read();
  CallList read = host.TakeCalls();
  EXPECT_EQ(read, (CallList{ReadStart(), c.Text, Break(2)}));
}

TEST(Detection, ChoosesTheDecoderKindAndCharacterSet) {
  for (const DetectCase& c : DetectCases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(c.Doc, [&](FakeHost& host) { ExpectDetected(host, c); });
  }
}

// Closed by a bare '>': the markup scanner ends the declaration there, since a "<" follows.
TEST(Detection, DeclarationUpToItsLimitIsRead) {
  const DetectCase c = {"1020 bytes after xml, then '>'",
                        DeclarationOfLength(1020) + "><r>" + std::string(Probe),
                        0,
                        IdOf("big5"),
                        0,
                        DoubleByteProbe};
  ForEachCondition(c.Doc, [&](FakeHost& host) { ExpectDetected(host, c); });
}

struct FailureCase {
  const char* Name;
  std::string Doc;
};
const FailureCase FailureCases[] = {
    {"1021 bytes after xml, then '>'", DeclarationOfLength(1021) + ">" + std::string(Probe)},
    {"no '>' at all", "<?xml " + std::string(3000, 'a')},
    {"the declaration is the whole document and lacks its '>'",
     "<?xml version='1.0' encoding='big5'"s},
    {"the document is <?xml and a space", "<?xml "s},
    {"a UTF-16 declaration without its '>'", Utf16LE("<?xml version='1.0'")},
};

TEST(Detection, DeclarationWithoutItsCloseFailsTheOpen) {
  for (const FailureCase& c : FailureCases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(c.Doc, [&](FakeHost& host) {
      EXPECT_EQ(host.Open(), 9);
      EXPECT_EQ(host.Proc()->SavedPos, 0u);
      EXPECT_EQ(host.Proc()->CharSet, UnicodeCharSet);
    });
  }
}

// xmltext's --info and libxmltext's result read the label from the document's first bytes by
// the rule detection reads it by, odd declarations included: the label found there is the one
// whose set the module reads the document in.
TEST(Detection, TheLabelInTheFirstBytesIsTheOneDetectionReads) {
  struct LabelCase {
    const char* Name;
    std::string Doc;
    const char* Label;  // null: none
    uint32_t CharSet;   // after the open
  };
  const uint32_t latin2 = IdOf("iso-8859-2");
  const LabelCase cases[] = {
      {"plain", "<?xml version='1.0' encoding='iso-8859-2'?>", "iso-8859-2", latin2},
      {"white space around '='", "<?xml encoding = 'iso-8859-2' ?>", "iso-8859-2", latin2},
      {"no '='", "<?xml encoding 'iso-8859-2'?>", "iso-8859-2", latin2},
      {"quotes of both kinds", "<?xml encoding='iso-8859-2\"?>", "iso-8859-2", latin2},
      {"a NUL ends the value", "<?xml encoding='iso-8859-2\0x'?>"s, "iso-8859-2", latin2},
      {"an empty value", "<?xml encoding=''?>", "", UnicodeCharSet},
      {"a '>' in the value ends the declaration", "<?xml encoding='iso-8859-2>'?>", nullptr,
       UnicodeCharSet},
      {"no white space after xml", "<?xmlencoding='iso-8859-2'?>", nullptr, UnicodeCharSet},
      {"not at the start", " <?xml encoding='iso-8859-2'?>", nullptr, UnicodeCharSet},
      {"'>' too far", DeclarationOfLength(1021) + ">", nullptr, UnicodeCharSet},
      // A UTF-16 declaration's label changes nothing, and none is read behind a mark.
      {"UTF-16 without a mark", Utf16LE("<?xml encoding='iso-8859-2'?>"), "iso-8859-2",
       UnicodeCharSet},
      {"behind a UTF-8 mark", "\xEF\xBB\xBF<?xml encoding='iso-8859-2'?>", "iso-8859-2", 0},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Declaration d;
    bool found =
        ReadDeclarationAtStart(reinterpret_cast<const uint8_t*>(c.Doc.data()), c.Doc.size(), d);
    EXPECT_EQ(found, c.Label != nullptr);
    if (found && c.Label != nullptr) {
      EXPECT_EQ(std::string(d.Label, d.LabelLength), c.Label);
    }
    FakeHost host(c.Doc);
    host.Open();
    EXPECT_EQ(host.Proc()->CharSet, c.CharSet);
  }
}

// Every character-set row is reached through a declaration, its name in upper case and in
// lower case, with both mixtures of quotes (balanced again for the markup scanner).
TEST(Detection, EveryCharacterSetRowIsSelectedByItsName) {
  // Shift_JIS reads C3 and A9 as one-byte katakana.
  const std::set<std::string_view> doubleByte = {"euc-jp", "gb2312", "big5", "euc-kr"};
  for (int row = 5; row < 23; ++row) {  // the rows after the five entities
    std::string name = XmlInit[row].Name;
    std::string upper = name;
    for (char& ch : upper)
      ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const bool isDouble = doubleByte.count(name) != 0;
    for (const std::string& doc : {"<?xml version='1.0' encoding=\"" + upper + "' '\"?>",
                                   "<?xml encoding='" + name + "\" \"'?>"}) {
      SCOPED_TRACE(doc);
      const DetectCase c = {name.c_str(),
                            doc + std::string(Probe),
                            0,
                            XmlInit[row].Value,
                            0,
                            isDouble ? DoubleByteProbe : SingleByteProbe};
      FakeHost host(c.Doc);
      ExpectDetected(host, c);
    }
  }
}

// A prefix fails the open exactly when it holds "<?xml" and a white-space character but not
// the '>'.
TEST(Detection, EveryPrefixOfADocumentOpensOrFailsAsItsDeclarationIsWhole) {
  struct PrefixCase {
    std::string_view Doc;
    bool Sniffed;  // no byte-order mark: the declaration is read
    size_t Unit;   // bytes per declaration character
  };
  for (const PrefixCase& c : {
           PrefixCase{"<?xml version='1.0' encoding='Shift_JIS'?>\x81\x40\r\x81"sv, true, 1},
           PrefixCase{"\xEF\xBB\xBF<?xml encoding='big5'?>\xE2\x82\xAC"sv, false, 1},
           PrefixCase{"\xFE\xFF\0<\0?\0x\0m\0l\0>\0\r\xD8\x3D"sv, false, 2},
           PrefixCase{"<\0?\0x\0m\0l\0 \0>\0\r\0\x3D\xD8"sv, true, 2},
       }) {
    ReadEveryPrefix(c.Doc);
    size_t close = c.Doc.find('>');
    for (size_t n = 0; n <= c.Doc.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      FakeHost host(c.Doc.substr(0, n));
      EXPECT_EQ(host.Open(), c.Sniffed && n >= 6 * c.Unit && n < close + c.Unit ? 9 : 0);
    }
  }
}

// ---- Labels ----------------------------------------------------------------------------------

// What a declaration naming the set gives: its row's id and decoder, or a table into Unicode
// (kind 4), or UTF-8. The probe tells the decoders apart.
void ExpectLabelReads(const std::string& label, const EncodingSet& set) {
  SCOPED_TRACE("label '" + label + "' of " + set.Name);
  std::string doc = "<?xml version='1.0' encoding='" + label + "'?>" + std::string(Probe);
  FakeHost host(doc);
  ASSERT_EQ(host.Open(), 0);
  uint16_t kind = uint16_t(host.GetData()[4]);
  if (set.Kind == ReadAsRow) {
    EXPECT_EQ(host.Proc()->CharSet, XmlInit[set.Row].Value);
    EXPECT_EQ(kind, ModeKindCharSet);
    return;
  }
  EXPECT_EQ(host.Proc()->CharSet, UnicodeCharSet);
  CallList text = host.OpenAndRead();
  if (set.Kind == ReadAsUtf8 || set.Kind == ReadAsUtf16) {
    EXPECT_EQ(kind, ModeKindUtf8);
    CallList expected = {ReadStart(), Utf8Probe, Break(2)};
    if (label.find('/') != std::string::npos)  // a "/" in the declaration, as in a tag
      expected.insert(expected.begin() + 1, Special(InnerSlashSpecial));
    EXPECT_EQ(text, expected);
    return;
  }
  EXPECT_EQ(kind, ModeKindTable);
  ASSERT_EQ(text.size(), set.Kind == ReadAsTable ? 4u : 3u);  // two bytes, or one pair
}

// Every label of the list, as written there, in upper case and with white space around it.
TEST(Labels, EveryLabelReadsAsItsSetSays) {
  for (const EncodingSet& set : EncodingSets) {
    std::string_view labels = set.Labels;
    for (size_t at = 0; at < labels.size();) {
      size_t end = std::min(labels.find(' ', at), labels.size());
      std::string label(labels.substr(at, end - at));
      at = end + 1;
      std::string upper = label;
      for (char& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
      ExpectLabelReads(label, set);
      ExpectLabelReads(" " + upper + "\t", set);
    }
  }
}

// The labels that real documents carry, with the set each must name.
TEST(Labels, CommonLabelsNameTheirSets) {
  const std::pair<const char*, const char*> Cases[] = {
      {"latin1", "iso-8859-1"},
      {"l1", "iso-8859-1"},
      {"ISO_8859-1", "iso-8859-1"},
      {"iso8859-1", "iso-8859-1"},
      {"cp819", "iso-8859-1"},
      {"ASCII", "us-ascii"},
      {"ansi_x3.4-1968", "us-ascii"},
      {"latin2", "iso-8859-2"},
      {"tis-620", "iso-8859-11"},
      {"sjis", "shift_jis"},
      {"shift-jis", "shift_jis"},
      {"ms_kanji", "shift_jis"},
      {"csshiftjis", "shift_jis"},
      {"x-sjis", "shift_jis"},
      {"windows-31j", "shift_jis"},
      {"cp932", "shift_jis"},
      {"eucjp", "euc-jp"},
      {"euc_jp", "euc-jp"},
      {"x-euc-jp", "euc-jp"},
      {"gb_2312", "gb2312"},
      {"chinese", "gb2312"},
      {"csgb2312", "gb2312"},
      {"euc-cn", "gb2312"},
      {"big5-hkscs", "big5"},
      {"cn-big5", "big5"},
      {"csbig5", "big5"},
      {"cp950", "big5"},
      {"ks_c_5601-1987", "euc-kr"},
      {"korean", "euc-kr"},
      {"windows-949", "euc-kr"},
      {"cp949", "euc-kr"},
      {"uhc", "euc-kr"},
      {"cp1256", "windows-1256"},
      {"ibm866", "ibm866"},
      {"cp866", "ibm866"},
      {"iso-8859-10", "iso-8859-10"},
      {"iso-8859-13", "iso-8859-13"},
      {"iso-8859-14", "iso-8859-14"},
      {"ISO-8859-15", "iso-8859-15"},
      {"latin-9", "iso-8859-15"},
      {"iso-8859-16", "iso-8859-16"},
      {"iso-8859-8-i", "iso-8859-8-i"},
      {"KOI8-R", "koi8-r"},
      {"koi8-u", "koi8-u"},
      {"macintosh", "macintosh"},
      {"windows-874", "windows-874"},
      {"cp1250", "windows-1250"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"},
      {"windows-1255", "windows-1255"},
      {"windows-1257", "windows-1257"},
      {"windows-1258", "windows-1258"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"MacCyrillic", "x-mac-cyrillic"},
      {"x-MacUkraine", "x-mac-cyrillic"},
      {"x-MacRoman", "macintosh"},
      {"SJIS", "shift_jis"},
      {"Windows-31J", "shift_jis"},
      {"eucJP", "euc-jp"},
      {"ujis", "euc-jp"},
      {"jis", "iso-2022-jp"},
      {"latin-1", "iso-8859-1"},
      {"ISO8859_1", "iso-8859-1"},
      {"Cp1252", "windows-1252"},
      {"MS-ANSI", "windows-1252"},
      {"x-windows-949", "euc-kr"},
      {"big5hkscs", "big5"},
      {"EUC-CN", "gb2312"},
      {"TIS620", "iso-8859-11"},
      {"UTF8", "utf-8"},
      {"UnicodeLittle", "utf-16"},
      {"KOI8-RU", "koi8-u"},
      {"ibm855", "ibm855"},
      {"gbk", "gbk"},
      {"cp936", "gbk"},
      {"x-gbk", "gbk"},
      {"windows-936", "gbk"},
      {"gb18030", "gb18030"},
      {"UTF-16", "utf-16"},
      {"utf8", "utf-8"},
      {"iso-2022-kr", nullptr},
      {"", nullptr},
      {"latin1x", nullptr},
  };
  for (const auto& [label, name] : Cases) {
    SCOPED_TRACE(label);
    const EncodingSet* set = FindEncodingSet(label, std::strlen(label));
    EXPECT_STREQ(set != nullptr ? set->Name : nullptr, name);
  }
}

// Each set read through a table has its table, and each row's name is its row's.
TEST(Labels, EverySetHasItsTableOrRow) {
  for (const EncodingSet& set : EncodingSets) {
    SCOPED_TRACE(set.Name);
    if (set.Kind == ReadAsRow) {
      EXPECT_STREQ(XmlInit[set.Row].Name, set.Name);
    }
    if (set.Kind != ReadAsTable)
      continue;
    int found = 0;
    for (int i = 0; i < SingleByteTableCount; ++i)
      found += std::strcmp(SingleByteTables[i].Name, set.Name) == 0;
    EXPECT_EQ(found, 1);
  }
}

// ---- The list of character sets ------------------------------------------------------------

// Every row of XmlInit, named by each of its labels, is announced as its row's id and read by
// the decoder of its kind of codes, which the probe tells apart; the converter names that id
// as the row does and converts its codes as the list says. The texts are written out here.
TEST(CharSets, EveryRowAndLabelResolvesToItsDecoderAndConverterName) {
  constexpr std::string_view probe = "\x81\x40\xC3\xA9\x8F\xB0\xA1";
  const std::u16string singleBytes = u"\x81\x40\xC3\xA9\x8F\xB0\xA1";
  const std::pair<uint8_t, std::u16string> textOf[] = {
      {CodesSingleByte, singleBytes},
      {CodesAscii, singleBytes},
      {CodesJis, singleBytes},  // until an escape sequence
      {CodesShiftJis, u"\x8140\xC3\xA9\x8FB0\xA1"},
      {CodesDoubleByte, u"\x8140\xC3A9\x8FB0\xFFFD"},
      {CodesEucJp, u"\x8140\xC3A9" + std::u16string(1, char16_t(Jis0212Char(0xB0, 0xA1)))},
  };
  int rowsNamed = 0;
  for (int row = FirstCharSetRow; row < FirstCharSetRow + CharSetRowCount; ++row) {
    const CharSetRow& set = CharSetRows[row - FirstCharSetRow];
    SCOPED_TRACE(set.Name);
    EXPECT_STREQ(XmlInit[row].Name, set.Name);
    EXPECT_EQ(XmlInit[row].Value, set.Id);
    EXPECT_STREQ(xmlconvert::CharSetName(set.Id), set.Name);
    const char* readAs = xmlconvert::ReadAsName(set.Id);
    ASSERT_NE(readAs, nullptr);
    EXPECT_STREQ(readAs, set.Codes == CodesJis ? "ISO-2022-JP"
                         : set.ConvertAs       ? set.ConvertAs
                                               : "US-ASCII");
    const std::u16string* text = nullptr;
    for (const auto& [codes, chars] : textOf)
      if (codes == set.Codes)
        text = &chars;
    ASSERT_NE(text, nullptr) << "no text for codes " << int(set.Codes);
    for (const EncodingSet& labels : EncodingSets) {
      if (labels.Kind != ReadAsRow || labels.Row != row)
        continue;
      ++rowsNamed;
      std::string_view list = labels.Labels;
      for (size_t at = 0; at < list.size();) {
        size_t end = std::min(list.find(' ', at), list.size());
        std::string label(list.substr(at, end - at));
        at = end + 1;
        SCOPED_TRACE(label);
        FakeHost host("<?xml version='1.0' encoding='" + label + "'?>" + std::string(probe));
        ASSERT_EQ(host.Open(), 0);
        EXPECT_EQ(host.Proc()->CharSet, XmlInit[row].Value);
        EXPECT_EQ(CharsOf(host.OpenAndRead()), *text);
      }
    }
  }
  EXPECT_EQ(rowsNamed, CharSetRowCount);  // each row by one entry of the label list
}

}  // namespace
