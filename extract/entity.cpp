// Character references after "&": the five named entities and decimal and hexadecimal
// references. What cannot be resolved is dropped; a reference that runs into the end of data
// (or a character whose low byte is 0xFF) is taken back and read again as text.
#include <cstring>

#include "extract/extract.h"
#include "input/decoders.h"
#include "module/routines.h"

namespace {

constexpr int TextRoom = 50;  // characters kept of a reference; the 50th place is reused
constexpr int FirstEntityRow = 0, EntityRows = 5;
constexpr uint32_t Invalid = 0xFFFF;  // no reference can produce the character 0xFFFF

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number of digits ending at ";"; any other character, or the end of the text before the
// ";", makes it invalid, and so does a value above 0xFFFE.
uint32_t ParseNumber(const unsigned char* s, bool hex) {
  uint32_t value = 0;
  for (; *s != ';'; ++s) {
    int digit = hex ? HexDigit(*s) : (*s >= '0' && *s <= '9' ? *s - '0' : -1);
    if (digit < 0)
      return Invalid;
    value = value * (hex ? 16 : 10) + uint32_t(digit);
    if (value > 0xFFFF)
      return Invalid;
  }
  return value;
}

// Every entity name of XmlInit is shorter than 8 bytes with its ";", and NUL-padded there; the
// reference text is NUL-padded to 8 bytes too, so one 8-byte comparison decides equality.
uint64_t FirstEight(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint32_t Resolve(const unsigned char* text) {
  if (text[0] != '#') {
    uint64_t name = FirstEight(text);
    for (int row = FirstEntityRow; row < FirstEntityRow + EntityRows; ++row)
      if (FirstEight(XmlInit[row].Name) == name)
        return XmlInit[row].Value & 0xFFFF;
    return Invalid;
  }
  if (text[1] == 'x')
    return ParseNumber(text + 2, true);
  return ParseNumber(text + 1, false);
}

// Collects the reference text up to its ";" or the end of data into text, NUL-terminated and
// NUL-padded to at least 8 bytes. Returns true when it ended at end of data (or at another
// character whose low byte is 0xFF).
template <int32_t (*Decode)(XmlProc*)>
bool CollectText(XmlProc* proc, unsigned char* text) {
  std::memset(text, 0, 8);
  HeldReader h;
  h.Load(proc);
  int n = 0;
  bool end = false;
  for (;;) {
    unsigned char b = uint8_t(TakeChar<Decode>(proc, h));  // the low 8 bits only
    text[n < TextRoom ? n++ : TextRoom - 1] = b;
    if (b == 0xFF) {
      end = true;
      break;
    }
    if (b == ';')
      break;
  }
  h.Store(proc);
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
void DecodeEntity(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  uint32_t resume = uint32_t(ReaderPosition(r));
  if (proc->EntityMissDecoder != 0 && InRememberedMiss(proc, resume))
    return;  // the reader already stands at the resume position

  // The decoder cannot change while a reference is read: escape sequences are not looked
  // for here, so its body is inlined whatever the document.
  unsigned char text[TextRoom + 1];
  bool end = WithInlineDecoder(proc, [proc, &text]<int32_t (*Decode)(XmlProc*)>() {
    return CollectText<Decode>(proc, text);
  });

  uint32_t value = end ? Invalid : Resolve(text);
  if (value == Invalid) {
    if (end) {
      proc->EntityMissStart = resume;
      proc->EntityMissEnd = uint32_t(ReaderPosition(r));
      proc->EntityMissDecoder = DecoderNumber(proc->ReadChar);
      SeekTo(r, resume);
    }
    return;
  }
  if (proc->CharSet != 0) {
    EmitCharSet(proc, UnicodeCharSet);
    EmitChar(proc, uint16_t(value));
    EmitCharSet(proc, proc->CharSet);
  } else {
    EmitChar(proc, uint16_t(value));
  }
}
