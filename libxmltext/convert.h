// SPDX-License-Identifier: MIT
// The one place where the module's character codes become UTF-8. The module converts nothing:
// it emits 16-bit codes under the character set it last announced with EmitCharSet, and a
// host turns them into text. xmltext and the corpus test both go through this converter, so
// what the tool prints and what the tests compare cannot drift apart.
//
// How each announced set is read:
// - UnicodeCharSet (0x14B00000): UTF-16 code units. A high surrogate followed by a low one is
//   one character; a surrogate without its partner becomes U+FFFD.
// - The single-byte sets (ISO-8859-1 to -9 and -11, windows-1256): the code is the byte,
//   mapped through glibc's iconv once per set into a table of 256 entries. Codes above 0xFF
//   and bytes the set leaves undefined become U+FFFD.
// - us-ascii: codes below 0x80 are themselves, everything else is U+FFFD.
// - The double-byte sets: codes below 0x80 are ASCII, whatever the set's table says about
//   0x5C and 0x7E, because the module finds markup by those very bytes. Codes from 0x80 to
//   0xFF are one byte (Shift_JIS half-width katakana among them), all others the lead byte
//   then the trail byte, converted by iconv as the superset that real documents under the
//   label use: Shift_JIS as windows-31j (CP932), EUC-KR as CP949, GB2312 as GBK and Big5 as
//   CP950; EUC-JP as EUC-JP (its three-byte characters come as Unicode). When iconv takes
//   every byte of the code its output is kept; otherwise U+FFFD.
// - ISO-2022-JP (0x0F0C0000): codes below 0x80 are ASCII (JIS-Roman is taken as ASCII too);
//   two-byte codes are JIS X 0208 row and cell, each from 0x21 to 0x7E, converted as the
//   EUC-JP pair with both high bits set. Anything else is U+FFFD.
// - An id the converter does not know (also one whose iconv table cannot be opened): codes
//   below 0x80 pass as ASCII, all others become U+FFFD.
// Before the first announcement codes are read under UnicodeCharSet: that is the OutCharSet
// the module reports from every open.
//
// One Converter per document and thread; it keeps its iconv descriptors open until it dies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace xmlconvert {

// The name of a character-set id the module announces ("iso-8859-1", "shift_jis", ...,
// "unicode" for UnicodeCharSet), or null for an id the converter does not know.
const char* CharSetName(uint32_t id);
// What the converter reads a set's codes as: the iconv name ("ISO-8859-1", "CP932" for
// shift_jis, ...), "ISO-2022-JP", "US-ASCII"; null for Unicode and for an unknown id.
const char* ReadAsName(uint32_t id);

class Converter {
 public:
  Converter();
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // A change of set ends a pending high surrogate as U+FFFD; announcing the current set
  // again keeps it, as entity output does between two code units of the same text.
  void SetCharSet(uint32_t id);
  void Put(uint16_t code);
  // Text the host adds itself (tabs, line ends): ends a pending high surrogate first.
  void PutAscii(char c);
  // End of the document: a pending high surrogate becomes U+FFFD.
  void Finish();

  std::string& Text() { return Out; }
  std::string TakeText();

 private:
  struct SetState;
  SetState* StateFor(uint32_t id);
  void EndSurrogate();

  std::string Out;
  uint32_t Current;
  SetState* State = nullptr;  // of Current; null for the Unicode set
  uint16_t PendingHigh = 0;   // a high surrogate waiting for its low half, 0 none
  std::map<uint32_t, std::unique_ptr<SetState>> States;
};

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace xmlconvert
