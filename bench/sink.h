// SPDX-License-Identifier: MIT
// The counting-and-checksum sink that every contender of the side-by-side benchmark delivers
// into. It lives in its own translation unit and is reached only through the function
// pointers below, so no contender's calls can be inlined or folded away. Tab, line feed and
// carriage return are counted apart: the module sends them as specials and breaks, so the
// text compared between contenders is every other character.
#pragma once

#include <cstdint>

#include "xmlfilter/host.h"

struct Sink {
  uint64_t Chars = 0;     // characters other than tab, line feed and carriage return
  uint64_t Controls = 0;  // tabs, line feeds and carriage returns
  uint64_t Sum = 0;       // sum of the codes of the characters counted in Chars
  uint64_t Calls = 0;     // calls of the per-character entry
};

// One character, as the module's EmitChar receives it; user1 is the Sink.
extern EmitCharFn SinkChar;
// A run of UTF-8 text as expat and libxml2 hand it over: counted in UTF-16 units, summed by
// code point.
using SinkRunFn = void (*)(Sink* sink, const char* utf8, int len);
extern SinkRunFn SinkRun;

// Calls f with each UTF-16 unit of a run of well-formed UTF-8 (the parsers checked it): a
// four-byte sequence is two units, high then low, as the module sends it.
template <typename F>
inline void ForEachUnit(const char* utf8, int len, F f) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  const uint8_t* end = p + len;
  while (p < end) {
    uint32_t c = *p++;
    if (c >= 0xF0) {
      c = (c & 0x07) << 18 | (p[0] & 0x3Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      p += 3;
      c -= 0x10000;
      f(0xD800 + (c >> 10));
      f(0xDC00 + (c & 0x3FF));
      continue;
    }
    if (c >= 0xE0) {
      c = (c & 0x0F) << 12 | (p[0] & 0x3Fu) << 6 | (p[1] & 0x3Fu);
      p += 2;
    } else if (c >= 0xC0) {
      c = (c & 0x1F) << 6 | (p[0] & 0x3Fu);
      p += 1;
    }
    f(c);
  }
}
