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

// The text is well-formed UTF-8 (the parsers checked it); a four-byte sequence is two UTF-16
// units and is counted as two characters, as the module sends it.
void CountRun(Sink* s, const char* utf8, int len) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  const uint8_t* end = p + len;
  while (p < end) {
    uint32_t c = *p++;
    if (c >= 0xF0) {
      c = (c & 0x07) << 18 | (p[0] & 0x3Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      p += 3;
      c -= 0x10000;
      Count(s, 0xD800 + (c >> 10));
      Count(s, 0xDC00 + (c & 0x3FF));
      continue;
    }
    if (c >= 0xE0) {
      c = (c & 0x0F) << 12 | (p[0] & 0x3Fu) << 6 | (p[1] & 0x3Fu);
      p += 2;
    } else if (c >= 0xC0) {
      c = (c & 0x1F) << 6 | (p[0] & 0x3Fu);
      p += 1;
    }
    Count(s, c);
  }
}

}  // namespace

EmitCharFn SinkChar = CountChar;
SinkRunFn SinkRun = CountRun;
