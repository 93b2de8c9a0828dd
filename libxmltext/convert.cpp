// SPDX-License-Identifier: MIT
// Character codes of the module's announced sets to UTF-8, through glibc's iconv.
#include "libxmltext/convert.h"

#include <iconv.h>

#include <array>

#include "module/charsets.h"

namespace xmlconvert {

namespace {

constexpr uint32_t Replacement = 0xFFFD;

// How the converter reads the codes of a set of module/charsets.h.
enum class SetKind { SingleByte, DoubleByte, Jis, Ascii };

SetKind KindOf(const CharSetRow& set) {
  switch (set.Codes) {
    case CodesSingleByte: return SetKind::SingleByte;
    case CodesJis: return SetKind::Jis;
    case CodesDoubleByte:
    case CodesShiftJis:
    case CodesEucJp: return SetKind::DoubleByte;
    default: return SetKind::Ascii;
  }
}

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

void AppendUtf8(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = Replacement;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

const char* CharSetName(uint32_t id) {
  if (id == UnicodeCharSet) return "unicode";
  const CharSetRow* s = FindCharSet(id);
  return s ? s->Name : nullptr;
}

const char* ReadAsName(uint32_t id) {
  const CharSetRow* s = FindCharSet(id);
  if (!s) return nullptr;
  if (s->Codes == CodesJis) return "ISO-2022-JP";  // its pairs go through EUC-JP's table
  return s->ConvertAs ? s->ConvertAs : "US-ASCII";
}

// One announced set: its kind and, for the sets iconv reads, the open descriptor. Single-byte
// sets are turned into a table at once, since every byte is asked for sooner or later.
struct Converter::SetState {
  SetKind Kind = SetKind::Ascii;
  iconv_t Cd = iconv_t(-1);
  std::array<uint32_t, 256> Table{};  // single-byte sets: code point of each byte

  explicit SetState(const CharSetRow* set) {
    if (!set) return;  // unknown id: ASCII only
    Kind = KindOf(*set);
    if (!set->ConvertAs) return;
    Cd = iconv_open("UTF-8", set->ConvertAs);
    if (Cd == iconv_t(-1)) {
      Kind = SetKind::Ascii;  // no table here: the set degrades to its ASCII half
      return;
    }
    if (Kind == SetKind::SingleByte) {
      std::string one;
      for (int b = 0; b < 256; ++b) {
        one.clear();
        char byte = char(b);
        Table[b] = ConvertBytes(&byte, 1, one) ? DecodeOne(one) : Replacement;
      }
    }
  }
  ~SetState() {
    if (Cd != iconv_t(-1)) iconv_close(Cd);
  }
  SetState(const SetState&) = delete;
  SetState& operator=(const SetState&) = delete;

  // Appends the UTF-8 of exactly these bytes; false, with nothing appended, when iconv does
  // not take all of them.
  bool ConvertBytes(const char* bytes, size_t n, std::string& out) {
    char buf[32];
    char* in = const_cast<char*>(bytes);
    size_t inLeft = n;
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(Cd, &in, &inLeft, &outp, &outLeft);
    bool ok = r != size_t(-1) && inLeft == 0;
    if (ok) ok = iconv(Cd, nullptr, nullptr, &outp, &outLeft) != size_t(-1);
    iconv(Cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state either way
    if (!ok) return false;
    out.append(buf, size_t(outp - buf));
    return true;
  }

  // The code point of a UTF-8 string holding one character; U+FFFD for anything else.
  static uint32_t DecodeOne(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    if (n == 1 && p[0] < 0x80) return p[0];
    if (n == 2 && (p[0] & 0xE0) == 0xC0) return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    if (n == 3 && (p[0] & 0xF0) == 0xE0)
      return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (n == 4 && (p[0] & 0xF8) == 0xF0)
      return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return Replacement;
  }
};

Converter::Converter() : Current(UnicodeCharSet) {}
Converter::~Converter() = default;

Converter::SetState* Converter::StateFor(uint32_t id) {
  auto it = States.find(id);
  if (it == States.end())
    it = States.emplace(id, std::make_unique<SetState>(FindCharSet(id))).first;
  return it->second.get();
}

void Converter::SetCharSet(uint32_t id) {
  if (id == Current) return;
  EndSurrogate();
  Current = id;
  State = id == UnicodeCharSet ? nullptr : StateFor(id);
}

void Converter::EndSurrogate() {
  if (PendingHigh) {
    AppendUtf8(Out, Replacement);
    PendingHigh = 0;
  }
}

void Converter::Put(uint16_t code) {
  if (!State) {  // Unicode: UTF-16 code units
    if (PendingHigh) {
      if (IsLowSurrogate(code)) {
        AppendUtf8(Out, 0x10000 + ((uint32_t(PendingHigh) - 0xD800) << 10) + (code - 0xDC00u));
        PendingHigh = 0;
        return;
      }
      EndSurrogate();
    }
    if (IsHighSurrogate(code)) {
      PendingHigh = code;
      return;
    }
    AppendUtf8(Out, code);
    return;
  }
  if (code < 0x80) {  // ASCII in every set the module reads
    Out += char(code);
    return;
  }
  switch (State->Kind) {
    case SetKind::SingleByte:
      AppendUtf8(Out, code < 0x100 ? State->Table[code] : Replacement);
      return;
    case SetKind::DoubleByte: {
      char bytes[2] = {char(code >> 8), char(code)};
      bool ok = code < 0x100 ? State->ConvertBytes(bytes + 1, 1, Out)
                             : State->ConvertBytes(bytes, 2, Out);
      if (!ok) AppendUtf8(Out, Replacement);
      return;
    }
    case SetKind::Jis: {
      uint32_t row = code >> 8, cell = code & 0xFF;
      bool inRange = row >= 0x21 && row <= 0x7E && cell >= 0x21 && cell <= 0x7E;
      char bytes[2] = {char(row | 0x80), char(cell | 0x80)};
      if (!inRange || !State->ConvertBytes(bytes, 2, Out)) AppendUtf8(Out, Replacement);
      return;
    }
    case SetKind::Ascii: AppendUtf8(Out, Replacement); return;
  }
}

void Converter::PutAscii(char c) {
  EndSurrogate();
  Out += c;
}

void Converter::Finish() { EndSurrogate(); }

std::string Converter::TakeText() {
  std::string text;
  text.swap(Out);
  return text;
}

}  // namespace xmlconvert
