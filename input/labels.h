// SPDX-License-Identifier: MIT
// The encoding labels an XML declaration may give, and what each one reads as: the labels of
// the WHATWG Encoding Standard, the aliases that the IANA character-set registry lists for the
// same sets, and every name that glibc's iconv, Python's codecs (theirs with underscores also
// with hyphens, as Python reads them) and Java's charsets accept for them. This list is the
// only copy: detection matches against it, xmltext's --info names its sets, and README.md's
// list is written from it by tools/readme_labels.py.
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
     "819 8859 8859_1 cp819 csisolatin1 ibm-819 ibm819 iso-8859-1 iso-8859-1-1987 iso-ir-100 "
     "iso8859 iso8859-1 iso88591 iso8859_1 iso_8859-1 iso_8859-1:1987 iso_8859_1 iso_8859_1_1987 "
     "iso_ir_100 l1 latin latin-1 latin1 latin_1 osf00010001"},
    {"iso-8859-2", ReadAsRow, 6,
     "8859_2 912 cp912 csisolatin2 ibm-912 ibm912 iso-8859-2 iso-8859-2-1987 iso-ir-101 iso8859-2 "
     "iso88592 iso8859_2 iso_8859-2 iso_8859-2:1987 iso_8859_2 iso_8859_2_1987 iso_ir_101 l2 "
     "latin2 osf00010002"},
    {"iso-8859-3", ReadAsRow, 7,
     "8859_3 913 cp913 csisolatin3 ibm-913 ibm913 iso-8859-3 iso-8859-3-1988 iso-ir-109 iso8859-3 "
     "iso88593 iso8859_3 iso_8859-3 iso_8859-3:1988 iso_8859_3 iso_8859_3_1988 iso_ir_109 l3 "
     "latin3 osf00010003"},
    {"iso-8859-4", ReadAsRow, 8,
     "8859_4 914 cp914 csisolatin4 ibm-914 ibm914 iso-8859-4 iso-8859-4-1988 iso-ir-110 iso8859-4 "
     "iso88594 iso8859_4 iso_8859-4 iso_8859-4:1988 iso_8859_4 iso_8859_4_1988 iso_ir_110 l4 "
     "latin4 osf00010004"},
    {"iso-8859-5", ReadAsRow, 9,
     "8859_5 915 cp915 csisolatincyrillic cyrillic ibm-915 ibm915 iso-8859-5 iso-8859-5-1988 "
     "iso-ir-144 iso8859-5 iso88595 iso8859_5 iso_8859-5 iso_8859-5:1988 iso_8859_5 "
     "iso_8859_5_1988 iso_ir_144 osf00010005"},
    {"iso-8859-6", ReadAsRow, 10,
     "1089 8859_6 arabic asmo-708 asmo_708 cp1089 csiso88596e csiso88596i csisolatinarabic "
     "ecma-114 ecma_114 ibm-1089 ibm1089 iso-8859-6 iso-8859-6-1987 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso8859_6 iso_8859-6 iso_8859-6:1987 iso_8859_6 "
     "iso_8859_6_1987 iso_ir_127 osf00010006"},
    {"iso-8859-7", ReadAsRow, 11,
     "813 8859_7 cp813 csisolatingreek ecma-118 ecma_118 elot-928 elot_928 greek greek8 ibm-813 "
     "ibm813 iso-8859-7 iso-8859-7-1987 iso-ir-126 iso8859-7 iso88597 iso8859_7 iso_8859-7 "
     "iso_8859-7:1987 iso_8859-7:2003 iso_8859_7 iso_8859_7_1987 iso_ir_126 osf00010007 "
     "sun_eu_greek"},
    {"iso-8859-8", ReadAsRow, 12,
     "8859_8 916 cp916 csiso88598e csisolatinhebrew hebrew ibm-916 ibm916 iso-8859-8 "
     "iso-8859-8-1988 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso8859_8 iso_8859-8 "
     "iso_8859-8:1988 iso_8859_8 iso_8859_8_1988 iso_ir_138 osf00010008 visual"},
    {"iso-8859-9", ReadAsRow, 13,
     "8859_9 920 cp920 csisolatin5 ecma-128 ibm-920 ibm920 iso-8859-9 iso-8859-9-1989 iso-ir-148 "
     "iso8859-9 iso88599 iso8859_9 iso_8859-9 iso_8859-9:1989 iso_8859_9 iso_8859_9_1989 "
     "iso_ir_148 l5 latin5 osf00010009 ts-5881"},
    {"iso-8859-11", ReadAsRow, 14,
     "cstis620 iso-8859-11 iso-8859-11-2001 iso-ir-166 iso8859-11 iso885911 iso8859_11 "
     "iso_8859_11 iso_8859_11_2001 iso_ir_166 thai tis-620 tis-620-0 tis-620-2529-0 "
     "tis-620-2529-1 tis620 tis620-0 tis620.2529-1 tis620.2533 tis620.2533-0 tis_620 tis_620_0 "
     "tis_620_2529_0 tis_620_2529_1 x-iso-8859-11"},
    {"us-ascii", ReadAsRow, 15,
     "646 ansi-x3-4-1968 ansi-x3.4-1968 ansi-x3.4-1986 ansi_x3.4-1968 ansi_x3.4-1986 "
     "ansi_x3.4_1968 ansi_x3.4_1986 ansi_x3_4_1968 ascii ascii7 cp367 csascii default ibm367 "
     "iso-646.irv-1991 iso-ir-6 iso646-us iso646_us iso_646.irv:1983 iso_646.irv:1991 "
     "iso_646.irv_1991 iso_ir_6 osf00010020 us us-ascii us_ascii"},
    {"shift_jis", ReadAsRow, 16,
     "932 cp932 csibm943 csshiftjis cswindows31j ibm-943 ibm943 ms-kanji ms932 ms_kanji mskanji "
     "s-jis s_jis shift-jis shift_jis shiftjis sjis sjis-open sjis-win windows-31j windows-932 "
     "x-mac-japanese x-sjis x_mac_japanese"},
    {"euc-jp", ReadAsRow, 17,
     "cseucpkdfmtjapanese euc-jp euc-jp-ms euc_jp euc_jp_solaris eucjis eucjp eucjp-ms eucjp-open "
     "eucjp-win extended_unix_code_packed_format_for_japanese osf00030010 u-jis u_jis ujis "
     "x-euc-jp x-eucjp x-eucjp-open"},
    {"iso-2022-jp", ReadAsRow, 18,
     "csiso2022jp csjisencoding iso-2022-jp iso2022-jp iso2022_jp iso2022jp iso_2022_jp jis "
     "jis_encoding"},
    {"gb2312", ReadAsRow, 19,
     "chinese cn-gb csgb2312 csiso58gb231280 euc-cn euc_cn euccn eucgb2312-cn eucgb2312_cn gb2312 "
     "gb2312-1980 gb2312-80 gb2312_1980 gb2312_80 gb_2312 gb_2312-80 iso-ir-58 iso_ir_58 x-euc-cn "
     "x-mac-simp-chinese x_mac_simp_chinese"},
    {"big5", ReadAsRow, 20,
     "950 big-5 big-five big5 big5-hkscs big5-tw big5_hkscs big5_tw big5hk big5hkscs bigfive "
     "cn-big5 cp950 csbig5 hkscs ms950 windows-950 x-mac-trad-chinese x-windows-950 x-x-big5 "
     "x_mac_trad_chinese"},
    {"euc-kr", ReadAsRow, 21,
     "5601 949 cp949 cseuckr csksc56011987 euc-kr euc_kr euckr iso-ir-149 korean ks-c-5601 "
     "ks-c-5601-1987 ks-x-1001 ks_c_5601 ks_c_5601-1987 ks_c_5601-1989 ks_c_5601_1987 ks_x_1001 "
     "ksc5601 ksc5601-1987 ksc5601_1987 ksc_5601 ksx1001 ms949 ms_949 mscp949 osf0004000a "
     "osf100203b5 uhc windows-949 windows949 x-mac-korean x-windows-949 x_mac_korean"},
    {"windows-1256", ReadAsRow, 22,
     "1256 cp1256 cswindows1256 ms-arab windows-1256 windows_1256 x-cp1256"},

    {"ibm855", ReadAsTable, 0, "855 cp855 csibm855 cspcp855 ibm-855 ibm855 osf10020357"},
    {"ibm866", ReadAsTable, 0, "866 cp866 csibm866 ibm-866 ibm866"},
    {"iso-8859-8-i", ReadAsTable, 0, "csiso88598i iso-8859-8-i logical"},
    {"iso-8859-10", ReadAsTable, 0,
     "csisolatin6 iso-8859-10 iso-8859-10-1992 iso-ir-157 iso8859-10 iso885910 iso8859_10 "
     "iso_8859-10 iso_8859-10:1992 iso_8859_10 iso_8859_10_1992 iso_ir_157 l6 latin6 osf0001000a"},
    {"iso-8859-13", ReadAsTable, 0,
     "8859_13 baltic csiso885913 iso-8859-13 iso-ir-179 iso8859-13 iso885913 iso8859_13 "
     "iso_8859-13 iso_8859_13 l7 latin7"},
    {"iso-8859-14", ReadAsTable, 0,
     "csiso885914 iso-8859-14 iso-8859-14-1998 iso-celtic iso-ir-199 iso8859-14 iso885914 "
     "iso8859_14 iso_8859-14 iso_8859-14:1998 iso_8859_14 iso_8859_14_1998 iso_celtic iso_ir_199 "
     "l8 latin8"},
    {"iso-8859-15", ReadAsTable, 0,
     "8859_15 923 cp923 csiso885915 csisolatin0 csisolatin9 ibm-923 ibm923 iso-8859-15 iso-ir-203 "
     "iso8859-15 iso885915 iso8859_15 iso8859_15_fdis iso_8859-15 iso_8859-15:1998 iso_8859_15 l9 "
     "latin-9 latin0 latin9"},
    {"iso-8859-16", ReadAsTable, 0,
     "csiso885916 iso-8859-16 iso-8859-16-2001 iso-ir-226 iso8859-16 iso885916 iso8859_16 "
     "iso_8859-16 iso_8859-16:2001 iso_8859_16 iso_8859_16_2001 iso_ir_226 l10 latin10"},
    {"koi8-r", ReadAsTable, 0, "cskoi8r koi koi8 koi8-r koi8_r koi8r"},
    {"koi8-u", ReadAsTable, 0, "cskoi8u koi8-ru koi8-u koi8_u koi8u"},
    {"macintosh", ReadAsTable, 0,
     "csmacintosh mac mac-roman mac_roman macintosh macroman x-mac-roman x-macroman"},
    {"windows-874", ReadAsTable, 0,
     "874 cp874 cswindows874 dos-874 ibm-874 ibm874 ms-874 ms874 windows-874 x-ibm874 "
     "x-windows-874"},
    {"windows-1250", ReadAsTable, 0,
     "1250 cp1250 cp5346 cswindows1250 ms-ee windows-1250 windows_1250 x-cp1250"},
    {"windows-1251", ReadAsTable, 0,
     "1251 ansi-1251 cp1251 cp5347 cswindows1251 ms-cyrl windows-1251 windows_1251 x-cp1251"},
    {"windows-1252", ReadAsTable, 0,
     "1252 cp1252 cp5348 cswindows1252 ibm-1252 ibm1252 ms-ansi windows-1252 windows_1252 "
     "x-cp1252"},
    {"windows-1253", ReadAsTable, 0,
     "1253 cp1253 cp5349 cswindows1253 ms-greek windows-1253 windows_1253 x-cp1253"},
    {"windows-1254", ReadAsTable, 0,
     "1254 cp1254 cp5350 cswindows1254 ms-turk windows-1254 windows_1254 x-cp1254"},
    {"windows-1255", ReadAsTable, 0,
     "1255 cp1255 cswindows1255 ms-hebr windows-1255 windows_1255 x-cp1255"},
    {"windows-1257", ReadAsTable, 0,
     "1257 cp1257 cp5353 cswindows1257 winbaltrim windows-1257 windows_1257 x-cp1257"},
    {"windows-1258", ReadAsTable, 0,
     "1258 cp1258 cswindows1258 windows-1258 windows_1258 x-cp1258"},
    {"x-mac-cyrillic", ReadAsTable, 0,
     "cp10007 mac-cyrillic mac-uk mac_cyrillic maccyrillic macuk macukraine macukrainian "
     "ms-mac-cyrillic msmaccyrillic x-mac-cyrillic x-mac-ukrainian x-maccyrillic x-macukraine"},
    {"gbk", ReadAsGb18030, 0, "936 cp936 csgbk gb13000 gbk ms936 windows-936 x-gbk"},
    {"gb18030", ReadAsGb18030, 0, "csgb18030 gb18030 gb18030-2000 gb18030-2022 gb18030_2000"},

    {"utf-8", ReadAsUtf8, 0,
     "cp65001 csutf8 iso-10646/utf-8/ iso-10646/utf8/ iso-ir-193 osf05010001 u8 unicode-1-1-utf-8 "
     "unicode11utf8 unicode20utf8 utf utf-8 utf8 utf8-ucs2 utf8-ucs4 utf8_ucs2 utf8_ucs4 utf_8 "
     "x-unicode20utf8"},
    {"utf-16", ReadAsUtf16, 0,
     "csunicode csutf16 csutf16be csutf16le iso-10646-ucs-2 iso-10646/ucs2/ u16 ucs-2 ucs-2be "
     "ucs-2le ucs2 unicode unicodebig unicodebigunmarked unicodefeff unicodefffe unicodelittle "
     "unicodelittleunmarked utf-16 utf-16-be utf-16-le utf-16be utf-16le utf16 utf16be utf16le "
     "utf_16 utf_16_be utf_16_le utf_16be utf_16le x-utf-16be x-utf-16le x-utf-16le-bom"},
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
