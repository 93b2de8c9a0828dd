// SPDX-License-Identifier: MIT
// The tables by which libxmltext turns the module's codes into Unicode, generated from iconv by
// tools/gen_convert_tables.py: for each set of module/charsets.h, the row of cells that each
// lead byte (the code's high byte) selects, and in it the code point of each trail byte.
#pragma once

#include <cstdint>

#include "module/charsets.h"

// Rows of 256 code points; 0 marks a code that is no character of the set, and row 0 holds
// none. Every code point is one of the Basic Multilingual Plane.
extern const int ConvertCellRowCount;
extern const uint16_t ConvertCells[][256];
// ConvertRows[i] belongs to CharSetRows[i]; a set with no table has every lead on row 0.
extern const uint16_t ConvertRows[CharSetRowCount][256];
