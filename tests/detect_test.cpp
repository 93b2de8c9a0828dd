// Encoding detection as a host sees it: after the open, the save block (SavedPos and the kind
// in Mode), CharSet, the character set the section announces, and the codes the first read
// emits. Most fixtures end with the probe C3 A9, which each kind of decoder reads differently:
// one UTF-8 character, two single bytes, or one double-byte character.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "harness/harness.h"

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

    // Half a mark: its bytes are text, and the third byte goes back to the sniffing, which
    // finds "xml" at offsets 2 to 4.
    {"EF BB then text", "\xEF\xBBxml encoding='big5'>" + std::string(Probe), 0, IdOf("big5"), 0,
     CallList{Char(0xEFBB), Text("xml encoding='big5'>"), DoubleByteProbe}},
    {"EF BF then text", "\xEF\xBFxml encoding='big5'>" + std::string(Probe), 0, IdOf("big5"), 0,
     CallList{Char(0xEFBF), Text("xml encoding='big5'>"), DoubleByteProbe}},
    {"EF BB 41", "\xEF\xBB\x41"s, 1, UnicodeCharSet, 0, CallList{Char(0xFEC1)}},
    {"FE FE is no mark", "\xFE\xFE"s, 1, UnicodeCharSet, 0, CallList{Char(0xFFFD)}},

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
    {"Shift_JIS", "<?xml version='1.0' encoding='Shift_JIS'?>" + std::string(Probe), 0,
     0x13A40000, 0, DoubleByteProbe},
    {"iso-2022-jp starts in single bytes",
     "<?xml version='1.0' encoding='iso-2022-jp'?>" + std::string(Probe), 0, 0x0F0C0000, 0,
     SingleByteProbe},
    {"windows-1256", "<?xml encoding='windows-1256'?>" + std::string(Probe), 0, 0x14E80100, 0,
     SingleByteProbe},
    {"utf-8", "<?xml version='1.0' encoding='utf-8'?>" + std::string(Probe), 1, UnicodeCharSet,
     0, Utf8Probe},
    {"no encoding attribute", "<?xml version='1.0'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     Utf8Probe},
    {"no declaration", std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    {"upper-case XML", "<?XML version='1.0' encoding='iso-8859-1'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"name not in the table", "<?xml version='1.0' encoding='koi8-r'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"empty value", "<?xml version='1.0' encoding=''?>" + std::string(Probe), 1, UnicodeCharSet,
     0, Utf8Probe},
    {"opened by a quotation mark, closed by an apostrophe",
     "<?xml encoding=\"iso-8859-2' '\"?>" + std::string(Probe), 0, IdOf("iso-8859-2"), 0,
     SingleByteProbe},
    {"opened by an apostrophe, closed by a quotation mark",
     "<?xml encoding='euc-jp\" \"'?>" + std::string(Probe), 0, IdOf("euc-jp"), 0,
     DoubleByteProbe},
    {"spaces around the equals sign", "<?xml version = '1.0' encoding  =  'euc-kr' ?>" +
     std::string(Probe), 0, IdOf("euc-kr"), 0, DoubleByteProbe},
    {"other attributes first", "<?xml version='1.0' standalone='yes' encoding='gb2312'?>" +
     std::string(Probe), 0, IdOf("gb2312"), 0, DoubleByteProbe},
    // The word inside the version value is the match; the value taken runs from its closing
    // quote to the next quote.
    {"the word encoding as the version", "<?xml version='encoding' encoding='gb2312'?>" +
     std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    {"any two bytes before xml", "\xAB\xCDxml encoding='big5'>" + std::string(Probe), 0,
     IdOf("big5"), 0, CallList{Char(0xABCD), Text("xml encoding='big5'>"), DoubleByteProbe}},
    {"no quotes", "<?xml encoding=big5?>" + std::string(Probe), 1, UnicodeCharSet, 0, Utf8Probe},
    // The quote closes after the declaration's first '>', where the sniffing and the
    // declaration stop: quotes mean nothing in a processing instruction.
    {"no closing quote", "<?xml encoding='big5>'?>" + std::string(Probe), 1, UnicodeCharSet, 0,
     CallList{Text("'?>"), Utf8Probe}},
    {"encoding is the last word", "<?xml version='1.0' encoding>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"a NUL ends the value", "<?xml encoding='big5\0junk'?>"s + std::string(Probe), 0,
     IdOf("big5"), 0, DoubleByteProbe},
    {"a value longer than any name",
     "<?xml encoding='big5" + std::string(48, ' ') + "'?>" + std::string(Probe), 1,
     UnicodeCharSet, 0, Utf8Probe},
    {"a value far longer than any name",
     "<?xml encoding='" + std::string(1000, 'x') + "'?>" + std::string(Probe), 1, UnicodeCharSet,
     0, Utf8Probe},
    {"UTF-16 without a mark is not recognised",
     Utf16LE("<?xml version='1.0' encoding='iso-8859-1'?>"), 1, UnicodeCharSet, 0, CallList{}},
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
  std::array<uint8_t, 8> save = host.GetData();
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

TEST(Detection, DeclarationUpToItsLimitIsRead) {
  const DetectCase c = {"1020 bytes after xml, then '>'",
                        DeclarationOfLength(1020) + ">" + std::string(Probe), 0, IdOf("big5"),
                        0, DoubleByteProbe};
  ForEachCondition(c.Doc, [&](FakeHost& host) { ExpectDetected(host, c); });
}

struct FailureCase {
  const char* Name;
  std::string Doc;
};
const FailureCase FailureCases[] = {
    {"1021 bytes after xml, then '>'", DeclarationOfLength(1021) + ">" + std::string(Probe)},
    {"no '>' at all", "\xAB\xCDxml" + std::string(3000, 'a')},
    {"the declaration is the whole document and lacks its '>'",
     "<?xml version='1.0' encoding='big5'"s},
    {"the document is <?xml", "<?xml"s},
    {"xml after two other bytes, then nothing", "ABxml"s},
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

// Every character-set row is reached through a declaration, its name in upper case and in
// lower case, with both mixtures of quotes (balanced again for the markup scanner).
TEST(Detection, EveryCharacterSetRowIsSelectedByItsName) {
  const std::set<std::string_view> doubleByte = {"shift_jis", "euc-jp", "gb2312", "big5",
                                                  "euc-kr"};
  for (int row = 5; row < 23; ++row) {  // the rows after the five entities
    std::string name = XmlInit[row].Name;
    std::string upper = name;
    for (char& ch : upper)
      ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const bool isDouble = doubleByte.count(name) != 0;
    for (const std::string& doc :
         {"<?xml version='1.0' encoding=\"" + upper + "' '\"?>",
          "<?xml encoding='" + name + "\" \"'?>"}) {
      SCOPED_TRACE(doc);
      const DetectCase c = {name.c_str(), doc + std::string(Probe), 0, XmlInit[row].Value, 0,
                            isDouble ? DoubleByteProbe : SingleByteProbe};
      FakeHost host(c.Doc);
      ExpectDetected(host, c);
    }
  }
}

// A prefix fails the open exactly when it holds "xml" at offsets 2 to 4 but not the '>'.
TEST(Detection, EveryPrefixOfADocumentOpensOrFailsAsItsDeclarationIsWhole) {
  struct PrefixCase {
    std::string_view Doc;
    bool Sniffed;  // no byte-order mark: the declaration is read
  };
  for (const PrefixCase& c : {
           PrefixCase{"<?xml version='1.0' encoding='Shift_JIS'?>\x81\x40\r\x81"sv, true},
           PrefixCase{"\xEF\xBB\xBF<?xml encoding='big5'?>\xE2\x82\xAC"sv, false},
           PrefixCase{"\xFE\xFF\0<\0?\0x\0m\0l\0>\0\r\xD8\x3D"sv, false},
       }) {
    ReadEveryPrefix(c.Doc);
    size_t close = c.Doc.find('>');
    for (size_t n = 0; n <= c.Doc.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      FakeHost host(c.Doc.substr(0, n));
      EXPECT_EQ(host.Open(), c.Sniffed && n >= 5 && n <= close ? 9 : 0);
    }
  }
}

}  // namespace
