// SPDX-License-Identifier: MIT
// Character codes of the module's announced sets to UTF-8, by the generated tables.
#include "libxmltext/convert.h"

#include "libxmltext/convert_tables.h"

#include "module/charsets.h"

namespace xmlconvert {

namespace {

constexpr uint32_t Replacement = 0xFFFD;

// The rows of a set whose codes above 0x7F are no characters: every lead on row 0.
constexpr uint16_t NoRows[256] = {};

bool IsHighSurrogate(uint32_t c) { return c >= FirstSurrogate && c < FirstLowSurrogate; }
bool IsLowSurrogate(uint32_t c) {
  return c >= FirstLowSurrogate && c < FirstSurrogate + SurrogateCount;
}

// The sets whose codes above 0xFF are a lead and a trail byte.
bool IsDoubleByte(uint8_t codes) {
  return codes == CodesDoubleByte || codes == CodesShiftJis || codes == CodesEucJp;
}

// Writes the UTF-8 form of a code point: U+FFFD for surrogates and values above U+10FFFF.
char* WriteUtf8(char* out, uint32_t cp) {
  if (cp - FirstSurrogate < SurrogateCount || cp > 0x10FFFF) cp = Replacement;
  if (cp < 0x80) {
    out[0] = char(cp);
    return out + 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return out + 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return out + 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return out + 4;
}

// ConvertCells in UTF-8: each character's bytes from the lowest up and its length in the top
// byte, 0 for no character. Made once for the process, at the first set that reads by them.
const uint32_t (*Utf8Cells())[256] {
  static const uint32_t (*const cells)[256] = [] {
    auto* rows = new uint32_t[ConvertCellRowCount][256];
    for (int r = 0; r < ConvertCellRowCount; ++r) {
      for (int c = 0; c < 256; ++c) {
        char bytes[4] = {};
        uint32_t length = ConvertCells[r][c] ? uint32_t(WriteUtf8(bytes, ConvertCells[r][c]) - bytes) : 0;
        rows[r][c] = length << 24 | uint32_t(uint8_t(bytes[2])) << 16 |
                     uint32_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[0]);
      }
    }
    return rows;
  }();
  return cells;
}

}  // namespace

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

char* CodeWriter::ChangeCharSet(char* out, uint32_t id) {
  if (PendingHigh) out = EndSurrogate(out);
  Current = id;
  if (id == UnicodeCharSet) {
    Rows = nullptr;
    return out;
  }
  if (id != LastId || !LastRows) {
    const CharSetRow* set = FindCharSet(id);
    LastId = id;
    LastRows = set ? ConvertRows[set - CharSetRows] : NoRows;
    LastCodes = set ? set->Codes : CodesAscii;
  }
  Rows = LastRows;
  Codes = LastCodes;
  Utf8 = Utf8Cells();
  return out;
}

void CodeWriter::SetPending(uint16_t high) {
  PendingHigh = high;
  AsciiBelow = high ? 0 : 0x80;
  SlowFrom = high ? 0 : FirstSurrogate;
  SlowCount = high ? 0x10000 : SurrogateCount;
}

char* CodeWriter::EndSurrogate(char* out) {
  SetPending(0);
  return WriteUtf8(out, Replacement);
}

// The codes Put leaves: under Unicode every code while a high surrogate waits, and
// surrogates; under a table, a code from 0x80 that its cell does not hold.
char* CodeWriter::PutOther(char* out, uint16_t code) {
  if (!Rows) {  // Unicode: UTF-16 code units
    if (PendingHigh) {
      if (IsLowSurrogate(code)) {
        uint32_t cp =
            0x10000 + ((PendingHigh - FirstSurrogate) << 10) + (code - FirstLowSurrogate);
        SetPending(0);
        return WriteUtf8(out, cp);
      }
      out = EndSurrogate(out);
    }
    if (IsHighSurrogate(code)) {
      SetPending(code);
      return out;
    }
    return WriteUtf8(out, code);
  }
  uint32_t lead = code >> 8, trail = code & 0xFF;
  if (uint16_t cp = ConvertCells[Rows[lead]][trail]) return WriteUtf8(out, cp);
  if (lead == 0 || !IsDoubleByte(Codes)) return WriteUtf8(out, Replacement);
  // No pair: the lead and the trail as characters of one byte each, when both are.
  const uint16_t* singles = ConvertCells[Rows[0]];
  uint32_t first = lead < 0x80 ? lead : singles[lead];
  uint32_t second = trail < 0x80 ? trail : singles[trail];
  if ((lead >= 0x80 && !first) || (trail >= 0x80 && !second)) return WriteUtf8(out, Replacement);
  return WriteUtf8(WriteUtf8(out, first), second);
}

std::string Converter::TakeText() {
  std::string text;
  text.swap(Out);
  return text;
}

}  // namespace xmlconvert
