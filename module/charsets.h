// SPDX-License-Identifier: MIT
// The character sets that have a row of XmlInit, in the order of their rows: each set's name as
// XmlInit spells it, the host's character-set id, how its codes are read, and what a host
// converts them as. This list is the only copy: XmlInit's character-set rows are made from it
// (module/info.cpp), detection installs each row's decoder by it (input/detect.cpp), the label
// list refers to its rows (input/labels.h), and the converter of libxmltext/convert.cpp reads
// each set's codes by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xmlfilter/xmlfilter.h"

// How the codes of a set are formed: what the module's decoder takes as one code, and so what
// a host's converter is given.
constexpr uint8_t CodesSingleByte = 1;  // the byte
constexpr uint8_t CodesAscii = 2;       // the byte, of which only those below 0x80 are characters
constexpr uint8_t CodesDoubleByte = 3;  // a byte below 0x80, or a lead from 0x80 and its trail
constexpr uint8_t CodesShiftJis = 4;    // a byte, or a lead 81 to 9F or E0 to FC and its trail
constexpr uint8_t CodesEucJp = 5;       // as double bytes; 8F and two more bytes as Unicode
constexpr uint8_t CodesJis = 6;         // ISO-2022-JP: bytes, or after an escape JIS X 0208 pairs

struct CharSetRow {
  const char* Name;  // as XmlInit spells it
  uint32_t Id;       // the host's character-set id
  uint8_t Codes;     // Codes...
  // The iconv name a host converts the codes as, null when it needs none: the double-byte sets
  // as the supersets that real documents under their labels use, JIS pairs as EUC-JP's with
  // both high bits set.
  const char* ConvertAs;
};

constexpr int FirstCharSetRow = 5;  // the rows of XmlInit before these are the entities

constexpr CharSetRow CharSetRows[] = {
    {"iso-8859-1", 0x00080101, CodesSingleByte, "ISO-8859-1"},
    {"iso-8859-2", 0x00080102, CodesSingleByte, "ISO-8859-2"},
    {"iso-8859-3", 0x00080103, CodesSingleByte, "ISO-8859-3"},
    {"iso-8859-4", 0x00080104, CodesSingleByte, "ISO-8859-4"},
    {"iso-8859-5", 0x00080105, CodesSingleByte, "ISO-8859-5"},
    {"iso-8859-6", 0x00080106, CodesSingleByte, "ISO-8859-6"},
    {"iso-8859-7", 0x00080107, CodesSingleByte, "ISO-8859-7"},
    {"iso-8859-8", 0x00080108, CodesSingleByte, "ISO-8859-8"},
    {"iso-8859-9", 0x00080109, CodesSingleByte, "ISO-8859-9"},
    {"iso-8859-11", 0x136A0100, CodesSingleByte, "ISO-8859-11"},
    {"us-ascii", 0x000A0103, CodesAscii, nullptr},
    {"shift_jis", 0x13A40000, CodesShiftJis, "CP932"},
    {"euc-jp", 0x0F0D0000, CodesEucJp, "EUC-JP"},
    {"iso-2022-jp", Iso2022JpCharSet, CodesJis, "EUC-JP"},
    {"gb2312", 0x13A80000, CodesDoubleByte, "GBK"},
    {"big5", 0x13B60000, CodesDoubleByte, "CP950"},
    {"euc-kr", 0x13B50000, CodesDoubleByte, "CP949"},
    {"windows-1256", 0x14E80100, CodesSingleByte, "CP1256"},
};
constexpr int CharSetRowCount = int(sizeof CharSetRows / sizeof CharSetRows[0]);

// The entry of a set by its name as XmlInit spells it, or null.
constexpr const CharSetRow* FindCharSetRow(const char* name) {
  for (const CharSetRow& set : CharSetRows) {
    int i = 0;
    while (set.Name[i] != '\0' && set.Name[i] == name[i])
      ++i;
    if (set.Name[i] == name[i])
      return &set;
  }
  return nullptr;
}

// The entry of a set by its host character-set id, or null.
constexpr const CharSetRow* FindCharSet(uint32_t id) {
  for (const CharSetRow& set : CharSetRows)
    if (set.Id == id)
      return &set;
  return nullptr;
}

static_assert(FirstCharSetRow + CharSetRowCount == 23);  // the rows of XmlInit
// Every name and every id once, none of them Unicode's, and each name fits XmlInit's field.
static_assert([] {
  for (const CharSetRow& set : CharSetRows) {
    if (FindCharSet(set.Id) != &set || FindCharSetRow(set.Name) != &set)
      return false;
    int length = 0;
    while (set.Name[length] != '\0')
      ++length;
    if (set.Id == UnicodeCharSet || length >= int(sizeof XmlInitRow::Name))
      return false;
  }
  return true;
}());
