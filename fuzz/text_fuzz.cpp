// SPDX-License-Identifier: MIT
// libFuzzer target over libxmltext's C API: XmlTextExtractMemory with options chosen by the
// input, a sink that stops at a call the input chooses, and a declaration in front of the
// document that names any of the module's character sets, so that every set's conversion is
// driven. Besides the sanitizers' findings, the target stops when
//   - a Text call brings more than 64 KiB, or bytes that are not whole UTF-8 characters,
//   - any callback comes after one that answered non-zero, or the result does not say stopped,
//   - TextBytes differs from the bytes the Text callback got,
//   - the result's code is unknown, its strings are not terminated, or a success has a message,
//   - the text differs from the text read without the options that must not change it (resuming
//     on fresh contexts, another buffer size), for documents whose state all lies in the save
//     block (no escape byte, no "xpacket"),
//   - the buffer sink counts other bytes than the text.
//
// Configuration bytes:
//   0: bits 0-1 XMP mode (none, object, props, none), bit 2 the trace instead of the text,
//      bits 3-5 buffer (0, 1, 2, 3, 7, 64 KiB, 0, 0), bit 6 resume on a fresh context,
//      bit 7 the text through XmlTextAppendToBuffer into a buffer of the size byte 2 gives
//   1: 0 none; otherwise the declaration's label: the module's set names in turn, then some
//      labels that read through tables, then nonsense
//   2: the sink answers non-zero at this call (0 never); with byte 0 bit 7, the buffer's size
//   3: the resume interval (breaks) when bit 6 of byte 0 is set, from 1
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "module/charsets.h"
#include "xmlfilter/xmltext.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "text_fuzz: %s\n", what);
  std::abort();
}

const XmlTextModule* Module() {
  static const XmlTextModule* module = [] {
    XmlTextModule* m = nullptr;
    XmlTextResult r;
    if (XmlTextLoad(XMLTEXT_FUZZ_MODULE, &m, &r) != XmlTextOk) {
      std::fprintf(stderr, "text_fuzz: %s\n", r.Message);
      std::abort();
    }
    return m;
  }();
  return module;
}

// Labels beyond the sets' own names: read through tables, aliases, and some that are none.
constexpr const char* MoreLabels[] = {
    "koi8-r", "windows-1252", "gbk", "gb18030", "utf-16", "UTF-16BE", "latin1", "sjis",
    "x-sjis", "csISO2022JP", "", "\xC3\xA9", "utf-8\"", "ebcdic"};
constexpr int LabelCount = CharSetRowCount + int(sizeof MoreLabels / sizeof MoreLabels[0]);

std::string Declaration(uint8_t choice) {
  if (choice == 0)
    return {};
  int n = (choice - 1) % LabelCount;
  const char* label = n < CharSetRowCount ? CharSetRows[n].Name : MoreLabels[n - CharSetRowCount];
  return std::string("<?xml version=\"1.0\" encoding=\"") + label + "\"?>";
}

// Whole, well-formed UTF-8: what every Text call must bring.
bool IsWholeUtf8(const char* s, uint32_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (uint32_t i = 0; i < n;) {
    unsigned c = p[i];
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0 || (more == 1 && c < 0xC2) || i + uint32_t(more) >= n)
      return false;
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += uint32_t(more) + 1;
  }
  return true;
}

struct Seen {
  std::string Text;
  uint64_t Calls = 0;
  uint64_t StopAt = 0;  // 0: never
  bool Stopped = false;
  bool Trace = false;

  int32_t Answer() {
    if (Stopped)
      Fail("a callback came after one that stopped the extraction");
    if (++Calls == StopAt) {
      Stopped = true;
      return 1;
    }
    return 0;
  }
};

XmlTextSink SinkFor(Seen& seen) {
  XmlTextSink sink{};
  sink.User = &seen;
  sink.Text = [](void* user, const char* utf8, uint32_t size) {
    Seen& s = *static_cast<Seen*>(user);
    if (size > 64 * 1024)
      Fail("a Text call of more than 64 KiB");
    if (!s.Trace && !IsWholeUtf8(utf8, size))
      Fail("a Text call that is not whole UTF-8");
    s.Text.append(utf8, size);
    return s.Answer();
  };
  sink.Packet = [](void* user, uint32_t, uint64_t, const char* bytes, uint32_t size) {
    if (size && !bytes)
      Fail("a packet without its bytes");
    return static_cast<Seen*>(user)->Answer();
  };
  sink.Property = [](void* user, const char* name, const char* value) {
    if (!name || !value)
      Fail("a property without a name or a value");
    return static_cast<Seen*>(user)->Answer();
  };
  sink.Note = [](void* user, uint32_t kind, const char* line) {
    if ((kind != XmlTextNoteModule && kind != XmlTextNoteXmp) || !line)
      Fail("a note of an unknown kind or without its line");
    if (static_cast<Seen*>(user)->Stopped)
      Fail("a note after the extraction was stopped");
  };
  return sink;
}

void CheckResult(const XmlTextResult& r, int32_t code) {
  if (code != r.Code || r.Code < XmlTextOk || r.Code > XmlTextErrorInternal)
    Fail("an unknown result code, or one that differs from the call's");
  const auto terminated = [](const char* s, size_t n) { return std::memchr(s, '\0', n) != nullptr; };
  if (!terminated(r.Message, sizeof r.Message) || !terminated(r.Label, sizeof r.Label) ||
      !terminated(r.CharSetName, sizeof r.CharSetName) ||
      !terminated(r.ReadAsName, sizeof r.ReadAsName) || !terminated(r.Reading, sizeof r.Reading))
    Fail("a string of the result without its terminator");
  if (r.Code == XmlTextOk && r.Message[0])
    Fail("a success with a message");
}

// One extraction with these options; the text that came, the call's result in r.
std::string Extract(std::string_view doc, const XmlTextOptions& o, uint64_t stopAt,
                    XmlTextResult& r) {
  Seen seen;
  seen.StopAt = stopAt;
  seen.Trace = (o.Flags & XmlTextTrace) != 0;
  XmlTextSink sink = SinkFor(seen);
  int32_t code = XmlTextExtractMemory(Module(), doc.data(), doc.size(), &o, &sink, &r);
  CheckResult(r, code);
  if (seen.Stopped && r.Code != XmlTextErrorStopped)
    Fail("a callback answered non-zero and the result does not say stopped");
  if (!seen.Stopped && r.Code == XmlTextErrorStopped)
    Fail("stopped, and no callback answered non-zero");
  if (r.TextBytes != seen.Text.size())
    Fail("TextBytes differs from what the Text callback got");
  return seen.Text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  constexpr uint32_t BufferKb[] = {0, 1, 2, 3, 7, 64, 0, 0};
  std::string doc = Declaration(data[1]);
  doc.append(reinterpret_cast<const char*>(data + 4), size - 4);
  XmlTextOptions o{};
  o.Xmp = data[0] & 3u;
  if (o.Xmp > XmlTextXmpProps)
    o.Xmp = XmlTextXmpNone;
  o.Flags = data[0] & 4 ? XmlTextTrace : 0;
  o.BufferKb = BufferKb[data[0] >> 3 & 7];
  o.ResumeEvery = data[0] & 0x40 ? data[3] + 1u : 0;
  bool toBuffer = data[0] & 0x80;

  XmlTextResult r;
  std::string text = Extract(doc, o, toBuffer ? 0 : data[2], r);

  // The same text without the options that must not change it.
  std::string_view bytes(doc);
  bool stateInSaveBlock = bytes.find('\x1B') == bytes.npos && bytes.find("xpacket") == bytes.npos;
  if (!toBuffer && !o.Flags && data[2] == 0 && stateInSaveBlock && r.Code == XmlTextOk) {
    XmlTextOptions plain = o;
    plain.ResumeEvery = 0;
    plain.BufferKb = 0;
    XmlTextResult again;
    if (Extract(doc, plain, 0, again) != text || again.Code != XmlTextOk)
      Fail("resuming or another buffer size changed the text");
  }

  if (toBuffer) {
    std::string room(data[2], '\0');
    XmlTextBuffer buffer{};
    buffer.Data = room.data();
    buffer.Capacity = room.size();
    XmlTextSink sink{};
    sink.User = &buffer;
    sink.Text = XmlTextAppendToBuffer;
    XmlTextResult b;
    CheckResult(b, XmlTextExtractMemory(Module(), doc.data(), doc.size(), &o, &sink, &b));
    size_t kept = std::min(room.size(), text.size());
    if (buffer.Length != text.size() || b.TextBytes != text.size() ||
        room.compare(0, kept, text, 0, kept) != 0)
      Fail("the buffer sink holds other bytes than the text");
  }
  return 0;
}
