// SPDX-License-Identifier: MIT
// The character decoders and their give-back, as a host sees them: the codes the read loop
// emits for small byte fixtures, each behind a byte-order mark or a declaration that chooses
// the decoder. A character is given back after a carriage return (one character) and after a
// "]" in CDATA content (two characters), so reading a fixture in those places checks that each
// decoder records exactly the bytes it took.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

using namespace harness;
using namespace std::literals;

namespace {

enum class Enc { Utf8, Utf16LE, Utf16BE, ShiftJis, EucJp, Big5, Iso2022Jp, Windows1252, Gb18030 };

const char* NameOf(Enc e) {
  switch (e) {
    case Enc::Utf8: return "UTF-8";
    case Enc::Utf16LE: return "UTF-16LE";
    case Enc::Utf16BE: return "UTF-16BE";
    case Enc::ShiftJis: return "Shift_JIS";
    case Enc::EucJp: return "EUC-JP";
    case Enc::Big5: return "Big5";
    case Enc::Iso2022Jp: return "ISO-2022-JP";
    case Enc::Windows1252: return "windows-1252";
    case Enc::Gb18030: return "gb18030";
  }
  return "?";
}

bool IsUtf16(Enc e) { return e == Enc::Utf16LE || e == Enc::Utf16BE; }

// ASCII text as the encoding spells it.
std::string Ascii(Enc e, std::string_view text) {
  if (!IsUtf16(e))
    return std::string(text);
  std::string out;
  for (char ch : text) {
    out += e == Enc::Utf16LE ? ch : '\0';
    out += e == Enc::Utf16LE ? '\0' : ch;
  }
  return out;
}

// The bytes that choose the decoder; the text starts after them.
std::string Prefix(Enc e) {
  switch (e) {
    case Enc::Utf8: return "\xEF\xBB\xBF";
    case Enc::Utf16LE: return "\xFF\xFE";
    case Enc::Utf16BE: return "\xFE\xFF";
    case Enc::ShiftJis: return "<?xml version='1.0' encoding='Shift_JIS'?>";
    case Enc::EucJp: return "<?xml version='1.0' encoding='EUC-JP'?>";
    case Enc::Big5: return "<?xml version='1.0' encoding='Big5'?>";
    case Enc::Iso2022Jp: return "<?xml version='1.0' encoding='iso-2022-jp'?>";
    case Enc::Windows1252: return "<?xml version='1.0' encoding='windows-1252'?>";
    case Enc::Gb18030: return "<?xml version='1.0' encoding='gb18030'?>";
  }
  return "";
}

struct DecodeCase {
  const char* Name;
  Enc Encoding;
  std::string_view Bytes;
  std::vector<uint16_t> Codes;  // in order; 0 is a NUL
};
const DecodeCase DecodeCases[] = {
    {"one byte", Enc::Utf8, "A"sv, {'A'}},
    {"two bytes", Enc::Utf8, "\xC3\xA9"sv, {0xE9}},
    {"three bytes", Enc::Utf8, "\xE2\x82\xAC"sv, {0x20AC}},
    {"lowest of three bytes", Enc::Utf8, "\xE0\xA0\x80"sv, {0x0800}},
    {"U+FFFD itself", Enc::Utf8, "\xEF\xBF\xBD"sv, {0xFFFD}},
    {"four bytes are two halves", Enc::Utf8, "\xF0\x9F\x98\x80"sv, {0xD83D, 0xDE00}},
    {"lowest supplementary", Enc::Utf8, "\xF0\x90\x80\x80"sv, {0xD800, 0xDC00}},
    {"highest code point", Enc::Utf8, "\xF4\x8F\xBF\xBF"sv, {0xDBFF, 0xDFFF}},
    {"two pairs in a row",
     Enc::Utf8,
     "\xF0\xA0\xAE\xB7\xF0\x9F\x98\x80"sv,
     {0xD842, 0xDFB7, 0xD83D, 0xDE00}},
    // Maximal subparts: one U+FFFD each, and the byte that cannot continue is read afresh.
    {"a lone continuation byte is one replacement of one byte",
     Enc::Utf8,
     "\x80\x41"sv,
     {0xFFFD, 'A'}},
    {"continuation after a whole character", Enc::Utf8, "\xC3\xA9\xA9"sv, {0xE9, 0xFFFD}},
    {"a byte that cannot continue is not taken", Enc::Utf8, "\xC3\x41"sv, {0xFFFD, 'A'}},
    {"a lead after a lead", Enc::Utf8, "\xE2\xC3\xA9"sv, {0xFFFD, 0xE9}},
    {"overlong NUL", Enc::Utf8, "\xC0\x80\x41"sv, {0xFFFD, 0xFFFD, 'A'}},
    {"overlong three bytes", Enc::Utf8, "\xE0\x80\xAF"sv, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"overlong four bytes", Enc::Utf8, "\xF0\x8F\xBF\xBF"sv, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    {"encoded surrogate", Enc::Utf8, "\xED\xA0\x80"sv, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"above U+10FFFF", Enc::Utf8, "\xF4\x90\x80\x80"sv, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    {"F5 to FF are no lead",
     Enc::Utf8,
     "\xF5\xF8\xFC\xFE\xFF\x41"sv,
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 'A'}},
    {"lead F0 before letters",
     Enc::Utf8,
     "\xF0"
     "ABC"sv,
     {0xFFFD, 'A', 'B', 'C'}},
    {"three of four bytes, then a letter", Enc::Utf8, "\xF0\x9F\x98\x41"sv, {0xFFFD, 'A'}},
    {"two of four bytes, then a lead", Enc::Utf8, "\xF0\x9F\xC3\xA9"sv, {0xFFFD, 0xE9}},
    // The examples of the Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal
    // Subparts" (tables 3-8 to 3-11).
    {"Unicode: mixed",
     Enc::Utf8,
     "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     {0x61, 0xFFFD, 0xFFFD, 0xFFFD, 0x62, 0xFFFD, 0x63, 0xFFFD, 0xFFFD, 0x64}},
    {"Unicode: non-shortest forms",
     Enc::Utf8,
     "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41"sv,
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x41}},
    {"Unicode: ill-formed sequences for surrogates",
     Enc::Utf8,
     "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41"sv,
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x41}},
    {"Unicode: other ill-formed sequences",
     Enc::Utf8,
     "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42"sv,
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x41, 0xFFFD, 0xFFFD, 0x42}},
    {"Unicode: truncated sequences",
     Enc::Utf8,
     "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"sv,
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x41}},
    {"two-byte character cut off", Enc::Utf8, "\xC3"sv, {0xFFFD}},
    {"three-byte character cut off", Enc::Utf8, "\xE2\x82"sv, {0xFFFD}},
    {"four-byte character cut off", Enc::Utf8, "\xF0\x9F\x98"sv, {0xFFFD}},
    {"FF at the end", Enc::Utf8, "A\xFF"sv, {'A', 0xFFFD}},

    {"low byte first", Enc::Utf16LE, "\xAC\x20"sv, {0x20AC}},
    {"line feed byte in the high half", Enc::Utf16LE, "\x00\x0A"sv, {0x0A00}},
    {"surrogates are code units", Enc::Utf16LE, "\x3D\xD8\x00\xDE"sv, {0xD83D, 0xDE00}},
    {"NUL unit", Enc::Utf16LE, "\x00\x00\x41\x00"sv, {0, 'A'}},
    {"odd byte at the end", Enc::Utf16LE, "\x41\x00\x42"sv, {'A', 0xFFFD}},
    {"one byte only", Enc::Utf16LE, "\x42"sv, {0xFFFD}},

    {"high byte first", Enc::Utf16BE, "\x20\xAC"sv, {0x20AC}},
    {"line feed byte in the high half", Enc::Utf16BE, "\x0A\x00"sv, {0x0A00}},
    {"NUL unit", Enc::Utf16BE, "\x00\x00\x00\x41"sv, {0, 'A'}},
    {"odd byte at the end", Enc::Utf16BE, "\x00\x41\x00"sv, {'A', 0xFFFD}},

    {"one byte below 80", Enc::ShiftJis, "A"sv, {'A'}},
    {"lead and trail", Enc::ShiftJis, "\x81\x40"sv, {0x8140}},
    {"last leads", Enc::ShiftJis, "\x9F\xFC\xE0\x40\xFC\xFC"sv, {0x9FFC, 0xE040, 0xFCFC}},
    {"one-byte katakana", Enc::ShiftJis, "\xA1\x41\xDF"sv, {0xA1, 'A', 0xDF}},
    {"bytes that lead nothing",
     Enc::ShiftJis,
     "\x80\xA0\xFD\xFE\xFF"sv,
     {0x80, 0xA0, 0xFD, 0xFE, 0xFF}},
    {"a trail below 40 is not taken", Enc::ShiftJis, "\x81\x21\x41"sv, {0xFFFD, '!', 'A'}},
    {"trail 7F is taken", Enc::ShiftJis, "\x81\x7F\x41"sv, {0x817F, 'A'}},
    {"lead byte at the end", Enc::ShiftJis, "A\x81"sv, {'A', 0xFFFD}},

    {"pair", Enc::EucJp, "\xA4\xA2"sv, {0xA4A2}},
    {"half-width katakana", Enc::EucJp, "\x8E\xB1"sv, {0x8EB1}},
    {"8F before a byte outside A1 to FE", Enc::EucJp, "\x8F\x41"sv, {0xFFFD, 'A'}},
    {"8F and one byte before a letter", Enc::EucJp, "\x8F\xB0\x41"sv, {0xFFFD, 'A'}},
    {"8F and one byte at the end", Enc::EucJp, "\x8F\xB0"sv, {0xFFFD}},
    {"a trail below 40 is not taken", Enc::EucJp, "\xA4\x21"sv, {0xFFFD, '!'}},

    {"pair", Enc::Big5, "\xA4\x40"sv, {0xA440}},
    {"a trail below 40 is not taken", Enc::Big5, "\xA4\x3F"sv, {0xFFFD, '?'}},
    {"every byte from 80 leads", Enc::Big5, "\x80\x80"sv, {0x8080}},

    {"single bytes before any escape", Enc::Iso2022Jp, "\xC3\xA9"sv, {0xC3, 0xA9}},
    {"JIS pair, then back to single bytes",
     Enc::Iso2022Jp,
     "\x1B$B\x24\x22\x1B(B\x41"sv,
     {0x2422, 'A'}},
    {"ESC $ @ and ESC ( J", Enc::Iso2022Jp, "\x1B$@\x24\x22\x1B(J\x41"sv, {0x2422, 'A'}},
    {"unknown escape dropped", Enc::Iso2022Jp, "\x1B(I\x41"sv, {'A'}},
    {"unknown escape keeps JIS pairs",
     Enc::Iso2022Jp,
     "\x1B$B\x24\x22\x1B(I\x24\x23"sv,
     {0x2422, 0x2423}},
    {"an escape right after an escape is text",
     Enc::Iso2022Jp,
     "\x1B$B\x1B(B\x41"sv,
     {0x1B28, 0x4241}},
    {"JIS pair cut off", Enc::Iso2022Jp, "\x1B$B\x24"sv, {0xFFFD}},
    {"escape cut off", Enc::Iso2022Jp, "A\x1B$"sv, {'A'}},

    {"ASCII", Enc::Windows1252, "A"sv, {'A'}},
    {"upper half", Enc::Windows1252, "\x80\xE9\x9F"sv, {0x20AC, 0xE9, 0x0178}},
    {"undefined bytes are C1 controls",
     Enc::Windows1252,
     "\x81\x8D\x8F\x90\x9D"sv,
     {0x81, 0x8D, 0x8F, 0x90, 0x9D}},

    {"ASCII", Enc::Gb18030, "A0"sv, {'A', '0'}},
    {"the euro byte", Enc::Gb18030, "\x80"sv, {0x20AC}},
    {"FF is nothing", Enc::Gb18030, "\xFF\x41"sv, {0xFFFD, 'A'}},
    {"pair", Enc::Gb18030, "\x81\x40\xD6\xD0"sv, {0x4E02, 0x4E2D}},
    {"A8 BC, as of 2005", Enc::Gb18030, "\xA8\xBC"sv, {0x1E3F}},
    {"four bytes", Enc::Gb18030, "\x81\x30\x81\x30\x81\x35\xF4\x37"sv, {0x0080, 0xE7C7}},
    {"four bytes, supplementary",
     Enc::Gb18030,
     "\x90\x30\x81\x30\xE3\x32\x9A\x35"sv,
     {0xD800, 0xDC00, 0xDBFF, 0xDFFF}},
    {"four bytes beyond U+10FFFF", Enc::Gb18030, "\xE3\x32\x9A\x36"sv, {0xFFFD}},
    {"four bytes in the gap", Enc::Gb18030, "\x84\x31\xA5\x30"sv, {0xFFFD}},
    {"an ASCII byte that is no trail is not taken", Enc::Gb18030, "\x81\x7F"sv, {0xFFFD, 0x7F}},
    {"a trail below 30 is not taken", Enc::Gb18030, "\x81\x21"sv, {0xFFFD, '!'}},
    {"lead and digit, then a letter", Enc::Gb18030, "\x81\x30\x41"sv, {0xFFFD, '0', 'A'}},
    {"three of four bytes, then a letter",
     Enc::Gb18030,
     "\x81\x30\x81\x41"sv,
     {0xFFFD, '0', 0x4E04}},  // 81 41 is a pair once the lead has gone
    {"three of four bytes at the end", Enc::Gb18030, "\x81\x30\x81"sv, {0xFFFD, '0', 0xFFFD}},
    {"lead at the end", Enc::Gb18030, "\x81"sv, {0xFFFD}},

    // Only the end of data is 0xFFFF: a code that would be 0xFFFF is a character the document
    // cannot hold (U+FFFF is none of XML's, no double-byte set has FF FF), so U+FFFD.
    {"U+FFFF", Enc::Utf8, "a\xEF\xBF\xBF\xEF\xBF\xBF" "b"sv, {'a', 0xFFFD, 0xFFFD, 'b'}},
    {"U+FFFF", Enc::Utf16LE, "a\0\xFF\xFF\xFF\xFF\xFE\xFF" "b\0"sv, {'a', 0xFFFD, 0xFFFD, 0xFFFE, 'b'}},
    {"U+FFFF", Enc::Utf16BE, "\0a\xFF\xFF\xFF\xFE\0b"sv, {'a', 0xFFFD, 0xFFFE, 'b'}},
    {"U+FFFF", Enc::Gb18030, "a\x84\x31\xA4\x39\x84\x31\xA4\x38" "b"sv, {'a', 0xFFFD, 0xFFFE, 'b'}},
    {"the pair FF FF", Enc::Big5, "a\xFF\xFF\xFF\xFF\xFF\xFE" "b"sv, {'a', 0xFFFD, 0xFFFD, 0xFFFE, 'b'}},
    {"the pair FF FF", Enc::EucJp, "a\xFF\xFF\xA4\xA2" "b"sv, {'a', 0xFFFD, 0xA4A2, 'b'}},
    {"the pair FF FF", Enc::Iso2022Jp, "a\x1B$B\xFF\xFF\x24\x22\x1B(Bb"sv, {'a', 0xFFFD, 0x2422, 'b'}},
    {"FF FF are two bytes", Enc::ShiftJis, "a\xFF\xFF" "b"sv, {'a', 0xFF, 0xFF, 'b'}},
};

// Reading the whole document: a NUL is a kind-2 break that stops the read, and the host
// reads on from there.
CallList ReadingOf(const std::vector<uint16_t>& codes, bool afterCr) {
  CallList calls{ReadStart()};
  if (afterCr)
    calls.push_back(Break(1));
  for (uint16_t c : codes) {
    if (c == 0) {
      calls.push_back(Break(2));
      calls.push_back(ReadStart());
    } else {
      calls.push_back(Char(c));
    }
  }
  calls.push_back(Break(2));
  return calls;
}

// Within CDATA content a NUL is an ordinary character, and end of data ends the section with
// a break of kind 1 before the read loop's own end of data.
CallList CdataReadingOf(const std::vector<uint16_t>& codes) {
  CallList calls{ReadStart(), Char(']')};
  for (uint16_t c : codes)
    calls.push_back(Char(c));
  calls.push_back(Break(1));
  calls.push_back(Break(2));
  return calls;
}

TEST(Decoders, EmitTheCodesOfEachEncoding) {
  for (const DecodeCase& c : DecodeCases) {
    SCOPED_TRACE(std::string(NameOf(c.Encoding)) + ": " + c.Name);
    ForEachCondition(Prefix(c.Encoding) + std::string(c.Bytes), [&](FakeHost& host) {
      EXPECT_EQ(host.OpenAndReadAll(), ReadingOf(c.Codes, false));
    });
  }
}

// A code that would be 0xFFFF ends no markup and no reference either.
TEST(Decoders, NoCharacterEndsMarkupOrAReference) {
  const std::pair<Enc, std::string_view> ffff[] = {
      {Enc::Utf8, "\xEF\xBF\xBF"sv}, {Enc::Utf16LE, "\xFF\xFF"sv},
      {Enc::Utf16BE, "\xFF\xFF"sv},   {Enc::Big5, "\xFF\xFF"sv},
      {Enc::Gb18030, "\x84\x31\xA4\x39"sv},
  };
  const std::pair<std::string_view, std::string_view> around[] = {
      {"<a t='", "'>x"}, {"<a", ">x"}, {"<!-- ", " -->x"}, {"<?pi ", "?>x"}, {"&a", ";x"},
  };
  for (const auto& [e, bytes] : ffff) {
    for (const auto& [before, after] : around) {
      SCOPED_TRACE(std::string(NameOf(e)) + ": " + std::string(before) + "..." + std::string(after));
      std::string doc = Prefix(e) + Ascii(e, before) + std::string(bytes) + Ascii(e, after);
      ForEachCondition(doc, [&](FakeHost& host) {
        EXPECT_EQ(host.OpenAndReadAll(), (CallList{ReadStart(), Char('x'), Break(2)}));
      });
    }
  }
}

// The character after a carriage return is read ahead and given back; reading it again must
// give the same code and leave the reader where the first reading did, also when it was cut
// off by the end of data (only the bytes really taken go back).
TEST(Decoders, GiveBackAfterACarriageReturnRestoresTheCharacter) {
  for (const DecodeCase& c : DecodeCases) {
    SCOPED_TRACE(std::string(NameOf(c.Encoding)) + ": " + c.Name);
    std::string doc = Prefix(c.Encoding) + Ascii(c.Encoding, "\r") + std::string(c.Bytes);
    ForEachCondition(
        doc, [&](FakeHost& host) { EXPECT_EQ(host.OpenAndReadAll(), ReadingOf(c.Codes, true)); });
  }
}

// After "]" in CDATA content two characters are read ahead and both given back, newest first;
// where the data ends first, end of data goes back as nothing.
TEST(Decoders, GiveBackOfTwoCharactersInCdata) {
  for (const DecodeCase& c : DecodeCases) {
    SCOPED_TRACE(std::string(NameOf(c.Encoding)) + ": " + c.Name);
    std::string doc = Prefix(c.Encoding) + Ascii(c.Encoding, "<![CDATA[]") + std::string(c.Bytes);
    ForEachCondition(
        doc, [&](FakeHost& host) { EXPECT_EQ(host.OpenAndReadAll(), CdataReadingOf(c.Codes)); });
  }
}

// ---- Give-back across a buffer refill -------------------------------------------------------

struct Straddler {
  const char* Name;
  Enc Encoding;
  std::string_view Bytes;
  CallList Chars;
};
const Straddler Straddlers[] = {
    {"UTF-8 three bytes", Enc::Utf8, "\xE2\x82\xAC"sv, {Char(0x20AC)}},
    {"UTF-8 pair", Enc::Utf8, "\xF0\x9F\x98\x80"sv, {Char(0xD83D), Char(0xDE00)}},
    {"UTF-8 three of four bytes", Enc::Utf8, "\xF0\x9F\x98"sv, {Char(0xFFFD)}},
    {"UTF-16LE", Enc::Utf16LE, "\xAC\x20"sv, {Char(0x20AC)}},
    {"UTF-16BE", Enc::Utf16BE, "\x20\xAC"sv, {Char(0x20AC)}},
    {"Shift_JIS", Enc::ShiftJis, "\x81\x40"sv, {Char(0x8140)}},
    {"gb18030 pair", Enc::Gb18030, "\x90\x30\x81\x30"sv, {Char(0xD800), Char(0xDC00)}},
    {"gb18030 four bytes", Enc::Gb18030, "\x81\x30\x81\x30"sv, {Char(0x0080)}},
};

struct ReadCondition {
  const char* Name;
  uint32_t BufferKb;
  uint32_t ReadChunk;  // 0: whole reads
};
const ReadCondition RefillConditions[] = {
    {"64 KiB buffer", 64, 0},   {"1 KiB buffer", 1, 0},     {"1 KiB buffer, 1 byte per Read", 1, 1},
    {"2 bytes per Read", 0, 2}, {"3 bytes per Read", 0, 3},
};

// Calls fn(lead, fill) for each offset around the end of a 1 KiB buffer that a character of
// the encoding can start at: lead is the prefix, the opening text and fill filler characters,
// and ends at that offset.
template <typename Fn>
void ForEachOffsetAroundTheBoundary(Enc e, std::string_view start, Fn fn) {
  size_t unit = IsUtf16(e) ? 2 : 1;
  size_t before = Prefix(e).size() + Ascii(e, start).size();
  for (size_t at = 1016; at <= 1032; ++at) {
    if ((at - before) % unit != 0)
      continue;
    SCOPED_TRACE("give-back point at offset " + std::to_string(at));
    fn(Prefix(e) + Ascii(e, start) + Ascii(e, std::string((at - before) / unit, 'a')),
       (at - before) / unit);
  }
}

void ExpectUnderEachCondition(const std::string& doc, const CallList& expected) {
  for (const ReadCondition& cond : RefillConditions) {
    SCOPED_TRACE(cond.Name);
    FakeHost host(doc);
    if (cond.BufferKb)
      host.BufferKb(cond.BufferKb);
    if (cond.ReadChunk)
      host.Io().ReadChunk(cond.ReadChunk);
    EXPECT_EQ(host.OpenAndRead(), expected);
  }
}

TEST(Decoders, CharacterGivenBackAcrossARefillComesBackWhole) {
  for (const Straddler& s : Straddlers) {
    SCOPED_TRACE(s.Name);
    Enc e = s.Encoding;
    ForEachOffsetAroundTheBoundary(e, "", [&](const std::string& lead, size_t fill) {
      std::string doc = lead + Ascii(e, "\r") + std::string(s.Bytes) + Ascii(e, "z");
      ExpectUnderEachCondition(
          doc, {ReadStart(), Text(std::string(fill, 'a')), Break(1), s.Chars, Char('z'), Break(2)});
    });
  }
}

TEST(Decoders, TwoCharactersGivenBackAcrossARefillComeBackWhole) {
  for (const Straddler& s : Straddlers) {
    SCOPED_TRACE(s.Name);
    Enc e = s.Encoding;
    ForEachOffsetAroundTheBoundary(e, "<![CDATA[", [&](const std::string& lead, size_t fill) {
      std::string doc =
          lead + Ascii(e, "]") + std::string(s.Bytes) + std::string(s.Bytes) + Ascii(e, "z]]>");
      ExpectUnderEachCondition(doc, {ReadStart(), Text(std::string(fill, 'a')), Char(']'), s.Chars,
                                     s.Chars, Char('z'), Break(1), Break(2)});
    });
  }
}

// ---- ISO-2022-JP at the end of data ---------------------------------------------------------

const std::string Iso2022Jp = Prefix(Enc::Iso2022Jp);

struct JpEndCase {
  const char* Name;
  std::string_view Bytes;
  CallList Calls;  // the first read, with a break routine answering 0 to end of data
};
const JpEndCase JpEndCases[] = {
    {"no byte left: the call ends at once", "ab"sv, {ReadStart(), Text("ab"), Break(2)}},
    {"JIS pair, then no byte left", "\x1B$B\x24\x22"sv, {ReadStart(), Char(0x2422), Break(2)}},
    {"cut-off pair, then no byte left", "\x1B$B\x24"sv, {ReadStart(), Char(0xFFFD), Break(2)}},
    // End of data after an escape sequence is an ordinary end-of-data character: its break
    // follows the break rule, and the next character finds no byte left.
    {"end of data after an escape", "ab\x1B(B"sv, {ReadStart(), Text("ab"), Break(2), Break(2)}},
    {"end of data inside an escape", "ab\x1B$"sv, {ReadStart(), Text("ab"), Break(2), Break(2)}},
    {"end of data after a lone ESC", "ab\x1B"sv, {ReadStart(), Text("ab"), Break(2), Break(2)}},
    // The look-ahead after a carriage return is an ordinary read.
    {"carriage return at the end", "a\r"sv, {ReadStart(), Char('a'), Break(2), Break(2)}},
};

TEST(Iso2022Jp, EndOfDataExitStoresThePositionSoNothingComesTwice) {
  for (const JpEndCase& c : JpEndCases) {
    SCOPED_TRACE(c.Name);
    std::string doc = Iso2022Jp + std::string(c.Bytes);
    ForEachCondition(doc, [&](FakeHost& host) {
      host.AnswerBreaks(2, 0);
      ASSERT_EQ(host.Open(), 0);
      host.Section();
      host.TakeCalls();
      EXPECT_EQ(host.Read(), 0);
      EXPECT_EQ(host.TakeCalls(), c.Calls);
      EXPECT_EQ(host.Proc()->SavedPos, doc.size());
      EXPECT_EQ(host.Read(), 0);
      EXPECT_EQ(host.TakeCalls(), (CallList{ReadStart(), Break(2)}));
    });
  }
}

TEST(Iso2022Jp, ExitReturnsTheBreakRoutinesAnswer) {
  FakeHost host(Iso2022Jp + "ab");
  host.AnswerBreaks(2, 7);
  EXPECT_EQ(host.OpenAndRead(), (CallList{ReadStart(), Text("ab"), Break(2)}));
  EXPECT_EQ(host.Proc()->SavedPos, Iso2022Jp.size() + 2);
}

// The pair 00 0A is a line feed in JIS mode; the next read call goes on in that mode.
TEST(Iso2022Jp, DecoderChosenByAnEscapeLastsAcrossReadCalls) {
  ForEachCondition(Iso2022Jp + "\x1B$B\x24\x22\x00\x0A\x24\x23"s, [](FakeHost& host) {
    host.StopAtEveryBreak();
    EXPECT_EQ(host.OpenAndReadAll(),
              (CallList{ReadStart(), Char(0x2422), Break(1), ReadStart(), Char(0x2423), Break(2)}));
  });
}

// ---- A host Read that fails inside a character -------------------------------------------

// One byte per Read, and the Read of an offset after the declaration fails once, for every
// offset in turn: the read call stops at the end-of-data break before the character it was
// in, and the next read call reads that character whole. Together the read calls emit what
// one read without the failure does, but for that break. A carriage return whose look-ahead
// fails so goes back too, so that its break and a line feed after it come as one. (A failure
// inside markup ends the scan as the end of data does: the documents have only text.)
TEST(Decoders, AFailedReadInsideACharacterLeavesItWhole) {
  const std::pair<Enc, std::string> docs[] = {
      {Enc::Utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\xE2\x82\xAC"},
      {Enc::Utf16LE,
       Ascii(Enc::Utf16LE, "a") + "\xAC\x20\x3D\xD8\x00\xDE" + Ascii(Enc::Utf16LE, "\r") + "\xAC\x20"},
      {Enc::Utf16BE, Ascii(Enc::Utf16BE, "a") + "\x20\xAC" + Ascii(Enc::Utf16BE, "\r") + "\x20\xAC"},
      {Enc::ShiftJis, "a\x81\x40\r\x81\x40"},
      {Enc::EucJp, "\xA4\xA2\x8F\xB0\xA1\r\xA4\xA2"},
      {Enc::Big5, "\xA4\x40\r\xA4\x40"},
      {Enc::Gb18030, "\x81\x40\x81\x30\x81\x30\x90\x30\x81\x30\r\x81\x40"},
      {Enc::Iso2022Jp, "a\x1B$B\x24\x22\x1B(Bb\x1B(J\x1B$B\x24\x23\x1B(B"},
  };
  auto withoutEnds = [](const CallList& calls) {
    CallList out;
    for (const Call& c : calls)
      if (c != Break(2) && c != ReadStart())
        out.push_back(c);
    return out;
  };
  for (const auto& [e, text] : docs) {
    SCOPED_TRACE(NameOf(e));
    std::string doc = Prefix(e) + text;
    CallList clean;
    {
      FakeHost host(doc);
      host.Io().ReadChunk(1);
      clean = withoutEnds(host.OpenAndReadAll());
    }
    for (size_t k = Prefix(e).size(); k <= doc.size(); ++k) {
      SCOPED_TRACE("the Read of offset " + std::to_string(k) + " fails");
      FakeHost host(doc);
      host.Io().ReadChunk(1);
      ASSERT_EQ(host.Open(), 0);
      host.Section();
      host.TakeCalls();
      host.Io().FailReadAt(k);
      CallList calls;
      for (int reads = 0; reads < 4 && host.Proc()->SavedPos < doc.size(); ++reads) {
        host.Read();
        for (const Call& c : host.TakeCalls())
          calls.push_back(c);
      }
      EXPECT_EQ(host.Proc()->SavedPos, doc.size());
      EXPECT_EQ(withoutEnds(calls), clean);
    }
  }
}

// ---- Any bytes ------------------------------------------------------------------------------

TEST(Decoders, EveryPrefixReadsToItsEnd) {
  const std::string fixtures[] = {
      Prefix(Enc::Utf8) +
          "a\r\xC3\xA9\r\xE2\x82\xAC\xF0\x9F\x98\x80<![CDATA[]\xE2\x82\xAC]]>\r"
          "\xFF"
          "abcdefg\x80\xC0\x80\r\xE2\x82"s,
      Prefix(Enc::Utf16LE) + Ascii(Enc::Utf16LE, "a\r") + "\xAC\x20" +
          Ascii(Enc::Utf16LE, "<![CDATA[]") + "\xAC\x20\x3D\xD8" + Ascii(Enc::Utf16LE, "]]>\r") +
          "\x41",
      Prefix(Enc::Utf16BE) + Ascii(Enc::Utf16BE, "a\r") + "\x20\xAC" +
          Ascii(Enc::Utf16BE, "<![CDATA[]") + "\x20\xAC" + Ascii(Enc::Utf16BE, "]]>\r") + "\x00"s,
      Prefix(Enc::ShiftJis) + "a\r\x81\x40<![CDATA[]\x81\x40]]>\r\xA1\x81",
      Prefix(Enc::Iso2022Jp) +
          "a\x1B$B\x24\x22\x00\x0D\x24\x23\x1B(Bb<![CDATA[]\x1B$B\x24\x22"
          "]]>\x1B(I\r\x1B(B]]>\r\x1B$"s,
  };
  for (const std::string& doc : fixtures)
    ReadEveryPrefix(doc);
}

}  // namespace
