// SPDX-License-Identifier: MIT
// The encoding labels an XML declaration may give, and what each one reads as: the labels of
// the WHATWG Encoding Standard and the aliases that the IANA character-set registry lists for
// the same sets. This list is the only copy: detection matches against it, xmltext's --info
// names its sets, and README.md's list is written from it by tools/readme_labels.py.
//
// A label matches ignoring the case of ASCII letters, with ASCII white space around it
// trimmed. The labels of one of XmlInit's character-set rows give that row's id and decoder;
// the labels of a set without a row read through a table into Unicode; UTF-16 labels change
// nothing (the first bytes decide UTF-16); any other label reads as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/charsets.h"

// How a set is read.
constexpr uint8_t ReadAsRow = 1;      // a row of XmlInit: its id, codes of that set
constexpr uint8_t ReadAsTable = 2;    // single bytes through a table into Unicode
constexpr uint8_t ReadAsGb18030 = 3;  // gb18030's tables into Unicode (GBK reads the same)
constexpr uint8_t ReadAsUtf8 = 4;
constexpr uint8_t ReadAsUtf16 = 5;  // as the first bytes say; UTF-8 when they do not

struct EncodingSet {
  const char* Name;    // the set's name; a row's name as XmlInit spells it, a table's as tables.h
  uint8_t Kind;        // ReadAs...
  uint8_t Row;         // ReadAsRow: the index of the row in XmlInit, that of the set's name
  const char* Labels;  // lower case, one space between two
};

// clang-format off
constexpr EncodingSet EncodingSets[] = {
    {"iso-8859-1", ReadAsRow, 5,
     "cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1"},
    {"iso-8859-2", ReadAsRow, 6,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 "
     "latin2"},
    {"iso-8859-3", ReadAsRow, 7,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 "
     "latin3"},
    {"iso-8859-4", ReadAsRow, 8,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 "
     "latin4"},
    {"iso-8859-5", ReadAsRow, 9,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"iso-8859-6", ReadAsRow, 10,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 "
     "iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"iso-8859-7", ReadAsRow, 11,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 "
     "iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"iso-8859-8", ReadAsRow, 12,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 "
     "iso88598 iso_8859-8 iso_8859-8:1988 visual"},
    {"iso-8859-9", ReadAsRow, 13,
     "csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5"},
    {"iso-8859-11", ReadAsRow, 14,
     "cstis620 iso-8859-11 iso8859-11 iso885911 tis-620"},
    {"us-ascii", ReadAsRow, 15,
     "ansi_x3.4-1968 ansi_x3.4-1986 ascii cp367 csascii ibm367 iso-ir-6 iso646-us "
     "iso_646.irv:1991 us us-ascii"},
    {"shift_jis", ReadAsRow, 16,
     "cp932 csshiftjis cswindows31j ms932 ms_kanji shift-jis shift_jis sjis windows-31j "
     "x-sjis"},
    {"euc-jp", ReadAsRow, 17,
     "cseucpkdfmtjapanese euc-jp euc_jp eucjp extended_unix_code_packed_format_for_japanese "
     "x-euc-jp"},
    {"iso-2022-jp", ReadAsRow, 18,
     "csiso2022jp iso-2022-jp"},
    {"gb2312", ReadAsRow, 19,
     "chinese csgb2312 csiso58gb231280 euc-cn gb2312 gb_2312 gb_2312-80 iso-ir-58"},
    {"big5", ReadAsRow, 20,
     "big5 big5-hkscs cn-big5 cp950 csbig5 x-x-big5"},
    {"euc-kr", ReadAsRow, 21,
     "cp949 cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 "
     "ksc5601 ksc_5601 uhc windows-949"},
    {"windows-1256", ReadAsRow, 22,
     "cp1256 cswindows1256 windows-1256 x-cp1256"},

    {"ibm855", ReadAsTable, 0, "855 cp855 csibm855 ibm855"},
    {"ibm866", ReadAsTable, 0, "866 cp866 csibm866 ibm866"},
    {"iso-8859-8-i", ReadAsTable, 0, "csiso88598i iso-8859-8-i logical"},
    {"iso-8859-10", ReadAsTable, 0,
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 iso_8859-10:1992 l6 latin6"},
    {"iso-8859-13", ReadAsTable, 0, "csiso885913 iso-8859-13 iso8859-13 iso885913"},
    {"iso-8859-14", ReadAsTable, 0,
     "csiso885914 iso-8859-14 iso-celtic iso-ir-199 iso8859-14 iso885914 iso_8859-14 "
     "iso_8859-14:1998 l8 latin8"},
    {"iso-8859-15", ReadAsTable, 0,
     "csiso885915 csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9 latin-9"},
    {"iso-8859-16", ReadAsTable, 0,
     "csiso885916 iso-8859-16 iso-ir-226 iso_8859-16 iso_8859-16:2001 l10 latin10"},
    {"koi8-r", ReadAsTable, 0, "cskoi8r koi koi8 koi8-r koi8_r"},
    {"koi8-u", ReadAsTable, 0, "cskoi8u koi8-ru koi8-u"},
    {"macintosh", ReadAsTable, 0, "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", ReadAsTable, 0, "cswindows874 dos-874 windows-874"},
    {"windows-1250", ReadAsTable, 0, "cp1250 cswindows1250 windows-1250 x-cp1250"},
    {"windows-1251", ReadAsTable, 0, "cp1251 cswindows1251 windows-1251 x-cp1251"},
    {"windows-1252", ReadAsTable, 0, "cp1252 cswindows1252 windows-1252 x-cp1252"},
    {"windows-1253", ReadAsTable, 0, "cp1253 cswindows1253 windows-1253 x-cp1253"},
    {"windows-1254", ReadAsTable, 0, "cp1254 cswindows1254 windows-1254 x-cp1254"},
    {"windows-1255", ReadAsTable, 0, "cp1255 cswindows1255 windows-1255 x-cp1255"},
    {"windows-1257", ReadAsTable, 0, "cp1257 cswindows1257 windows-1257 x-cp1257"},
    {"windows-1258", ReadAsTable, 0, "cp1258 cswindows1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", ReadAsTable, 0, "x-mac-cyrillic x-mac-ukrainian"},
    {"gbk", ReadAsGb18030, 0, "cp936 csgbk gbk ms936 windows-936 x-gbk"},
    {"gb18030", ReadAsGb18030, 0, "csgb18030 gb18030"},

    {"utf-8", ReadAsUtf8, 0,
     "csutf8 unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"utf-16", ReadAsUtf16, 0,
     "csunicode csutf16 csutf16be csutf16le iso-10646-ucs-2 ucs-2 unicode unicodefeff "
     "unicodefffe utf-16 utf-16be utf-16le"},
};
// clang-format on

// Each set with a row names the row of module/charsets.h that bears its name, and every row
// is named so.
static_assert([] {
  int rows = 0;
  for (const EncodingSet& set : EncodingSets) {
    if (set.Kind != ReadAsRow)
      continue;
    if (FindCharSetRow(set.Name) != &CharSetRows[set.Row - FirstCharSetRow])
      return false;
    ++rows;
  }
  return rows == CharSetRowCount;
}());

// The set a label names, or null. The label is the bytes [label, label + n); white space
// around it is trimmed here.
inline const EncodingSet* FindEncodingSet(const char* label, size_t n) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (n > 0 && space(label[0]))
    ++label, --n;
  while (n > 0 && space(label[n - 1]))
    --n;
  if (n == 0)
    return nullptr;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  for (const EncodingSet& set : EncodingSets) {
    for (const char* word = set.Labels; *word != '\0';) {
      size_t len = 0;
      while (word[len] != '\0' && word[len] != ' ')
        ++len;
      if (len == n) {
        size_t i = 0;
        while (i < n && fold(label[i]) == word[i])
          ++i;
        if (i == n)
          return &set;
      }
      word += len;
      if (*word == ' ')
        ++word;
    }
  }
  return nullptr;
}
