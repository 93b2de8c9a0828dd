// SPDX-License-Identifier: MIT
// Character references after "&": the five named entities, the named character references of
// the HTML standard, and decimal and hexadecimal references up to U+10FFFF (a supplementary
// character goes out as its two halves). What cannot be resolved is dropped; a reference that
// runs into the end of data (or a character whose low byte is 0xFF) is taken back and read
// again as text.
#include "extract/entity.h"

#include <cstring>

#include "extract/extract.h"
#include "input/decoders.h"
#include "input/loops.h"
#include "module/routines.h"

namespace {

constexpr int TextRoom = 50;  // characters kept of a reference; the 50th place is reused

// A number of digits in base ending at ";"; any other character, or the end of the text
// before the ";", makes it invalid, and so do 0xFFFF and a value above U+10FFFF.
uint32_t ParseNumber(const unsigned char* s, uint32_t base) {
  uint32_t value = 0;
  for (; *s != ';'; ++s) {
    uint32_t digit = DigitValue[*s];
    if (digit >= base)
      return InvalidReference;
    value = value * base + digit;
    if (value > MaxCodePoint)
      return InvalidReference;
  }
  return value;
}

// FNV-1a, as tools/gen_tables.py hashes the names.
uint32_t HashName(const unsigned char* name, int n, uint32_t seed) {
  uint32_t h = 0x811C9DC5u ^ seed;
  for (int i = 0; i < n; ++i)
    h = (h ^ name[i]) * 0x01000193u;
  return h;
}

// A name beyond the five, with its ";".
void SendHtmlNameText(XmlProc* proc, const unsigned char* text) {
  int n = int(std::strlen(reinterpret_cast<const char*>(text)));
  if (n != 0 && text[n - 1] == ';')  // else a NUL inside the reference cut it short
    SendHtmlName(proc, text, n - 1);
}

uint32_t Resolve(const unsigned char* text) {
  if (text[0] != '#')
    return EntityValue(FirstEight(text));  // text is NUL-padded to 8 bytes
  bool hex = text[1] == 'x';               // lower case only: "#X41;" is decimal, and invalid
  return ParseNumber(text + 1 + hex, hex ? 16 : 10);
}

// Collects the reference text up to its ";" or the end of data into text, NUL-terminated and
// NUL-padded to at least 8 bytes. Returns true when it ended at end of data (or at another
// character whose low byte is 0xFF).
template <ReadCharFn Read>
bool CollectText(XmlProc* proc, unsigned char* text) {
  std::memset(text, 0, 8);
  HeldReader h(proc);
  int n = 0;
  bool end = false;
  for (;;) {
    unsigned char b = uint8_t(TakeChar<Read>(proc, h));  // the low 8 bits only
    text[n < TextRoom ? n++ : TextRoom - 1] = b;
    if (b == 0xFF) {
      end = true;
      break;
    }
    if (b == ';')
      break;
  }
  text[n] = '\0';
  return end;
}

bool InRememberedMiss(const XmlProc* proc, uint32_t resume) {
  return resume >= proc->EntityMissStart && resume < proc->EntityMissEnd &&
         proc->EntityMissDecoder == DecoderNumber(proc->ReadChar) &&
         (proc->CharSet != Iso2022JpCharSet || proc->ReadChar == ReadSingleByte ||
          (resume - proc->EntityMissStart) % 2 == 0);
}

}  // namespace

// A reference that met the end of data is taken back, and every later "&" before that end
// would scan to it again: quadratic in a long tail without ";". The failed scan is remembered
// (where it began, where it ended, with which decoder); a later "&" inside it would read the
// same characters to the same end, so it is taken back at once. In ISO-2022-JP documents the
// read loop's escape sequences can shift the pairs against those of the remembered scan, so
// there pairs are trusted only at an even distance from its start.
template <ReadCharFn Read>
void DecodeEntityWith(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  uint32_t resume = uint32_t(ReaderPosition(r));
  if (proc->EntityMissDecoder != 0 && InRememberedMiss(proc, resume))
    return;  // the reader already stands at the resume position

  unsigned char text[TextRoom + 1];
  bool end = CollectText<Read>(proc, text);
  uint32_t value = end ? InvalidReference : Resolve(text);
  if (value == InvalidReference) {
    if (end) {
      proc->EntityMissStart = resume;
      proc->EntityMissEnd = uint32_t(ReaderPosition(r));
      proc->EntityMissDecoder = DecoderNumber(proc->ReadChar);
      SeekTo(r, resume);
    } else if (text[0] != '#') {
      SendHtmlNameText(proc, text);
    }
    return;
  }
  SendCodePoint(proc, value);
}

// The read loops of stream.cpp call the reference step of every decoder's body.
[[gnu::used]] constexpr auto CompiledReferenceSteps =
    ForEveryBody([]<ReadCharFn Read> { return &DecodeEntityWith<Read>; });

void SendHtmlName(XmlProc* proc, const unsigned char* name, int n) {
  if (const HtmlName* html = FindHtmlName(name, n))
    SendUnicode(proc, html->First, html->Second);
}

const HtmlName* FindHtmlName(const unsigned char* name, int n) {
  uint32_t seed = HtmlNameSeeds[HashName(name, n, 0) & (HtmlNameBuckets - 1)];
  uint16_t slot = HtmlNameSlots[HashName(name, n, seed) & (HtmlNameSlotCount - 1)];
  if (slot == 0)
    return nullptr;
  const HtmlName& entry = HtmlNames[slot - 1];
  if (entry.Length != n || std::memcmp(HtmlNameText + entry.NameAt, name, size_t(n)) != 0)
    return nullptr;
  return &entry;
}

// The decoder cannot change while a reference is read: escape sequences are not looked for
// here, so its body is inlined whatever the document.
void DecodeEntity(XmlProc* proc) {
  WithInlineDecoder(proc, [proc]<ReadCharFn Read>() { DecodeEntityWith<Read>(proc); });
}
