// Encoding detection: a byte-order mark decides first; without one, the encoding named in the
// XML declaration is looked up in the character-set rows of XmlInit; without a usable
// declaration the document is read as UTF-8.
#include <cstring>

#include "input/decoders.h"

namespace {

constexpr int FirstCharSetRow = 5;  // XmlInit index of "iso-8859-1"; the rows before are entities
constexpr int CharSetRows = 18;

constexpr int DeclarationRoom = 1024;  // "xml", at most 1020 more bytes, a NUL
constexpr int BytesAfterXml = 1021;    // the '>' must be among these
constexpr int ValueRoom = 52;          // the longest name a row holds, and its NUL

// The decoder comes from the character-set id, not from the row that named it.
ReadCharFn DecoderForCharSet(uint32_t id) {
  switch (id) {
    case 0x00080101: case 0x00080102: case 0x00080103: case 0x00080104: case 0x00080105:
    case 0x00080106: case 0x00080107: case 0x00080108: case 0x00080109:
    case 0x000A0103: case 0x0F0C0000: case 0x136A0100: case 0x14E80100:
      return ReadSingleByte;
    case 0x0F0D0000: case 0x13A40000: case 0x13A80000: case 0x13B50000: case 0x13B60000:
      return ReadDoubleByte;
    default:
      return ReadUtf8;
  }
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// As strcasecmp in the C locale, whatever locale the host process runs in: only ASCII
// letters fold.
bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (;; ++a, ++b) {
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b)))
      return false;
    if (*a == '\0')
      return true;
  }
}

// Reads the declaration after its first two bytes and sets CharSet when its encoding value
// names a row. Leaves the reader where it found it, except when the '>' is missing (9).
int32_t SniffDeclaration(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  uint32_t start = uint32_t(ReaderPosition(r));
  char text[DeclarationRoom];
  for (int i = 0; i < 3; ++i)
    text[i] = char(NextByte(r));  // end of data arrives as 0xFF, which matches nothing
  if (std::memcmp(text, "xml", 3) != 0) {
    SeekTo(r, start);
    return 0;
  }
  int len = 3;
  for (int i = 0;; ++i) {
    if (i == BytesAfterXml)
      return OpenDeclarationUnclosed;
    char c = char(NextByte(r));
    if (c == '>')
      break;
    text[len++] = c;
  }
  text[len] = '\0';

  const char* found = static_cast<const char*>(memmem(text, size_t(len), "encoding", 8));
  const char* end = text + len;
  const char* open = found;
  while (open != nullptr && open < end && !IsQuote(*open))
    ++open;
  if (open != nullptr && open < end) {
    const char* close = open + 1;
    while (close < end && !IsQuote(*close))
      ++close;
    if (close < end) {
      // A value too long for any row is rejected rather than cut, so it matches nothing. A
      // NUL inside the value ends it.
      size_t n = size_t(close - open - 1);
      char value[ValueRoom];
      if (n < sizeof value) {
        std::memcpy(value, open + 1, n);
        value[n] = '\0';
        for (int row = FirstCharSetRow; row < FirstCharSetRow + CharSetRows; ++row) {
          if (value[0] != '\0' && EqualIgnoringAsciiCase(value, XmlInit[row].Name)) {
            proc->CharSet = XmlInit[row].Value;
            break;
          }
        }
      }
    }
  }
  SeekTo(r, start);
  return 0;
}

}  // namespace

int32_t DetectEncoding(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b1 = NextByte(r);
  int b2 = NextByte(r);
  uint16_t kind = 0;
  ReadCharFn decoder = nullptr;
  if (b1 == 0xFE && b2 == 0xFF) {
    decoder = ReadUtf16BE;
    kind = 2;
  } else if (b1 == 0xFF && b2 == 0xFE) {
    decoder = ReadUtf16LE;
    kind = 3;
  } else if (b1 == 0xEF && (b2 == 0xBB || b2 == 0xBF)) {
    // Two three-byte marks select UTF-8: EF BB BF, and also EF BF BE.
    int b3 = NextByte(r);
    if (b3 == (b2 == 0xBB ? 0xBF : 0xBE)) {
      decoder = ReadUtf8;
      kind = 1;
    } else if (b3 >= 0) {
      StepBack(r, 1);
    }
  }
  if (decoder == nullptr) {
    proc->CharSet = UnicodeCharSet;
    int32_t result = SniffDeclaration(proc);
    if (result != 0)
      return result;
    decoder = DecoderForCharSet(proc->CharSet);
    kind = decoder == ReadUtf8 ? 1 : 0;
    SeekTo(r, 0);  // the text starts at offset 0: the two bytes of the mark test go back
  }
  proc->ReadChar = decoder;
  proc->Mode = kind;  // the whole word: this also clears the comment flag
  proc->SavedPos = uint32_t(ReaderPosition(r));
  return 0;
}
