// The counting-and-checksum sink that every contender of the side-by-side benchmark delivers
// into. It lives in its own translation unit and is reached only through the function
// pointers below, so no contender's calls can be inlined or folded away. Tab, line feed and
// carriage return are counted apart: the module sends them as specials and breaks, so the
// text compared between contenders is every other character.
#pragma once

#include <cstdint>

#include "host/host.h"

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
