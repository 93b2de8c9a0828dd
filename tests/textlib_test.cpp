// SPDX-License-Identifier: MIT
// libxmltext's C API, as a host or a language binding calls it: the same text from a path, a
// descriptor, a pipe and memory; text in whole UTF-8 buffers; the charset report; the XMP
// callbacks; the errors; a sink that stops; one module on several threads.
#ifdef XMLTEXT_PATH
#include "harness/harness.h"
#include "xmlfilter/xmltext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using harness::ReadFile;

namespace fs = std::filesystem;
using namespace std::string_literals;

const fs::path Examples = fs::path(XMLFILTER_SOURCE_DIR) / "examples";

// One module for the whole program, as a binding keeps it.
const XmlTextModule* Module() {
  static XmlTextModule* module = [] {
    XmlTextModule* m = nullptr;
    XmlTextResult r;
    EXPECT_EQ(XmlTextLoad(XMLFILTER_MODULE_PATH, &m, &r), XmlTextOk) << r.Message;
    return m;
  }();
  return module;
}

// What the callbacks received, in order.
struct Got {
  std::vector<std::string> Chunks;
  std::vector<std::pair<uint64_t, std::string>> Packets;
  std::vector<std::pair<std::string, std::string>> Props;
  std::vector<std::string> Notes;
  int StopAfterChunks = -1;
  XmlTextResult Result{};

  std::string Text() const {
    std::string all;
    for (const std::string& c : Chunks)
      all += c;
    return all;
  }
  XmlTextSink Sink() {
    XmlTextSink s{};
    s.User = this;
    s.Text = [](void* u, const char* utf8, uint32_t size) -> int32_t {
      Got& g = *static_cast<Got*>(u);
      g.Chunks.emplace_back(utf8, size);
      return g.StopAfterChunks >= 0 && int(g.Chunks.size()) >= g.StopAfterChunks;
    };
    s.Packet = [](void* u, uint32_t, uint64_t offset, const char* bytes, uint32_t size) {
      static_cast<Got*>(u)->Packets.emplace_back(offset, std::string(bytes, size));
      return int32_t(0);
    };
    s.Property = [](void* u, const char* name, const char* value) {
      static_cast<Got*>(u)->Props.emplace_back(name, value);
      return int32_t(0);
    };
    s.Note = [](void* u, uint32_t, const char* line) {
      static_cast<Got*>(u)->Notes.push_back(line);
    };
    return s;
  }
};

Got FromMemory(std::string_view doc, const XmlTextOptions* options = nullptr) {
  Got g;
  XmlTextSink sink = g.Sink();
  XmlTextExtractMemory(Module(), doc.data(), doc.size(), options, &sink, &g.Result);
  return g;
}

Got FromPath(const std::string& path, const XmlTextOptions* options = nullptr) {
  Got g;
  XmlTextSink sink = g.Sink();
  XmlTextExtractPath(Module(), path.c_str(), options, &sink, &g.Result);
  return g;
}

struct TempFile {
  fs::path Path;
  explicit TempFile(std::string_view bytes) {
    std::string pattern = (fs::temp_directory_path() / "textlib-test-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    Path = pattern;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      close(fd);
    }
  }
  ~TempFile() { unlink(Path.c_str()); }
};

// A UTF-8 document of about size bytes whose text is all two-byte characters and line ends,
// so a buffer cut inside a character would show.
std::string LargeDocument(size_t size) {
  std::string doc = "<a>";
  while (doc.size() < size)
    doc += "\xC3\xA9\xC3\xA8 caf\xC3\xA9\n";
  return doc + "</a>";
}

TEST(TextLibrary, PathDescriptorPipeAndMemoryGiveTheSameText) {
  for (const char* name : {"libxml2-isolat3.xml", "pugixml-utftest_utf16_le_bom.xml",
                           "feedparser-chardet-shiftjis-decl.xml"}) {
    SCOPED_TRACE(name);
    fs::path path = Examples / name;
    std::string bytes = ReadFile(path);
    Got fromPath = FromPath(path.string());
    ASSERT_EQ(fromPath.Result.Code, XmlTextOk) << fromPath.Result.Message;
    EXPECT_FALSE(fromPath.Text().empty());
    EXPECT_EQ(fromPath.Result.Size, bytes.size());
    EXPECT_EQ(fromPath.Result.TextBytes, fromPath.Text().size());
    EXPECT_EQ(FromMemory(bytes).Text(), fromPath.Text());

    Got fromFd;
    XmlTextSink sink = fromFd.Sink();
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(lseek(fd, 5, SEEK_SET), 0);
    XmlTextExtractFd(Module(), fd, nullptr, &sink, &fromFd.Result);
    EXPECT_EQ(fromFd.Text(), fromPath.Text());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5) << "a regular descriptor's offset is left alone";
    close(fd);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::thread writer([&] {
      EXPECT_EQ(write(pipeFds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
      close(pipeFds[1]);
    });
    Got fromPipe;
    sink = fromPipe.Sink();
    XmlTextExtractFd(Module(), pipeFds[0], nullptr, &sink, &fromPipe.Result);
    writer.join();
    close(pipeFds[0]);
    EXPECT_EQ(fromPipe.Result.Code, XmlTextOk) << fromPipe.Result.Message;
    EXPECT_EQ(fromPipe.Text(), fromPath.Text());
  }
}

TEST(TextLibrary, TextComesInBoundedBuffersOfWholeCharacters) {
  std::string doc = LargeDocument(300 * 1024);
  Got g = FromMemory(doc);
  ASSERT_EQ(g.Result.Code, XmlTextOk);
  ASSERT_GT(g.Chunks.size(), 4u);
  for (const std::string& c : g.Chunks) {
    EXPECT_LE(c.size(), 64u * 1024);
    EXPECT_NE(static_cast<unsigned char>(c.front()) & 0xC0, 0x80) << "starts inside a character";
  }
  std::string want = doc.substr(3, doc.size() - 7) + "\n";  // the end tag's line end
  EXPECT_TRUE(g.Text() == want);
}

TEST(TextLibrary, ReportsTheCharacterSetAndTheLabel) {
  struct CharsetCase {
    const char* Name;
    std::string Doc;
    uint32_t CharSet;
    const char* CharSetName;
    const char* Label;
    uint32_t ReadAs;
    const char* ReadAsName;
    const char* Reading;
  };
  const CharsetCase cases[] = {
      {"latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", 0x00080101u,
       "iso-8859-1", "ISO-8859-1", XmlTextReadAsCharSet, "ISO-8859-1",
       "label \"ISO-8859-1\": row iso-8859-1 of XmlInit"},
      {"no declaration", "<a>x</a>", 0x14B00000u, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
      {"utf-16le with a mark",
       "\xFF\xFE<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0u\0t\0"
       "f\0-\0"
       "1\0"
       "6\0\"\0?\0>\0"s,
       0x14B00000u, "unicode", "utf-16", XmlTextReadAsUtf16LE, "UTF-16LE",
       "byte-order mark: UTF-16LE"},
      {"label with spaces around =, read as its superset",
       "<?xml version=\"1.0\" encoding = \"Shift_JIS\" ?><a/>", 0x13A40000u, "shift_jis",
       "Shift_JIS", XmlTextReadAsCharSet, "CP932", "label \"Shift_JIS\": row shift_jis of XmlInit"},
      {"a set read through a table", "<?xml version='1.0' encoding='koi8-r'?><a>\xC1</a>",
       0x14B00000u, "unicode", "koi8-r", XmlTextReadAsTable, "koi8-r",
       "label \"koi8-r\": koi8-r, read through its table into Unicode"},
      // Too short to hold even a mark: nothing to find, and nothing to fail on.
      {"empty", "", 0x14B00000u, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
      {"one byte", "a", 0x14B00000u, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Got g = FromMemory(c.Doc);
    EXPECT_EQ(g.Result.Code, XmlTextOk) << g.Result.Message;
    EXPECT_EQ(g.Result.CharSet, c.CharSet);
    EXPECT_STREQ(g.Result.CharSetName, c.CharSetName);
    EXPECT_STREQ(g.Result.Label, c.Label);
    EXPECT_EQ(g.Result.ReadAs, c.ReadAs);
    EXPECT_STREQ(g.Result.ReadAsName, c.ReadAsName);
    EXPECT_STREQ(g.Result.Reading, c.Reading);
  }
}

TEST(TextLibrary, XmpPacketsAndProperties) {
  fs::path path = Examples / "xmptk-BlueSquare.xmp";
  std::string bytes = ReadFile(path);
  XmlTextOptions object{};
  object.Xmp = XmlTextXmpObject;
  Got objects = FromPath(path.string(), &object);
  ASSERT_EQ(objects.Packets.size(), 1u);
  auto [offset, packet] = objects.Packets[0];
  EXPECT_EQ(packet, bytes.substr(offset, packet.size()));
  EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u);
  EXPECT_TRUE(objects.Text() == FromPath(path.string()).Text()) << "the hand-off changes no text";

  XmlTextOptions props{};
  props.Xmp = XmlTextXmpProps;
  Got properties = FromPath(path.string(), &props);
  EXPECT_EQ(properties.Result.Packets, 1u);
  ASSERT_GE(properties.Props.size(), 2u);
  EXPECT_EQ(properties.Props[0], std::make_pair("dc:format"s, "application/vnd.adobe.photoshop"s));
  EXPECT_EQ(properties.Props[1], std::make_pair("dc:title"s, "Blue Square Test File - .psd"s));

  Got broken = FromMemory(
      "<a><?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:a></x:b>"
      "<?xpacket end='w'?></a>",
      &props);
  ASSERT_EQ(broken.Notes.size(), 1u);
  EXPECT_EQ(broken.Notes[0].rfind("packet 1 is not well-formed XML: ", 0), 0u) << broken.Notes[0];
}

TEST(TextLibrary, FailuresComeAsCodesWithTheirCause) {
  TempFile unclosed("<?xml version='1.0'" + std::string(1100, ' ') + "?>");
  struct ErrorCase {
    std::string Path;
    int32_t Code;
    int Errno;
    const char* Message;
  };
  const ErrorCase cases[] = {
      {"/nonexistent/x.xml", XmlTextErrorInput, ENOENT, "No such file or directory"},
      {XMLFILTER_SOURCE_DIR, XmlTextErrorInput, EISDIR, "is a directory"},
      {unclosed.Path.string(), XmlTextErrorDeclaration, 0,
       "the XML declaration has no closing '>' within its first 1024 bytes"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Path);
    Got g = FromPath(c.Path);
    EXPECT_EQ(g.Result.Code, c.Code);
    EXPECT_EQ(g.Result.Errno, c.Errno);
    EXPECT_STREQ(g.Result.Message, c.Message);
    EXPECT_TRUE(g.Chunks.empty());
  }

  XmlTextSink noText{};
  XmlTextResult r;
  EXPECT_EQ(XmlTextExtractMemory(Module(), "<a/>", 4, nullptr, &noText, &r), XmlTextErrorArgument);
  XmlTextOptions badMode{};
  badMode.Xmp = 7;
  EXPECT_EQ(FromMemory("<a/>", &badMode).Result.Code, XmlTextErrorArgument);

  XmlTextModule* none = nullptr;
  EXPECT_EQ(XmlTextLoad("/nonexistent/libxmlfilter.so", &none, &r), XmlTextErrorModule);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(std::string(r.Message).rfind("/nonexistent/libxmlfilter.so: cannot be loaded: ", 0), 0u)
      << r.Message;
}

TEST(TextLibrary, ASinkThatStopsGetsNothingMore) {
  Got g;
  g.StopAfterChunks = 1;
  XmlTextSink sink = g.Sink();
  std::string doc = LargeDocument(300 * 1024);
  XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, &g.Result);
  EXPECT_EQ(g.Result.Code, XmlTextErrorStopped);
  EXPECT_EQ(g.Chunks.size(), 1u);
}

TEST(TextLibrary, BufferSinkTellsTheSizeItNeeds) {
  std::string doc = "<a>h\xC3\xA9llo</a>";
  char small[3];
  XmlTextBuffer buffer{sizeof buffer, small, sizeof small, 0};
  XmlTextSink sink{};
  sink.User = &buffer;
  sink.Text = XmlTextAppendToBuffer;
  ASSERT_EQ(XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, nullptr),
            XmlTextOk);
  EXPECT_EQ(buffer.Length, 7u);
  EXPECT_EQ(std::string(small, 3), "h\xC3\xA9");
  std::string big(buffer.Length, '\0');
  buffer = {sizeof buffer, big.data(), big.size(), 0};
  XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, nullptr);
  EXPECT_EQ(big, "h\xC3\xA9llo\n");
}

// A record whose StructSize does not cover today's layout is refused before anything is read,
// and a result so refused keeps every byte the caller put there; a record from a caller
// compiled with a longer layout is served, and its bytes past today's layout stay untouched.
TEST(TextLibrary, RecordsAreReadAndWrittenWithinTheirStructSize) {
  std::string doc = "<a>text</a>";
  struct Case {
    const char* Name;
    uint32_t Result, Options, Sink;
    int32_t Code;
    const char* Message;
  } cases[] = {
      {"all current", sizeof(XmlTextResult), sizeof(XmlTextOptions), sizeof(XmlTextSink), XmlTextOk,
       ""},
      {"sink unset", sizeof(XmlTextResult), sizeof(XmlTextOptions), 0, XmlTextErrorArgument,
       "XmlTextSink.StructSize is not set"},
      {"options short", sizeof(XmlTextResult), sizeof(XmlTextOptions) - 4, sizeof(XmlTextSink),
       XmlTextErrorArgument, "XmlTextOptions.StructSize is not set"},
      {"result unset", 0, sizeof(XmlTextOptions), sizeof(XmlTextSink), XmlTextErrorArgument,
       nullptr},
      {"all longer", sizeof(XmlTextResult) + 16, sizeof(XmlTextOptions) + 16,
       sizeof(XmlTextSink) + 16, XmlTextOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    struct {
      XmlTextResult R;
      unsigned char After[16];
    } result;
    memset(static_cast<void*>(&result), 0xA5, sizeof result);
    result.R.StructSize = c.Result;
    struct {
      XmlTextOptions O{};
      unsigned char After[16] = {};
    } options;
    options.O.StructSize = c.Options;
    struct {
      XmlTextSink S{};
      unsigned char After[16] = {};
    } sink;
    sink.S.StructSize = c.Sink;
    std::string text;
    sink.S.User = &text;
    sink.S.Text = [](void* user, const char* utf8, uint32_t size) {
      static_cast<std::string*>(user)->append(utf8, size);
      return int32_t{0};
    };
    int32_t code =
        XmlTextExtractMemory(Module(), doc.data(), doc.size(), &options.O, &sink.S, &result.R);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(text, c.Code == XmlTextOk ? "text\n" : "");
    EXPECT_EQ(result.R.StructSize, c.Result);
    for (unsigned char b : result.After)
      EXPECT_EQ(b, 0xA5);
    if (c.Message) {
      EXPECT_EQ(result.R.Code, c.Code);
      EXPECT_STREQ(result.R.Message, c.Message);
    } else {
      EXPECT_EQ(result.R.Code, int32_t(0xA5A5A5A5));
    }
  }
}

// Each thread with its own buffer size and resume interval; the text must not change, and
// the sanitizer builds watch the shared module and host.
TEST(TextLibrary, OneModuleServesManyThreads) {
  std::string doc = LargeDocument(200 * 1024);
  std::string want = FromMemory(doc).Text();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      XmlTextOptions o{};
      o.BufferKb = uint32_t(t + 1);
      o.ResumeEvery = uint32_t(t % 3) * 50;
      got[t] = FromMemory(doc, &o).Text();
    });
  for (std::thread& t : threads)
    t.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_TRUE(got[t] == want) << "thread " << t;
}

// What a collector kept, read back the way a binding reads it.
struct Collected {
  int32_t Code = -1;
  std::string Text;
  std::vector<std::pair<uint64_t, std::string>> Packets;
  std::vector<std::pair<std::string, std::string>> Props;
  int Polls = 0;
};

Collected Collect(std::string_view doc, uint32_t xmp, int stopAtPoll = -1) {
  Collected got;
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  struct Poller {
    Collected* Got;
    int StopAt;
  } poller{&got, stopAtPoll};
  c.PollUser = &poller;
  c.Poll = [](void* user) -> int32_t {
    auto& p = *static_cast<Poller*>(user);
    return ++p.Got->Polls == p.StopAt;
  };
  XmlTextSink sink{};
  EXPECT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
  XmlTextOptions options{};
  options.Xmp = xmp;
  got.Code = XmlTextExtractMemory(Module(), doc.data(), doc.size(), &options, &sink, nullptr);
  EXPECT_EQ(c.OutOfMemory, 0u);
  for (const XmlTextBytes* b : {&c.Text, &c.Packets, &c.Properties}) {
    if (b->Data) {
      EXPECT_EQ(b->Data[b->Length], '\0');
    }
  }
  got.Text.assign(c.Text.Data ? c.Text.Data : "", c.Text.Length);
  for (uint64_t at = 0; at < c.Packets.Length;) {
    XmlTextPacketHeader h;
    memcpy(&h, c.Packets.Data + at, sizeof h);
    got.Packets.emplace_back(h.Offset, std::string(c.Packets.Data + at + sizeof h, h.Size));
    at += (sizeof h + h.Size + 7) / 8 * 8;
  }
  for (const char* p = c.Properties.Data; p && p < c.Properties.Data + c.Properties.Length;) {
    std::string name = p;
    p += name.size() + 1;
    got.Props.emplace_back(name, p);
    p += got.Props.back().second.size() + 1;
  }
  XmlTextFreeCollected(&c);
  EXPECT_TRUE(!c.Text.Data && !c.Packets.Data && !c.Properties.Data && !c.Text.Length);
  return got;
}

TEST(TextLibrary, CollectorKeepsWhatTheCallbacksGet) {
  std::string large = LargeDocument(300 * 1024);
  std::string blue = ReadFile(Examples / "xmptk-BlueSquare.xmp");
  // Two packets of odd sizes, so the second header must be realigned.
  std::string two =
      "<a>t<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:a/>"
      "<?xpacket end='w'?>u<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
      "<x:bb/><?xpacket end='w'?></a>";
  for (uint32_t xmp : {XmlTextXmpNone, XmlTextXmpObject, XmlTextXmpProps})
    for (const std::string* doc : {&large, &blue, &two}) {
      SCOPED_TRACE(testing::Message() << "xmp " << xmp << ", " << doc->size() << " bytes");
      XmlTextOptions options{};
      options.Xmp = xmp;
      Got want = FromMemory(*doc, &options);
      Collected got = Collect(*doc, xmp);
      EXPECT_EQ(got.Code, want.Result.Code);
      EXPECT_TRUE(got.Text == want.Text());
      EXPECT_EQ(got.Packets, want.Packets);
      EXPECT_EQ(got.Props, want.Props);
      EXPECT_EQ(got.Polls, int(want.Chunks.size() + want.Packets.size() + want.Props.size()));
    }
  EXPECT_EQ(Collect(two, XmlTextXmpObject).Packets.size(), 2u);
  EXPECT_EQ(Collect("", XmlTextXmpNone).Text, "");
}

// A poll that answers non-zero stops the extraction there: what came before it is kept.
TEST(TextLibrary, CollectorStopsWhenThePollSaysSo) {
  std::string doc = LargeDocument(300 * 1024);
  Got chunks = FromMemory(doc);
  ASSERT_GT(chunks.Chunks.size(), 3u);
  for (int stopAt : {1, 2, 3}) {
    SCOPED_TRACE(stopAt);
    Collected got = Collect(doc, XmlTextXmpNone, stopAt);
    EXPECT_EQ(got.Code, XmlTextErrorStopped);
    EXPECT_EQ(got.Polls, stopAt);
    std::string want;
    for (int i = 0; i < stopAt; ++i)
      want += chunks.Chunks[size_t(i)];
    EXPECT_TRUE(got.Text == want);
  }
}

TEST(TextLibrary, CollectorRefusesWhatItCannotUse) {
  XmlTextSink sink{};
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  EXPECT_EQ(XmlTextCollect(nullptr, &c), XmlTextErrorArgument);
  EXPECT_EQ(XmlTextCollect(&sink, nullptr), XmlTextErrorArgument);
  XmlTextCollector unset{};
  unset.StructSize = 0;
  EXPECT_EQ(XmlTextCollect(&sink, &unset), XmlTextErrorArgument);
  sink.StructSize = 0;
  EXPECT_EQ(XmlTextCollect(&sink, &c), XmlTextErrorArgument);
  EXPECT_EQ(sink.Text, nullptr) << "a refused sink is left as it was";
  XmlTextFreeCollected(nullptr);
  XmlTextFreeCollected(&c);
  XmlTextFreeCollected(&c);
}

}  // namespace
#endif
