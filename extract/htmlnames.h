// SPDX-License-Identifier: MIT
// The named character references of the HTML standard, those written with their ";": a table
// generated into htmlnames.cpp by tools/gen_tables.py, found by a perfect hash.
#pragma once

#include <cstdint>

struct HtmlName {
  uint16_t NameAt;  // offset of the name, without its ";", in HtmlNameText
  uint8_t Length;
  // What it stands for as UTF-16 units: one character of the basic plane, two of them, or the
  // halves of a supplementary one. Second is 0 for a single unit.
  uint16_t First, Second;
};

constexpr int HtmlNameBuckets = 1024;   // a power of two
constexpr int HtmlNameSlotCount = 4096;  // a power of two
extern const char HtmlNameText[];
extern const HtmlName HtmlNames[];
extern const int HtmlNameCount;
// The hash's seed for the names of each bucket, and each slot's index in HtmlNames + 1 (0 for
// a slot without a name).
extern const uint16_t HtmlNameSeeds[HtmlNameBuckets];
extern const uint16_t HtmlNameSlots[HtmlNameSlotCount];

// The entry of the name [name, name + n), without its ";", or null. Exact and case-sensitive.
const HtmlName* FindHtmlName(const unsigned char* name, int n);
