// SPDX-License-Identifier: MIT
// The sink's bodies, kept out of reach of the contenders' optimizer.
#include "bench/sink.h"

namespace {

inline void Count(Sink* s, uint32_t c) {
  bool control = c == '\t' || c == '\n' || c == '\r';
  s->Controls += control;
  s->Chars += !control;
  s->Sum += control ? 0 : c;
}

int32_t CountChar(uint16_t c, void* user1, void*) {
  Sink* s = static_cast<Sink*>(user1);
  ++s->Calls;
  Count(s, c);
  return 0;
}

void CountRun(Sink* s, const char* utf8, int len) {
  ForEachUnit(utf8, len, [s](uint32_t c) { Count(s, c); });
}

}  // namespace

EmitCharFn SinkChar = CountChar;
SinkRunFn SinkRun = CountRun;
