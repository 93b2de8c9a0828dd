// SPDX-License-Identifier: MIT
// The side-by-side benchmark: the module, loaded with dlopen and driven through its C entry
// points as a host drives it, against the host-call floor, expat, libxml2 and pugixml, all in
// one process and one run, delivering into the same sink (bench/sink.cpp). Rounds run every
// contender once on every document, in an order rotated from round to round; the report
// (bench/report.py) takes the median of the per-round ratios, so drifts of the shared machine
// touch both sides of a ratio alike. Run it pinned to one CPU (taskset -c N).
//
// Contenders, per document:
//   floor       one call through the sink's function pointer per text character (tab and
//               line end included), from an array made beforehand: what the host calls
//               alone cost
//   module      open, section, read calls until the end of data, close
//   module-stop the same, with the break routine answering non-zero at every break, so
//               that every break ends a read call and the next one resumes
//   expat       expat with a CharacterDataHandler: text in runs
//   expat-unit  expat, its handler calling the sink once per UTF-16 unit
//   libxml2     libxml2 SAX2, characters and cdataBlock: text in runs
//   pugixml     pugixml's DOM, parsed in place from a copy made before the clock starts, then
//               walked, each PCDATA and CDATA value handed to the sink as a run; only the
//               encodings it reads (UTF-8, UTF-16, ISO-8859-1), so not text-sjis
//   module-b, module-b-stop
//               with --module-b PATH: module and module-stop for a second build of the
//               module, loaded from PATH beside the first, so that two builds are compared
//               in the same rounds (report.py prints their ratio)
//
// A run whose character count differs from expat's is refused: the program stops with
// status 1 before it prints a time for it. The checksum is compared too wherever the codes
// are comparable (Unicode, and ISO-8859-1 whose codes are code points).
//
// Output, tab-separated lines for bench/report.py:
//   module <contender> <path>              the file each module contender loaded
//   doc <name> <bytes> <chars> <units>     one per document
//   time <round> <doc> <contender> <s>     one per run
//   allocs <doc> <n>                       heap allocations made inside module read calls
//   reads <doc> <n>                        read calls of one module-stop run
//   scale <bytes> <round> <s>              module only, --scaling
#include <dlfcn.h>
#include <expat.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <strings.h>
#include <sys/stat.h>
#ifdef XMLFILTER_COMPARE_PUGIXML
#include <pugixml.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/heap_count.h"
#include "bench/sink.h"
#include "xmlfilter/host.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

namespace {

[[noreturn]] void Fail(const char* format, const std::string& what) {
  std::fprintf(stderr, "xmlfilter_compare: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// ---- The module, as a host loads it ----------------------------------------------------------

struct Entries {  // VwGetRtns's table, the positions a host uses
  int32_t (*StreamOpen)(HostIo*, uint32_t, void*, OpenInfo*, XmlProc*);
  int32_t (*StreamSection)(void*, XmlProc*);
  uint16_t (*StreamRead)(void*, XmlProc*);
  int32_t (*StreamTell)(void*, XmlProc*);
  int32_t (*StreamSeek)(void*, XmlProc*);
  int32_t (*GetInfo)(void*, uint16_t);
  void (*GetData)(void*, XmlProc*);
  void (*SetData)(void*, XmlProc*);
  void (*LocalUp)(void*, void**, XmlProc*);
  void (*LocalDown)(void*, void**, XmlProc*);
  XmlProc* (*AllocProc)();
  void (*FreeProc)(XmlProc*);
  void (*SetUser)(void*, void*, XmlProc*);
  void (*SetSoRtn)(uint16_t, void*, XmlProc*);
  void (*StreamClose)(void*, XmlProc*);
  void* Rest[21];
};

constexpr uint32_t XmlFileId = 1150;

struct Module {
  Entries E{};
  uint32_t Latin1CharSet = 0;  // from XmlInit: its codes are code points
};

// The module measured and, with --module-b, a second build of it. Two copies load side by
// side: dlopen tells them apart by file, and RTLD_LOCAL keeps each bound to its own symbols.
struct Modules {
  Module A, B;
  bool HasB = false;
};

Module LoadModule(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr)
    Fail("cannot load the module: %s", dlerror());
  auto getRtns = reinterpret_cast<void (*)(void**, uint16_t)>(dlsym(lib, "VwGetRtns"));
  auto init = static_cast<const XmlInitRow*>(dlsym(lib, "XmlInit"));
  if (getRtns == nullptr || init == nullptr)
    Fail("%s does not export VwGetRtns and XmlInit", path);
  Module m;
  getRtns(reinterpret_cast<void**>(&m.E), 36);
  if (m.E.StreamOpen == nullptr || m.E.StreamRead == nullptr || m.E.AllocProc == nullptr)
    Fail("%s: VwGetRtns left entry points null", path);
  for (int row = 0; row < 23; ++row)
    if (std::strcmp(init[row].Name, "iso-8859-1") == 0)
      m.Latin1CharSet = init[row].Value;
  return m;
}

// The host side of a module run. User1 is the Sink, so that EmitChar can be the sink's own
// entry; User2 is this record.
struct ModuleHost {
  bool StopAtEveryBreak = false;
  uint32_t SectionCharSet = 0;
  uint64_t Breaks = 0, Specials = 0, CharSets = 0, Reads = 0;
};

ModuleHost* HostOf(void* user2) { return static_cast<ModuleHost*>(user2); }

int32_t OnSpecial(uint16_t, void*, void* u2) {
  ++HostOf(u2)->Specials;
  return 0;
}
int32_t OnBreak(uint16_t kind, uint16_t, void*, void* u2) {
  ModuleHost* h = HostOf(u2);
  ++h->Breaks;
  return kind == EndBreak || h->StopAtEveryBreak ? 1 : 0;
}
int32_t OnCharSet(uint32_t id, void*, void* u2) {
  ModuleHost* h = HostOf(u2);
  if (h->CharSets++ == 0)
    h->SectionCharSet = id;  // the first one is the section's
  return 0;
}
int32_t OnThree(uint32_t, uint32_t, uint32_t, void*, void*) { return 0; }
int32_t OnTwo(uint32_t, uint32_t, void*, void*) { return 0; }
int32_t OnOne(uint32_t, void*, void*) { return 0; }
int32_t OnObjectBegin(uint32_t* id, void*, void*) {
  *id = 1;
  return 0;
}
int32_t OnNone(void*, void*) { return 0; }

template <typename F>
void* Addr(F* f) {
  return reinterpret_cast<void*>(f);
}

// Allocate, reset, install, set users, open, section, read to the end, close, free.
void ReadWithModule(const Module& m, HostIo* io, uint64_t size, Sink* sink, ModuleHost* host) {
  const Entries& e = m.E;
  XmlProc* proc = e.AllocProc();
  if (proc == nullptr)
    Fail("%s", "VwAllocProc failed");
  void* slot = nullptr;
  e.LocalUp(nullptr, &slot, proc);
  const struct {
    uint16_t Id;
    void* Routine;
  } routines[] = {
      {EmitCharId, Addr(SinkChar)},       {EmitSpecialId, Addr(OnSpecial)},
      {EmitBreakId, Addr(OnBreak)},       {EmitSectionStartId, Addr(OnThree)},
      {EmitErrorId, Addr(OnOne)},         {EmitPropsBeginId, Addr(OnThree)},
      {EmitPropsEndId, Addr(OnTwo)},      {EmitReadStartId, Addr(OnTwo)},
      {EmitCharSetId, Addr(OnCharSet)},   {EmitObjectBeginId, Addr(OnObjectBegin)},
      {EmitObjectRefId, Addr(OnTwo)},     {EmitSectionFlagsId, Addr(OnOne)},
      {EmitObjectRangeId, Addr(OnThree)}, {EmitObjectEndId, Addr(OnNone)},
  };
  for (const auto& r : routines)
    e.SetSoRtn(r.Id, r.Routine, proc);
  e.SetUser(sink, host, proc);
  OpenInfo info{0, 0};
  if (e.StreamOpen(io, XmlFileId, nullptr, &info, proc) != 0)
    Fail("%s", "VwStreamOpen failed");
  e.StreamSection(io, proc);
  CountingAllocs.store(true, std::memory_order_relaxed);
  for (;;) {
    e.StreamRead(io, proc);
    ++host->Reads;
    e.StreamTell(io, proc);
    uint8_t save[8];
    e.GetData(save, proc);
    uint32_t pos;
    std::memcpy(&pos, save, sizeof pos);
    if (pos >= size)
      break;
  }
  CountingAllocs.store(false, std::memory_order_relaxed);
  e.StreamClose(io, proc);
  e.FreeProc(proc);
}

// ---- expat -----------------------------------------------------------------------------------

// expat reads Shift_JIS through an encoding handler: bytes below 0x80 as ASCII, A1 to DF as
// half-width katakana, lead bytes as pairs converted by a table that iconv fills.
struct SjisTables {
  int Map[256];
  std::vector<int32_t> Pairs = std::vector<int32_t>(65536, -1);
};

int32_t IconvOne(iconv_t cd, const char* bytes, size_t n) {
  char in[2];
  std::memcpy(in, bytes, n);
  uint32_t out = 0;
  char* src = in;
  char* dst = reinterpret_cast<char*>(&out);
  size_t inLeft = n, outLeft = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &inLeft, &dst, &outLeft) == size_t(-1) || outLeft != 0)
    return -1;
  return int32_t(out);
}

const SjisTables& Sjis() {
  static const SjisTables tables = [] {
    SjisTables t;
    iconv_t cd = iconv_open("UTF-32LE", "SHIFT_JIS");
    if (cd == iconv_t(-1))
      Fail("%s", "iconv cannot convert from SHIFT_JIS");
    for (int b = 0; b < 256; ++b) {
      bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
      char c = char(b);
      t.Map[b] = b < 0x80 ? b : lead ? -2 : IconvOne(cd, &c, 1);
      if (!lead)
        continue;
      for (int trail = 0x40; trail <= 0xFC; ++trail) {
        char pair[2] = {char(b), char(trail)};
        t.Pairs[size_t(b) << 8 | size_t(trail)] = IconvOne(cd, pair, 2);
      }
    }
    iconv_close(cd);
    return t;
  }();
  return tables;
}

int XMLCALL ConvertSjis(void* data, const char* s) {
  const auto* pairs = static_cast<const int32_t*>(data);
  return pairs[size_t(uint8_t(s[0])) << 8 | uint8_t(s[1])];
}

int XMLCALL OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  if (strcasecmp(name, "Shift_JIS") != 0)
    return XML_STATUS_ERROR;
  const SjisTables& t = Sjis();
  std::memcpy(info->map, t.Map, sizeof t.Map);
  info->data = const_cast<int32_t*>(t.Pairs.data());
  info->convert = ConvertSjis;
  info->release = nullptr;
  return XML_STATUS_OK;
}

void XMLCALL OnRun(void* user, const XML_Char* s, int len) {
  SinkRun(static_cast<Sink*>(user), s, len);
}

// One sink call per UTF-16 unit of the run, as a host that takes characters one at a time.
void XMLCALL OnUnits(void* user, const XML_Char* s, int len) {
  auto* sink = static_cast<Sink*>(user);
  ForEachUnit(s, len, [sink](uint32_t c) { SinkChar(uint16_t(c), sink, nullptr); });
}

void ParseWithExpat(const std::string& doc, XML_CharacterDataHandler handler, void* user) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUnknownEncodingHandler(parser, OnUnknownEncoding, nullptr);
  XML_SetCharacterDataHandler(parser, handler);
  XML_SetUserData(parser, user);
  if (XML_Parse(parser, doc.data(), int(doc.size()), 1) != XML_STATUS_OK)
    Fail("expat: %s", XML_ErrorString(XML_GetErrorCode(parser)));
  XML_ParserFree(parser);
}

// ---- libxml2 ---------------------------------------------------------------------------------

void OnXmlRun(void* user, const xmlChar* s, int len) {
  SinkRun(static_cast<Sink*>(user), reinterpret_cast<const char*>(s), len);
}

void ParseWithLibxml2(const std::string& doc, Sink* sink) {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.characters = OnXmlRun;
  sax.ignorableWhitespace = OnXmlRun;
  sax.cdataBlock = OnXmlRun;
  // As xmlSAXUserParseMemory does it, with the limits of huge documents lifted.
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(doc.data(), int(doc.size()));
  if (ctxt == nullptr)
    Fail("%s", "libxml2: no parser context");
  xmlSAXHandlerPtr own = ctxt->sax;
  ctxt->sax = &sax;
  ctxt->userData = sink;
  xmlCtxtUseOptions(ctxt, XML_PARSE_HUGE);
  xmlParseDocument(ctxt);
  bool wellFormed = ctxt->wellFormed != 0;
  ctxt->sax = own;
  ctxt->userData = nullptr;
  xmlFreeParserCtxt(ctxt);
  if (!wellFormed) {
    const xmlError* e = xmlGetLastError();
    Fail("libxml2: %s", e != nullptr && e->message != nullptr ? e->message : "parse failed");
  }
}

// ---- Documents and contenders ----------------------------------------------------------------

struct Document {
  std::string Name;
  std::string Bytes;
  std::string Declared;  // the encoding label of the XML declaration, empty if none
  std::string Copy;      // for a parser that writes into its input, made before the clock starts
  HostIo* Io = nullptr;
  std::vector<uint16_t> Units;  // the text as expat reports it, for the floor
  Sink Expected;                // expat's count and checksum
  long Allocs = 0;
  uint64_t StopReads = 0;  // read calls of one module-stop run
};

// ---- pugixml ---------------------------------------------------------------------------------

#ifdef XMLFILTER_COMPARE_PUGIXML
// The text as a DOM user reads it: every PCDATA and CDATA node in document order, each a run.
// Whitespace-only nodes are kept, as the other parsers report them.
void ParseWithPugixml(Document& d, Sink* sink) {
  pugi::xml_document dom;
  pugi::xml_parse_result parsed = dom.load_buffer_inplace(
      d.Copy.data(), d.Copy.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed)
    Fail("pugixml: %s", parsed.description());
  for (pugi::xml_node n = dom.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      const char* value = n.value();
      SinkRun(sink, value, int(std::strlen(value)));
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling())
      n = n.parent();
    if (n)
      n = n.next_sibling();
  }
}

// pugixml reads UTF-8, UTF-16 and ISO-8859-1 and would take any other label's bytes as UTF-8.
bool PugixmlReads(const Document& d) {
  for (const char* label : {"", "UTF-8", "UTF-16", "ISO-8859-1", "latin1"})
    if (strcasecmp(d.Declared.c_str(), label) == 0)
      return true;
  return false;
}
#endif

struct Contender {
  const char* Name;
  // Sums are comparable for every contender that delivers code points; the module only for
  // documents whose announced set has code points as codes.
  std::function<void(const Modules&, Document&, Sink&, bool& codesComparable)> Run;
  bool UsesB = false;  // runs only with --module-b
  std::function<bool(const Document&)> Reads = nullptr;  // null: every document
  std::function<void(Document&)> Before = nullptr;       // untimed, before each run
};

void CollectUnit(void* user, const XML_Char* s, int len) {
  auto* units = static_cast<std::vector<uint16_t>*>(user);
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  const uint8_t* end = p + len;
  while (p < end) {
    uint32_t c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    for (; more > 0; --more)
      c = c << 6 | (*p++ & 0x3Fu);
    if (c >= 0x10000) {
      c -= 0x10000;
      units->push_back(uint16_t(0xD800 + (c >> 10)));
      units->push_back(uint16_t(0xDC00 + (c & 0x3FF)));
    } else {
      units->push_back(uint16_t(c));
    }
  }
}

void RunModule(const Module& m, Document& d, Sink& s, bool stop, bool& comparable) {
  ModuleHost host;
  host.StopAtEveryBreak = stop;
  long before = AllocCalls.load();
  ReadWithModule(m, d.Io, d.Bytes.size(), &s, &host);
  d.Allocs += AllocCalls.load() - before;
  if (stop)
    d.StopReads = host.Reads;
  comparable = host.SectionCharSet == UnicodeCharSet || host.SectionCharSet == m.Latin1CharSet;
}

const std::vector<Contender> Contenders = {
    {"floor",
     [](const Modules&, Document& d, Sink& s, bool&) {
       for (uint16_t u : d.Units)
         SinkChar(u, &s, nullptr);
     }},
    {"module", [](const Modules& m, Document& d, Sink& s,
                  bool& comparable) { RunModule(m.A, d, s, false, comparable); }},
    {"module-stop", [](const Modules& m, Document& d, Sink& s,
                       bool& comparable) { RunModule(m.A, d, s, true, comparable); }},
    {"expat",
     [](const Modules&, Document& d, Sink& s, bool&) { ParseWithExpat(d.Bytes, OnRun, &s); }},
    {"expat-unit",
     [](const Modules&, Document& d, Sink& s, bool&) { ParseWithExpat(d.Bytes, OnUnits, &s); }},
    {"libxml2", [](const Modules&, Document& d, Sink& s, bool&) { ParseWithLibxml2(d.Bytes, &s); }},
#ifdef XMLFILTER_COMPARE_PUGIXML
    {"pugixml", [](const Modules&, Document& d, Sink& s, bool&) { ParseWithPugixml(d, &s); },
     false, PugixmlReads, [](Document& d) { d.Copy.assign(d.Bytes); }},
#endif
    {"module-b",
     [](const Modules& m, Document& d, Sink& s, bool& comparable) {
       RunModule(m.B, d, s, false, comparable);
     },
     true},
    {"module-b-stop",
     [](const Modules& m, Document& d, Sink& s, bool& comparable) {
       RunModule(m.B, d, s, true, comparable);
     },
     true},
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    Fail("cannot read %s", path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void XMLCALL OnDeclaration(void* user, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr)
    static_cast<Document*>(user)->Declared = encoding;
}

// The declared encoding and the expected text, from expat; the floor's array only when the
// floor runs.
void Prepare(Document& d, bool floor) {
  d.Io = xmlhost::NewMemIo(d.Bytes.data(), d.Bytes.size());
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUnknownEncodingHandler(parser, OnUnknownEncoding, nullptr);
  XML_SetXmlDeclHandler(parser, OnDeclaration);
  XML_SetUserData(parser, &d);
  XML_Parse(parser, d.Bytes.data(), int(std::min<size_t>(d.Bytes.size(), 1024)), 0);
  XML_ParserFree(parser);
  ParseWithExpat(d.Bytes, OnRun, &d.Expected);
  if (!floor)
    return;
  d.Units.reserve(d.Expected.Chars + d.Expected.Controls);
  ParseWithExpat(d.Bytes, CollectUnit, &d.Units);
}

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Refuses the run unless the contender delivered expat's text.
void Check(const Document& d, const char* contender, const Sink& s, bool codesComparable) {
  if (s.Chars != d.Expected.Chars)
    Fail("%s", d.Name + ": " + contender + " delivered " + std::to_string(s.Chars) +
                   " characters, expat " + std::to_string(d.Expected.Chars) +
                   ": the run is refused");
  if (codesComparable && s.Sum != d.Expected.Sum)
    Fail("%s", d.Name + ": " + contender + " delivered other characters than expat (checksum " +
                   std::to_string(s.Sum) + ", expat " + std::to_string(d.Expected.Sum) +
                   "): the run is refused");
}

// A text-utf8 document of about size bytes: the original's body repeated or cut at a chapter
// end, between its own head and tail.
std::string ScaledDocument(const std::string& doc, size_t size) {
  size_t bodyStart = doc.find("<book>\n");
  size_t bodyEnd = doc.rfind("</book>");
  if (bodyStart == std::string::npos || bodyEnd == std::string::npos)
    Fail("%s", "text-utf8.xml has not the shape gen_corpus.py writes");
  bodyStart += 7;
  std::string_view body(doc.data() + bodyStart, bodyEnd - bodyStart);
  std::string out = doc.substr(0, bodyStart);
  out.reserve(size + body.size());
  while (out.size() + body.size() <= size)
    out += body;
  constexpr size_t ChapterEnd = 11;  // "</chapter>\n"
  size_t room = out.size() + ChapterEnd < size ? size - out.size() - ChapterEnd : 0;
  size_t cut = body.rfind("</chapter>\n", room);
  if (cut != std::string_view::npos && out.size() < size)
    out += body.substr(0, cut + ChapterEnd);
  return out + doc.substr(bodyEnd);
}

void RunScaling(const Module& m, const Document& utf8, int rounds) {
  const size_t sizes[] = {size_t(1) << 20, size_t(16) << 20, size_t(256) << 20, size_t(1) << 30};
  std::vector<std::string> docs;
  std::vector<HostIo*> ios;
  for (size_t size : sizes) {
    docs.push_back(ScaledDocument(utf8.Bytes, size));
    ios.push_back(xmlhost::NewMemIo(docs.back().data(), docs.back().size()));
  }
  const size_t count = docs.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      size_t k = (i + size_t(round)) % count;
      const std::string& doc = docs[k];
      // Small documents are read several times per measurement, so that each lasts long
      // enough to time.
      size_t passes = std::max<size_t>(1, (size_t(256) << 20) / doc.size());
      long before = AllocCalls.load();
      double s = Seconds([&] {
        for (size_t p = 0; p < passes; ++p) {
          Sink sink;
          ModuleHost host;
          ReadWithModule(m, ios[k], doc.size(), &sink, &host);
        }
      });
      std::printf("scale\t%zu\t%d\t%.6f\t%ld\n", doc.size(), round, s / double(passes),
                  AllocCalls.load() - before);
      std::fflush(stdout);
    }
  }
  for (HostIo* io : ios)
    io->Close(io);
}

struct Options {
  std::string ModulePath = XMLFILTER_MODULE_PATH;
  std::string ModuleBPath;  // a second build, measured beside the first
  std::string Corpus;
  int Rounds = 27;
  int ScalingRounds = 5;
  std::vector<std::string> Only, Docs;
  bool Scaling = false;
};

std::vector<std::string> SplitList(const char* s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty())
      out.push_back(item);
  return out;
}

bool Wanted(const std::vector<std::string>& list, const std::string& name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

void Usage() {
  std::fprintf(stderr,
               "usage: xmlfilter_compare --corpus DIR [--module PATH] [--module-b PATH]\n"
               "         [--rounds N] [--only CONTENDER,...] [--docs NAME,...]\n"
               "         [--scaling [--scaling-rounds N]]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc)
        Usage();
      return argv[++i];
    };
    if (a == "--module")
      o.ModulePath = value();
    else if (a == "--module-b")
      o.ModuleBPath = value();
    else if (a == "--corpus")
      o.Corpus = value();
    else if (a == "--rounds")
      o.Rounds = std::atoi(value());
    else if (a == "--scaling-rounds")
      o.ScalingRounds = std::atoi(value());
    else if (a == "--only")
      o.Only = SplitList(value());
    else if (a == "--docs")
      o.Docs = SplitList(value());
    else if (a == "--scaling")
      o.Scaling = true;
    else
      Usage();
  }
  if (o.Corpus.empty() || o.Rounds < 0)
    Usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  Modules m;
  m.A = LoadModule(o.ModulePath);
  if (!o.ModuleBPath.empty()) {
    m.B = LoadModule(o.ModuleBPath);
    m.HasB = true;
    if (m.B.E.StreamRead == m.A.E.StreamRead)
      Fail("%s is the module already loaded", o.ModuleBPath);
  }
  std::printf("module\tmodule\t%s\n", o.ModulePath.c_str());
  if (m.HasB)
    std::printf("module\tmodule-b\t%s\n", o.ModuleBPath.c_str());
  xmlInitParser();

  std::vector<Document> docs;
  for (const char* name : {"text-utf8", "markup-utf8", "text-utf16le", "text-sjis", "text-latin1",
                           "refs-utf8", "catalogue"}) {
    if (!Wanted(o.Docs, name) && !(o.Scaling && std::string_view(name) == "text-utf8"))
      continue;
    std::string path = o.Corpus + "/" + name + ".xml";
    struct stat st;
    if (o.Docs.empty() && stat(path.c_str(), &st) != 0)
      continue;  // without --docs, the documents the corpus has
    Document d;
    d.Name = name;
    d.Bytes = ReadFile(path);
    Prepare(d, Wanted(o.Only, "floor"));
    std::printf("doc\t%s\t%zu\t%llu\t%zu\n", name, d.Bytes.size(),
                static_cast<unsigned long long>(d.Expected.Chars), d.Units.size());
    docs.push_back(std::move(d));
  }
  std::vector<const Contender*> contenders;
  for (const Contender& c : Contenders)
    if (Wanted(o.Only, c.Name) && (m.HasB || !c.UsesB))
      contenders.push_back(&c);

  std::vector<Document*> timed;
  for (Document& d : docs)
    if (Wanted(o.Docs, d.Name))
      timed.push_back(&d);
  for (int round = 0; round < o.Rounds; ++round) {
    for (size_t i = 0; i < timed.size(); ++i) {
      Document& d = *timed[(i + size_t(round)) % timed.size()];
      for (size_t j = 0; j < contenders.size(); ++j) {
        const Contender& c = *contenders[(j + size_t(round)) % contenders.size()];
        if (c.Reads && !c.Reads(d))
          continue;
        if (c.Before)
          c.Before(d);
        Sink sink;
        bool comparable = true;
        double s = Seconds([&] { c.Run(m, d, sink, comparable); });
        Check(d, c.Name, sink, comparable);
        std::printf("time\t%d\t%s\t%s\t%.6f\n", round, d.Name.c_str(), c.Name, s);
        std::fflush(stdout);
      }
    }
  }
  for (const Document* d : timed) {
    std::printf("allocs\t%s\t%ld\n", d->Name.c_str(), d->Allocs);
    if (d->StopReads != 0)
      std::printf("reads\t%s\t%llu\n", d->Name.c_str(),
                  static_cast<unsigned long long>(d->StopReads));
  }

  if (o.Scaling)
    RunScaling(m.A, docs.front(), o.ScalingRounds);
  return 0;
}
