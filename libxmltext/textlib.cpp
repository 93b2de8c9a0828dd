// SPDX-License-Identifier: MIT
// libxmltext's C API over the driver: C++ exceptions and types stop here.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "libxmlhost/xmlhost.h"
#include "libxmltext/driver.h"
#include "xmlfilter/xmltext.h"

struct XmlTextModule {
  xmltext::Module Module;
  std::string Description;
};

namespace {

// A caller's record is usable when its StructSize covers the first layout, which is today's;
// a library that adds fields keeps this minimum and reads the new ones only where StructSize
// reaches them.
template <typename T>
bool SizeOk(const T* p) {
  return p->StructSize >= sizeof(T);
}

// The library works on a whole result of its own and gives the caller the bytes its
// StructSize holds, at the end of the call. Null, or a StructSize too small: nothing is
// written.
class ResultOut {
 public:
  explicit ResultOut(XmlTextResult* caller) : Caller(caller && SizeOk(caller) ? caller : nullptr) {
    memset(static_cast<void*>(&Result), 0, sizeof Result);
    Result.StructSize = sizeof Result;
  }
  ResultOut(const ResultOut&) = delete;
  ResultOut& operator=(const ResultOut&) = delete;
  ~ResultOut() {
    if (!Caller)
      return;
    uint32_t size = Caller->StructSize;
    memcpy(static_cast<void*>(Caller), &Result, sizeof Result);
    Caller->StructSize = size;
  }
  XmlTextResult Result;

 private:
  XmlTextResult* Caller;
};

int32_t Refuse(XmlTextResult& r, const char* why) {
  r.Code = XmlTextErrorArgument;
  snprintf(r.Message, sizeof r.Message, "%s", why);
  return XmlTextErrorArgument;
}

const char* CheckSizes(const XmlTextResult* result, const XmlTextOptions* options,
                       const XmlTextSink* sink) {
  if (result && !SizeOk(result))
    return "XmlTextResult.StructSize is not set";
  if (options && !SizeOk(options))
    return "XmlTextOptions.StructSize is not set";
  if (sink && !SizeOk(sink))
    return "XmlTextSink.StructSize is not set";
  return nullptr;
}

// Null when the arguments are usable, else the cause.
const char* CheckArguments(const XmlTextModule* module, const XmlTextOptions* options,
                           const XmlTextSink* sink) {
  if (!module)
    return "no module";
  if (!sink || !sink->Text)
    return "no sink for the text";
  if (options && options->Xmp > XmlTextXmpProps)
    return "unknown XMP mode";
  if (options && (options->Flags & ~XmlTextTrace))
    return "unknown flags";
  return nullptr;
}

xmltext::RunOptions RunOptionsOf(const XmlTextOptions* o) {
  xmltext::RunOptions run;
  if (!o)
    return run;
  run.Xmp = o->Xmp == XmlTextXmpObject  ? xmltext::XmpMode::Object
            : o->Xmp == XmlTextXmpProps ? xmltext::XmpMode::Props
                                        : xmltext::XmpMode::None;
  run.Trace = (o->Flags & XmlTextTrace) != 0;
  run.ResumeEvery = int(o->ResumeEvery > 1000000000u ? 1000000000u : o->ResumeEvery);
  run.BufferKb = o->BufferKb;
  return run;
}

// noInput: the cause when the caller gave no input, else null.
template <typename OpenFn>
int32_t Extract(const XmlTextModule* module, const XmlTextOptions* options, const XmlTextSink* sink,
                XmlTextResult* result, const char* noInput, OpenFn open) {
  ResultOut out(result);
  XmlTextResult& r = out.Result;
  if (const char* why = CheckSizes(result, options, sink))
    return Refuse(r, why);
  if (const char* why = CheckArguments(module, options, sink))
    return Refuse(r, why);
  if (noInput)
    return Refuse(r, noInput);
  xmltext::Input input = open(r);
  if (!input.Io) {
    if (r.Code == XmlTextOk) {
      r.Code = XmlTextErrorMemory;
      snprintf(r.Message, sizeof r.Message, "no memory for the input");
    }
    return r.Code;
  }
  // An exception must not cross the C boundary. One that reaches here leaves the document's
  // context and input behind (the module's frames cannot be unwound cleanly), which is the
  // lesser harm against aborting the caller's process.
  try {
    xmltext::RunDocument(module->Module, RunOptionsOf(options), input, *sink, r);
  } catch (const std::bad_alloc&) {
    r.Code = XmlTextErrorMemory;
    snprintf(r.Message, sizeof r.Message, "libxmltext ran out of memory");
  } catch (const std::exception& e) {
    r.Code = XmlTextErrorInternal;
    snprintf(r.Message, sizeof r.Message, "libxmltext failed: %s", e.what());
  }
  return r.Code;
}

}  // namespace

extern "C" {

const char* XmlTextVersion(void) { return XMLFILTER_VERSION_STRING; }

int32_t XmlTextLoad(const char* path, XmlTextModule** module, XmlTextResult* result) {
  ResultOut out(result);
  XmlTextResult& r = out.Result;
  if (const char* why = CheckSizes(result, nullptr, nullptr))
    return Refuse(r, why);
  if (!module)
    return Refuse(r, "nowhere to put the module");
  *module = nullptr;
  // dlopen takes an empty name for the main program, which is no module.
  if (path && !*path)
    return Refuse(r, "the module path is empty");
  std::string where = path ? path : xmltext::DefaultModulePath();
  auto* m = new (std::nothrow) XmlTextModule;
  if (!m)
    return Refuse(r, "no memory");
  try {
    m->Module = xmltext::Module::Load(where);
    m->Description = m->Module.Describe();
  } catch (const std::exception& e) {
    delete m;
    r.Code = XmlTextErrorModule;
    snprintf(r.Message, sizeof r.Message, "%s: %s", where.c_str(), e.what());
    return XmlTextErrorModule;
  }
  *module = m;
  return XmlTextOk;
}

// The module stays mapped: a host function table or a thread of the caller may still point
// into it, and unloading buys nothing in a process that loaded it once.
void XmlTextUnload(XmlTextModule* module) { delete module; }

const char* XmlTextModulePath(const XmlTextModule* module) {
  return module ? module->Module.Path.c_str() : "";
}

uint32_t XmlTextDescribe(const XmlTextModule* module, char* buf, uint32_t size) {
  const std::string& text = module ? module->Description : std::string();
  if (buf && size)
    snprintf(buf, size, "%s", text.c_str());
  return uint32_t(text.size());
}

int32_t XmlTextExtractPath(const XmlTextModule* module, const char* path,
                           const XmlTextOptions* options, const XmlTextSink* sink,
                           XmlTextResult* result) {
  return Extract(module, options, sink, result, path ? nullptr : "no path",
                 [&](XmlTextResult& r) { return xmltext::OpenPath(path, r); });
}

int32_t XmlTextExtractFd(const XmlTextModule* module, int32_t fd, const XmlTextOptions* options,
                         const XmlTextSink* sink, XmlTextResult* result) {
  return Extract(module, options, sink, result, nullptr,
                 [&](XmlTextResult& r) { return xmltext::OpenFd(fd, r); });
}

int32_t XmlTextExtractMemory(const XmlTextModule* module, const void* data, uint64_t size,
                             const XmlTextOptions* options, const XmlTextSink* sink,
                             XmlTextResult* result) {
  // The call closes every I/O object over the bytes before it returns: no copy needed.
  return Extract(module, options, sink, result, !data && size ? "no data" : nullptr,
                 [&](XmlTextResult&) {
                   return xmltext::Input{xmlhost::NewBorrowedMemIo(data, size_t(size)), false};
                 });
}

// A non-zero answer stops the extraction: a buffer that is missing or not initialised cannot
// be written.
int32_t XmlTextAppendToBuffer(void* buffer, const char* utf8, uint32_t size) {
  auto* b = static_cast<XmlTextBuffer*>(buffer);
  if (!b || !SizeOk(b) || (!b->Data && b->Capacity) || (!utf8 && size))
    return 1;
  if (b->Length < b->Capacity) {
    uint64_t room = b->Capacity - b->Length;
    memcpy(b->Data + b->Length, utf8, size < room ? size : size_t(room));
  }
  b->Length += size;
  return 0;
}

}  // extern "C"

// ---- The collector. -------------------------------------------------------------------------

static_assert(sizeof(XmlTextBytes) == 24 && sizeof(XmlTextPacketHeader) == 16);
static_assert(offsetof(XmlTextCollector, Poll) == 8 && offsetof(XmlTextCollector, Text) == 24 &&
              offsetof(XmlTextCollector, Properties) == 72 &&
              offsetof(XmlTextCollector, Form) == 96 && sizeof(XmlTextCollector) == 112);

namespace {

// The collector of libxmltext 9.1 ends before Form; one that ends there keeps UTF-8.
constexpr uint32_t FirstCollectorSize = offsetof(XmlTextCollector, Form);

bool CollectorOk(const XmlTextCollector* c) { return c && c->StructSize >= FirstCollectorSize; }
bool HasForm(const XmlTextCollector& c) { return c.StructSize >= sizeof(XmlTextCollector); }

// At least need bytes allocated; false when memory ran out, b unchanged.
bool Grow(XmlTextBytes& b, uint64_t need) {
  if (need <= b.Capacity)
    return true;
  // Doubling keeps the copies linear; a large block grows in place by remapping.
  uint64_t capacity = b.Capacity ? b.Capacity : 16 * 1024;
  while (capacity < need)
    capacity *= 2;
  void* grown = realloc(b.Data, size_t(capacity));
  if (!grown)
    return false;
  b.Data = static_cast<char*>(grown);
  b.Capacity = capacity;
  return true;
}

// Room for n more bytes and the NUL after them.
bool Reserve(XmlTextBytes& b, uint64_t n) { return Grow(b, b.Length + n + 1); }

void Put(XmlTextBytes& b, const void* data, size_t n) {
  if (n)
    memcpy(b.Data + b.Length, data, n);
  b.Length += n;
  b.Data[b.Length] = '\0';
}

// The sink's answer after a piece was kept, or could not be.
int32_t Kept(XmlTextCollector& c, bool ok) {
  if (!ok) {
    c.OutOfMemory = 1;
    return 1;
  }
  return c.Poll ? c.Poll(c.PollUser) : 0;
}

int32_t CollectText(void* user, const char* utf8, uint32_t size) {
  auto& c = *static_cast<XmlTextCollector*>(user);
  bool ok = Reserve(c.Text, size);
  if (ok)
    Put(c.Text, utf8, size);
  return Kept(c, ok);
}

// ---- Text as code points. ----

// The character of UTF-8 that starts at p, a byte of 0x80 or above, and its length. What is
// not well-formed UTF-8 (a continuation byte on its own, an overlong form, a surrogate, more
// than U+10FFFF, a sequence cut short) is U+FFFD for its first byte: libxmltext hands out only
// well-formed text, a caller that calls the sink itself may not.
inline uint32_t DecodeUtf8(const uint8_t* p, const uint8_t* end, size_t& n) {
  size_t avail = size_t(end - p);
  uint8_t b = p[0];
  auto follows = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (b >= 0xE0 && b <= 0xEF && follows(1) && follows(2)) {
    uint32_t cp = uint32_t(b & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      n = 3;
      return cp;
    }
  } else if (b >= 0xC2 && b <= 0xDF && follows(1)) {
    n = 2;
    return uint32_t(b & 0x1F) << 6 | (p[1] & 0x3F);
  } else if (b >= 0xF0 && b <= 0xF4 && follows(1) && follows(2) && follows(3)) {
    uint32_t cp = uint32_t(b & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 |
                  uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      n = 4;
      return cp;
    }
  }
  n = 1;
  return 0xFFFD;
}

// The number of bytes below 0x80 from p on, read a word at a time.
inline size_t AsciiRun(const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p;
  for (; end - q >= 8; q += 8) {
    uint64_t word;
    memcpy(&word, q, 8);
    if (uint64_t high = word & 0x8080808080808080u)
      return size_t(q - p) + size_t(__builtin_ctzll(high) >> 3);  // the first byte in memory
  }
  while (q < end && *q < 0x80)
    ++q;
  return size_t(q - p);
}

// Decodes the UTF-8 from p into code points of Unit at out, up to end or to the first code
// point too wide for Unit, where p is left. Returns the end of what it wrote; max grows to the
// largest code point above U+007F written.
template <typename Unit>
Unit* DecodeInto(const uint8_t*& p, const uint8_t* end, Unit* out, uint32_t& max) {
  constexpr uint32_t Most = sizeof(Unit) == 4 ? 0x10FFFF : Unit(~Unit(0));
  const uint8_t* q = p;
  while (q < end) {
    if (*q < 0x80) {
      size_t n = AsciiRun(q, end);
      for (size_t i = 0; i < n; ++i)
        out[i] = Unit(q[i]);
      q += n;
      out += n;
      continue;
    }
    if constexpr (sizeof(Unit) >= 2) {
      // A run of three-byte characters, most of CJK text, without DecodeUtf8's checks of
      // the bytes left.
      const uint8_t* run = q;
      uint32_t most = max;
      for (const uint8_t* stop = end - q >= 3 ? end - 2 : q; q < stop; q += 3) {
        uint32_t b0 = q[0], b1 = q[1], b2 = q[2];
        if (((b0 & 0xF0) ^ 0xE0) | ((b1 & 0xC0) ^ 0x80) | ((b2 & 0xC0) ^ 0x80))
          break;
        uint32_t cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
        if (cp < 0x800 || cp - 0xD800 < 0x800)  // an overlong form or a surrogate
          break;
        *out++ = Unit(cp);
        most = cp > most ? cp : most;
      }
      max = most;
      if (q != run)
        continue;
    }
    size_t n;
    uint32_t cp = DecodeUtf8(q, end, n);
    if (cp > Most)
      break;
    *out++ = Unit(cp);
    max = cp > max ? cp : max;
    q += n;
  }
  p = q;
  return out;
}

// Rewrites the count code points at data from From to To units in place, from the last one, so
// that none is overwritten before it is read. The memory holds count units of To.
template <typename From, typename To>
void WidenUnits(char* data, uint64_t count) {
  for (uint64_t i = count; i-- > 0;) {
    From from;
    memcpy(&from, data + i * sizeof from, sizeof from);
    To to = from;
    memcpy(data + i * sizeof to, &to, sizeof to);
  }
}

bool Widen(XmlTextCollector& c, uint32_t width) {
  XmlTextBytes& t = c.Text;
  uint64_t count = t.Length / c.Width;
  if (!Grow(t, (count + 1) * width))
    return false;
  if (c.Width == 1 && width == 2)
    WidenUnits<uint8_t, uint16_t>(t.Data, count);
  else if (c.Width == 1)
    WidenUnits<uint8_t, uint32_t>(t.Data, count);
  else
    WidenUnits<uint16_t, uint32_t>(t.Data, count);
  t.Length = count * width;
  c.Width = width;
  return true;
}

// 0 when kept, 1 when memory ran out, -1 when the caller broke Width.
int KeepCodePoints(XmlTextCollector& c, const uint8_t* p, uint32_t size) {
  XmlTextBytes& t = c.Text;
  if (t.Length == 0) {
    c.Width = 1;
    c.MaxCodePoint = 0;
  } else if (c.Width != 1 && c.Width != 2 && c.Width != 4) {
    return -1;
  }
  const uint8_t* from = p;
  const uint8_t* end = p + size;
  for (;;) {
    uint32_t width = c.Width;
    uint64_t count = t.Length / width;
    // A byte gives at most one code point, and a zero one follows them.
    if (!Grow(t, (count + uint64_t(end - p) + 1) * width))
      return 1;
    char* at = t.Data + count * width;
    char* stop;
    if (width == 1)
      stop = reinterpret_cast<char*>(
          DecodeInto(p, end, reinterpret_cast<uint8_t*>(at), c.MaxCodePoint));
    else if (width == 2)
      stop = reinterpret_cast<char*>(
          DecodeInto(p, end, reinterpret_cast<uint16_t*>(at), c.MaxCodePoint));
    else
      stop = reinterpret_cast<char*>(
          DecodeInto(p, end, reinterpret_cast<uint32_t*>(at), c.MaxCodePoint));
    t.Length = uint64_t(stop - t.Data);
    if (p == end)
      break;
    size_t n;
    if (!Widen(c, DecodeUtf8(p, end, n) > 0xFFFF ? 4 : 2))
      return 1;
  }
  memset(t.Data + t.Length, 0, c.Width);
  // DecodeInto leaves ASCII out of the maximum; text that is all ASCII so far has it here.
  if (c.MaxCodePoint < 0x80) {
    uint8_t most = 0;
    for (const uint8_t* q = from; q < end; ++q)
      most = *q > most ? *q : most;
    c.MaxCodePoint = most > c.MaxCodePoint ? most : c.MaxCodePoint;
  }
  return 0;
}

int32_t CollectCodePoints(void* user, const char* utf8, uint32_t size) {
  auto& c = *static_cast<XmlTextCollector*>(user);
  int kept = KeepCodePoints(c, reinterpret_cast<const uint8_t*>(utf8), size);
  return kept < 0 ? 1 : Kept(c, kept == 0);
}

// ---- Packets and properties. ----

int32_t CollectPacket(void* user, uint32_t id, uint64_t offset, const char* bytes, uint32_t size) {
  auto& c = *static_cast<XmlTextCollector*>(user);
  XmlTextPacketHeader header{id, size, offset};
  uint64_t pad = (8 - (sizeof header + size) % 8) % 8;
  bool ok = Reserve(c.Packets, sizeof header + size + pad);
  if (ok) {
    static const char zeros[8] = {};
    Put(c.Packets, &header, sizeof header);
    Put(c.Packets, bytes, size);
    Put(c.Packets, zeros, size_t(pad));
  }
  return Kept(c, ok);
}

int32_t CollectProperty(void* user, const char* name, const char* value) {
  auto& c = *static_cast<XmlTextCollector*>(user);
  size_t n = strlen(name) + 1, v = strlen(value) + 1;
  bool ok = Reserve(c.Properties, n + v);
  if (ok) {
    Put(c.Properties, name, n);
    Put(c.Properties, value, v);
  }
  return Kept(c, ok);
}

}  // namespace

extern "C" {

int32_t XmlTextCollect(XmlTextSink* sink, XmlTextCollector* collector) {
  if (!sink || !SizeOk(sink) || !CollectorOk(collector))
    return XmlTextErrorArgument;
  uint32_t form = HasForm(*collector) ? collector->Form : XmlTextCollectUtf8;
  if (form != XmlTextCollectUtf8 && form != XmlTextCollectCodePoints)
    return XmlTextErrorArgument;
  if (form == XmlTextCollectCodePoints && collector->Text.Length == 0) {
    collector->Width = 1;
    collector->MaxCodePoint = 0;
  }
  sink->User = collector;
  sink->Text = form == XmlTextCollectCodePoints ? CollectCodePoints : CollectText;
  sink->Packet = CollectPacket;
  sink->Property = CollectProperty;
  return XmlTextOk;
}

void XmlTextFreeCollected(XmlTextCollector* collector) {
  if (!CollectorOk(collector))
    return;
  for (XmlTextBytes* b : {&collector->Text, &collector->Packets, &collector->Properties}) {
    free(b->Data);
    *b = XmlTextBytes{};
  }
  collector->OutOfMemory = 0;
  if (HasForm(*collector)) {
    collector->Width = 1;
    collector->MaxCodePoint = 0;
  }
}

}  // extern "C"
