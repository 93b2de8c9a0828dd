// SPDX-License-Identifier: MIT
// Real-world encodings as a host sees them: no lead byte or cut sequence ever swallows markup,
// supplementary characters keep their two halves wherever a character is read, EUC-JP's
// three-byte characters come as Unicode inside a character-set switch, and the tables of the
// sets read into Unicode agree with glibc's iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "input/labels.h"

using namespace harness;
using namespace std::literals;

namespace {

constexpr uint32_t EucJpCharSet = 0x0F0D0000;

std::string Declared(std::string_view label) {
  return "<?xml version='1.0' encoding='" + std::string(label) + "'?>";
}

// ---- The trail rule ---------------------------------------------------------------------------

struct CutCase {
  const char* Label;
  std::vector<std::string_view> Leads;  // the bytes of a character cut short
  std::string_view Skip;                // bytes after the lead that may continue it
  // (gb18030's digits begin a four-byte sequence, which gives back all but its lead when it
  // stops fitting; the decoder tests show those.)
};
const CutCase CutCases[] = {
    {"shift_jis", {"\x81"sv, "\x9F"sv, "\xE0"sv, "\xFC"sv}, ""},
    {"euc-jp", {"\xA4"sv, "\x8E"sv, "\x8F"sv, "\x8F\xA1"sv}, ""},
    {"gb2312", {"\xB0"sv, "\x80"sv}, ""},
    {"big5", {"\xA4"sv, "\xFE"sv}, ""},
    {"euc-kr", {"\xB0"sv}, ""},
    {"gbk", {"\x81"sv, "\xFE"sv}, "0123456789"},
    {"gb18030", {"\x81"sv, "\xFE"sv}, "0123456789"},
    {"utf-8", {"\xC3"sv, "\xE2"sv, "\xE2\x82"sv, "\xF0"sv, "\xF0\x9F"sv, "\xF0\x9F\x98"sv}, ""},
};

// Each lead in an attribute of either quote, before a byte below 0x40 in the text, and at the
// end of the data: the host sees what it sees with one ordinary character in its place, that
// character being U+FFFD.
TEST(TrailRule, NoLeadByteSwallowsTheByteAfterIt) {
  for (const CutCase& c : CutCases) {
    SCOPED_TRACE(c.Label);
    for (std::string_view lead : c.Leads) {
      for (int m = 0; m < 0x40; ++m) {
        if (c.Skip.find(char(m)) != std::string_view::npos)
          continue;
        SCOPED_TRACE("lead of " + std::to_string(lead.size()) + " bytes, then byte " +
                     std::to_string(m));
        auto doc = [&](std::string_view l) {
          std::string mb(1, char(m));
          return Declared(c.Label) + "<r a='" + std::string(l) + "' b=\"" + std::string(l) + "\">" +
                 std::string(l) + mb + "z" + std::string(l) + "</r>" + std::string(l);
        };
        CallList expected = FakeHost(doc("Q")).OpenAndReadAll();
        for (Call& call : expected)
          if (call == Char('Q'))
            call = Char(0xFFFD);
        FakeHost host(doc(lead));
        EXPECT_EQ(host.OpenAndReadAll(), expected);
      }
    }
  }
}

// ---- Supplementary characters -----------------------------------------------------------------

struct PairCase {
  const char* Name;
  std::string Doc;
  CallList Expected;  // without the read-start calls
};

TEST(SupplementaryCharacters, KeepBothHalvesWhereverTheyAreRead) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const CallList pair = {Char(0xD83D), Char(0xDE00)};
  const PairCase cases[] = {
      {"text, attribute values, an entity name, a reference taken back",
       "<a b='" + emoji + "' c=\"" + emoji + "\">" + emoji + "</a>&" + emoji + ";x&" + emoji + " y",
       {pair, Break(1), Char('x'), pair, Char(' '), Char('y'), Break(2)}},
      {"after a carriage return",
       "\r" + emoji + "\r\n" + emoji,
       {Break(1), pair, Break(1), pair, Break(2)}},
      {"in CDATA, before ] and ]]>",
       "<![CDATA[" + emoji + "]" + emoji + "]]" + emoji + "]]>",
       {pair, Char(']'), pair, Char(']'), Char(']'), pair, Break(1), Break(2)}},
      {"in a comment and a processing instruction",
       "<!--" + emoji + "-->" + "<?p " + emoji + "?>z",
       {Char('z'), Break(2)}},
      {"gb18030",
       Declared("gb18030") + "\x90\x30\x81\x30<a b='\x90\x30\x81\x30'/>\r" +
           "\x90\x30\x81\x30<![CDATA[\x90\x30\x81\x30]]>",
       {Char(0xD800), Char(0xDC00), Special(14), Break(1), Char(0xD800), Char(0xDC00), Char(0xD800),
        Char(0xDC00), Break(1), Break(2)}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(c.Doc, [&](FakeHost& host) {
      EXPECT_EQ(WithoutReadStarts(host.OpenAndReadAll()), c.Expected);
    });
    ReadEveryPrefix(c.Doc);
  }
}

// A read call that stops at the break right after a pair, or right before one, resumes on a
// fresh context with both halves whole.
TEST(SupplementaryCharacters, ResumeNextToAPair) {
  const std::string doc =
      "\xF0\x9F\x98\x80\n\xF0\x9F\x98\x80\r\xF0\x9F\x98\x80</a>\xF0\x9F\x98\x80";
  FakeHost whole(doc);
  CallList expected = WithoutReadStarts(whole.OpenAndReadAll());
  CallList resumed;
  SaveBlock block{};
  for (int reads = 0; reads < 10; ++reads) {
    FakeHost host(doc);
    host.StopAtEveryBreak();
    ASSERT_EQ(host.Open(), 0);
    if (reads > 0)
      host.SetData(block);
    host.Section();
    host.TakeCalls();
    host.Read();
    CallList calls = WithoutReadStarts(host.TakeCalls());
    resumed.insert(resumed.end(), calls.begin(), calls.end());
    block = host.GetData();
    if (host.Proc()->SavedPos >= doc.size())
      break;
  }
  EXPECT_EQ(resumed, expected);
}

// ---- EUC-JP three-byte characters ---------------------------------------------------------------

TEST(EucJp, ThreeByteCharactersComeAsUnicodeInsideASwitch) {
  const CallList u4E02 = {CharSet(UnicodeCharSet), Char(0x4E02), CharSet(EucJpCharSet)};
  const CallList none = {CharSet(UnicodeCharSet), Char(0xFFFD), CharSet(EucJpCharSet)};
  const PairCase cases[] = {
      {"text",
       "a\x8F\xB0\xA1"
       "b\xA4\xA2",
       {Char('a'), u4E02, Char('b'), Char(0xA4A2), Break(2)}},
      {"CDATA",
       "<![CDATA[\x8F\xB0\xA1]\x8F\xB0\xA1]]>",
       {u4E02, Char(']'), u4E02, Break(1), Break(2)}},
      {"after a carriage return", "\r\x8F\xB0\xA1", {Break(1), u4E02, Break(2)}},
      {"a place JIS X 0212 leaves empty", "\x8F\xA1\xA1", {none, Break(2)}},
      {"markup", "<a b='\x8F\xB0\xA1'>z</a>", {Char('z'), Break(1), Break(2)}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ForEachCondition(Declared("euc-jp") + c.Doc, [&](FakeHost& host) {
      EXPECT_EQ(WithoutReadStarts(host.OpenAndReadAll()), c.Expected);
    });
  }
}

// ---- The tables against iconv ---------------------------------------------------------------

// The code points that iconv gives for these bytes, or none when it refuses them.
std::u16string ByIconv(const char* name, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-16LE", name);
  if (cd == iconv_t(-1)) {
    ADD_FAILURE() << "iconv has no " << name;
    return u"";
  }
  char out[64];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size(), outLeft = sizeof out;
  char* o = out;
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  if (r != size_t(-1))  // sets that compose characters (windows-1255) hold the last one back
    r = iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  if (r == size_t(-1) || inLeft != 0)
    return u"";
  std::u16string units;
  for (char* p = out; p < o; p += 2)
    units += char16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
  return units;
}

struct SpotCheck {
  const char* Label;
  const char* IconvName;
  std::vector<std::string_view> Characters;
};
const SpotCheck SpotChecks[] = {
    {"ibm855", "IBM855", {"\x80", "\xA4", "\xEF", "\xFF"}},
    {"ibm866", "IBM866", {"\x80", "\xAF", "\xF0", "\xFF"}},
    {"iso-8859-8-i", "ISO-8859-8", {"\xE0", "\xFA", "\xAA"}},
    {"iso-8859-10", "ISO-8859-10", {"\xA1", "\xBD", "\xFF"}},
    {"iso-8859-13", "ISO-8859-13", {"\xA1", "\xD0", "\xFF"}},
    {"iso-8859-14", "ISO-8859-14", {"\xA1", "\xD0", "\xFF"}},
    {"iso-8859-15", "ISO-8859-15", {"\xA4", "\xBC", "\xE9"}},
    {"iso-8859-16", "ISO-8859-16", {"\xA1", "\xAA", "\xFF"}},
    {"koi8-r", "KOI8-R", {"\xC1", "\xE1", "\xB3", "\x9A"}},
    {"koi8-u", "KOI8-U", {"\xA4", "\xB4", "\xC1"}},
    {"macintosh", "MACINTOSH", {"\x80", "\xA5", "\xD2", "\xDB"}},
    {"windows-874", "CP874", {"\x80", "\xA1", "\xDF", "\xFB"}},
    {"windows-1250", "CP1250", {"\x8A", "\xB9", "\xEA", "\xFF"}},
    {"windows-1251", "CP1251", {"\x80", "\xC0", "\xFF", "\xB9"}},
    {"windows-1252", "CP1252", {"\x80", "\x9F", "\xE9", "\xFF"}},
    {"windows-1253", "CP1253", {"\xA2", "\xC1", "\xFE"}},
    {"windows-1254", "CP1254", {"\xD0", "\xDD", "\xFE"}},
    {"windows-1255", "CP1255", {"\xE0", "\xFA", "\xA4"}},
    {"windows-1257", "CP1257", {"\xC0", "\xE6", "\xFF"}},
    {"windows-1258", "CP1258", {"\xC3", "\xD2", "\xFE"}},
    {"x-mac-cyrillic", "MAC-CYRILLIC", {"\x80", "\xDF", "\xE0"}},
    {"gbk", "GBK", {"\x81\x40", "\xB0\xA1", "\xD6\xD0", "\xFE\x4F", "\xA1\xA1"}},
    {"gb18030",
     "GB18030",
     {"\x81\x40", "\xD6\xD0", "\x81\x30\x81\x30", "\x84\x31\xA4\x38", "\x90\x30\x81\x30",
      "\xE3\x32\x9A\x35"}},
    {"euc-jp", "EUC-JP", {"\x8F\xB0\xA1", "\x8F\xA2\xC3", "\x8F\xED\xE3"}},
};

// A handful of characters of each generated table: the module gives what iconv gives.
TEST(Tables, AgreeWithIconvOnAHandfulOfCharacters) {
  for (const SpotCheck& s : SpotChecks) {
    SCOPED_TRACE(s.Label);
    for (std::string_view bytes : s.Characters) {
      SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
      std::u16string want = ByIconv(s.IconvName, bytes);
      ASSERT_FALSE(want.empty());
      FakeHost host(Declared(s.Label) + std::string(bytes));
      CallList got;
      for (const Call& call : WithoutReadStarts(host.OpenAndReadAll()))
        if (call.Id == EmitCharId)
          got.push_back(call);
      CallList expected;
      for (char16_t u : want)
        expected.push_back(Char(u));
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
