// SPDX-License-Identifier: MIT
// The decoding tables of the sets that the module reads into Unicode: the upper halves of the
// single-byte sets without a row of their own, gb18030's two-byte table and four-byte ranges
// (GBK reads the same way), and JIS X 0212 for EUC-JP's three-byte characters. All are
// generated into tables.cpp by tools/gen_tables.py; 0 marks what a set leaves undefined.
#pragma once

#include <cstdint>

struct SingleByteTable {
  char Name[16];        // as the label table names the set
  uint16_t Upper[128];  // bytes 0x80 to 0xFF; the lower half is ASCII
};
extern const SingleByteTable SingleByteTables[];
extern const int SingleByteTableCount;

constexpr int Gb18030PairCount = 126 * 190;
extern const uint16_t Gb18030Pairs[Gb18030PairCount];

struct Gb18030Range {
  uint32_t Pointer;
  uint32_t CodePoint;
};
extern const Gb18030Range Gb18030Ranges[];
extern const int Gb18030RangeCount;

extern const uint8_t Jis0212Rows[94];
extern const uint16_t Jis0212Cells[][94];
