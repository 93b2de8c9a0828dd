// SPDX-License-Identifier: MIT
// The one place where the module's character codes become UTF-8. The module converts nothing:
// it emits 16-bit codes under the character set it last announced with EmitCharSet, and a
// host turns them into text. libxmltext and the corpus test both go through this converter, so
// what the library hands out and what the tests compare cannot drift apart.
//
// How each announced set is read:
// - UnicodeCharSet (0x14B00000): UTF-16 code units. A high surrogate followed by a low one is
//   one character; a surrogate without its partner becomes U+FFFD.
// - Every other set of module/charsets.h through the tables of convert_tables.cpp, which hold
//   what glibc's iconv makes of each code under the set's ConvertAs name (the double-byte sets
//   as the supersets that real documents under the label use: Shift_JIS as windows-31j (CP932),
//   EUC-KR as CP949, GB2312 as GBK and Big5 as CP950). A code that is no character becomes
//   U+FFFD.
// - Codes below 0x80 are ASCII in every set, whatever the set's table says about 0x5C and
//   0x7E, because the module finds markup by those very bytes.
// - The single-byte sets (ISO-8859-1 to -9 and -11, windows-1256): the code is the byte; codes
//   above 0xFF are no characters. us-ascii has nothing above 0x7F.
// - The double-byte sets: codes from 0x80 to 0xFF are one byte (Shift_JIS half-width katakana
//   among them), all others the lead byte then the trail byte. A lead that is a character of
//   its own followed by a trail that is one too is those two characters, as iconv reads the two
//   bytes; EUC-JP's three-byte characters come as Unicode.
// - ISO-2022-JP (0x0F0C0000): two-byte codes are JIS X 0208 row and cell, each from 0x21 to
//   0x7E, read as the EUC-JP pair with both high bits set (JIS-Roman is taken as ASCII); the
//   set has rows of its own, made so.
// - An id the converter does not know: codes below 0x80 pass as ASCII, all others become
//   U+FFFD.
// Before the first announcement codes are read under UnicodeCharSet: that is the OutCharSet
// the module reports from every open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libxmltext/convert_tables.h"
#include "xmlfilter/xmlfilter.h"

namespace xmlconvert {

// UTF-16's surrogates, U+D800 to U+DFFF: the high halves, then the low ones from U+DC00.
constexpr uint32_t FirstSurrogate = 0xD800, FirstLowSurrogate = 0xDC00, SurrogateCount = 0x800;

// The name of a character-set id the module announces ("iso-8859-1", "shift_jis", ...,
// "unicode" for UnicodeCharSet), or null for an id the converter does not know.
const char* CharSetName(uint32_t id);
// What the converter reads a set's codes as: the iconv name its tables come from
// ("ISO-8859-1", "CP932" for shift_jis, ...), "ISO-2022-JP", "US-ASCII"; null for Unicode and
// for an unknown id.
const char* ReadAsName(uint32_t id);

// One document's conversion, written into memory the caller provides: each call takes the
// place to write at, writes at most MostPerCall bytes and returns the end of what it wrote.
// Characters are never split between calls. Holds no resources; one per document and thread.
class CodeWriter {
 public:
  // A waiting high surrogate's U+FFFD and a character of three bytes.
  static constexpr size_t MostPerCall = 6;

  // A change of set ends a pending high surrogate as U+FFFD; announcing the current set
  // again keeps it, as entity output does between two code units of the same text.
  char* SetCharSet(char* out, uint32_t id) { return id == Current ? out : ChangeCharSet(out, id); }
  uint32_t CharSet() const { return Current; }
  // Inline for the common codes: ASCII, a character of the BMP under Unicode, one that the
  // set's table holds; everything else (surrogates, pairs of single bytes, U+FFFD) out of line.
  // Writes up to three bytes whatever the character's length.
  char* Put(char* out, uint16_t code) {
    if (code < AsciiBelow) [[likely]] {
      *out = char(code);
      return out + 1;
    }
    uint32_t cp = code;
    if (!Rows) {
      if (code - SlowFrom < SlowCount) [[unlikely]]  // a surrogate, or any code while one waits
        return PutOther(out, code);
    } else {
      uint32_t e = Utf8[Rows[code >> 8]][code & 0xFF];
      if (!e) [[unlikely]]
        return PutOther(out, code);
      out[0] = char(e);
      out[1] = char(e >> 8);
      out[2] = char(e >> 16);
      return out + (e >> 24);
    }
    if (cp < 0x800) {
      out[0] = char(0xC0 | (cp >> 6));
      out[1] = char(0x80 | (cp & 0x3F));
      return out + 2;
    }
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return out + 3;
  }
  // Text the host adds itself (tabs, line ends): ends a pending high surrogate first.
  char* PutAscii(char* out, char c) {
    if (PendingHigh) out = EndSurrogate(out);
    *out = c;
    return out + 1;
  }
  // End of the document: a pending high surrogate becomes U+FFFD.
  char* Finish(char* out) { return PendingHigh ? EndSurrogate(out) : out; }

 private:
  char* ChangeCharSet(char* out, uint32_t id);
  char* PutOther(char* out, uint16_t code);
  char* EndSurrogate(char* out);
  void SetPending(uint16_t high);  // 0: none

  uint32_t Current = UnicodeCharSet;
  const uint16_t* Rows = nullptr;  // the set's row of each lead byte; null for Unicode
  const uint32_t (*Utf8)[256] = nullptr;  // ConvertCells in UTF-8, once Rows is set
  uint8_t Codes = 0;               // the set's Codes..., of module/charsets.h
  uint16_t PendingHigh = 0;        // a high surrogate waiting for its low half, 0 none
  uint16_t AsciiBelow = 0x80;      // codes below it are themselves: 0 while a half waits
  // Under Unicode, the codes from SlowFrom on that PutOther takes: the surrogates, all while
  // a half waits.
  uint32_t SlowFrom = FirstSurrogate, SlowCount = SurrogateCount;
  // The last set other than Unicode, which entity output returns to after every reference.
  uint32_t LastId = 0;
  const uint16_t* LastRows = nullptr;
  uint8_t LastCodes = 0;
};

// The same conversion into a string, for callers that want the text whole.
class Converter {
 public:
  void SetCharSet(uint32_t id) {
    char* at = Room();
    Keep(Writer.SetCharSet(at, id));
  }
  void Put(uint16_t code) {
    char* at = Room();
    Keep(Writer.Put(at, code));
  }
  void PutAscii(char c) {
    char* at = Room();
    Keep(Writer.PutAscii(at, c));
  }
  void Finish() {
    char* at = Room();
    Keep(Writer.Finish(at));
  }

  std::string& Text() { return Out; }
  std::string TakeText();

 private:
  char* Room() {
    size_t at = Out.size();
    Out.resize(at + CodeWriter::MostPerCall);
    return Out.data() + at;
  }
  void Keep(const char* end) { Out.resize(size_t(end - Out.data())); }
  CodeWriter Writer;
  std::string Out;
};

}  // namespace xmlconvert
