// SPDX-License-Identifier: MIT
// libxmltext's C API, as a host or a language binding calls it: the same text from a path, a
// descriptor, a pipe and memory; text in whole UTF-8 buffers; the charset report; the XMP
// callbacks; the errors; a sink that stops; one module on several threads. Then as a careless
// or hostile caller does: nulls and bad sizes at every entry point, every kind of source,
// callbacks that stop at every call, inputs that shrink, grow, block or never end, signals
// during an extraction, forks while other threads extract.
#ifdef XMLTEXT_PATH
#include "harness/harness.h"
#include "libxmlhost/xmlhost.h"
#include "libxmltext/driver.h"
#include "xmlfilter/xmltext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together, so each test gets the same pointer. If the load fails, the expectation is
  // recorded and m stays null; extractions then answer XmlTextErrorArgument with "no module"
  // instead of crashing the run.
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
  // One entry for each Text call, kept apart so that tests can check where the library cut the
  // text; Text() joins them when only the content matters.
  std::vector<std::string> Chunks;
  // Byte offset of the packet in the document, then a copy of its bytes.
  std::vector<std::pair<uint64_t, std::string>> Packets;
  std::vector<std::pair<std::string, std::string>> Props;
  std::vector<std::string> Notes;
  // A negative value lets the extraction run to its end. With 1 the first chunk is stored and then
  // the sink answers non-zero, so the chunk that stops the run is still in Chunks.
  int StopAfterChunks = -1;
  XmlTextResult Result{};

  std::string Text() const {
    std::string all;
    for (const std::string& c : Chunks)
      all += c;
    return all;
  }
  // The sink holds a raw pointer to this object, so the Got must stay alive at the same address
  // until the extraction that uses the sink has returned. The lambdas capture nothing, which lets
  // them convert to the plain function pointers a C struct holds; their state comes back through
  // User.
  XmlTextSink Sink() {
    XmlTextSink s{};
    s.User = this;
    s.Text = [](void* u, const char* utf8, uint32_t size) -> int32_t {
      Got& g = *static_cast<Got*>(u);
      // The bytes are copied with their explicit size rather than read as a C string, so a NUL
      // inside the text would not cut the chunk short.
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

// The sink points at the local g, but it is only used inside the extraction call, so returning g
// by value afterwards leaves no callback with an old address. The code that the call returns is
// dropped because tests read it from g.Result.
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

// Owns a file on disk for the length of a scope: the destructor removes it by name, so the object
// has to outlive each extraction that opens its path.
struct TempFile {
  fs::path Path;
  explicit TempFile(std::string_view bytes) {
    // mkstemp replaces the six X characters in place and creates the file in the same step, so it
    // needs a writable buffer, and Path can only be taken from the string after the call.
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
  // Each round adds 11 bytes, so the result passes size by a few bytes. The odd length matters:
  // 65536 is 5957 * 11 + 9, and byte 9 of a line is the second half of its last two-byte
  // character, so a plain cut of the text at 64 KiB would split that character.
  std::string doc = "<a>";
  while (doc.size() < size)
    doc += "\xC3\xA9\xC3\xA8 caf\xC3\xA9\n";
  return doc + "</a>";
}

// The path gives the reference text; memory, a descriptor and a pipe are then each compared with
// it. Size counts the bytes of the input, TextBytes the UTF-8 bytes handed out, and the two need
// not agree, since the input may be in another encoding.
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
    // Starting at offset 5 proves two things: the library reads a regular file from its beginning
    // whatever the offset, or the text would differ, and it leaves the offset at 5. A failed open
    // is caught here as well, because lseek on -1 answers -1.
    ASSERT_GE(lseek(fd, 5, SEEK_SET), 0);
    XmlTextExtractFd(Module(), fd, nullptr, &sink, &fromFd.Result);
    EXPECT_EQ(fromFd.Text(), fromPath.Text());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5) << "a regular descriptor's offset is left alone";
    close(fd);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The writing needs its own thread because a pipe holds a limited amount: a single write of a
    // larger document would block until someone reads. Closing the write end is what lets the
    // reader see the end of the input.
    std::thread writer([&] {
      EXPECT_EQ(write(pipeFds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
      close(pipeFds[1]);
    });
    Got fromPipe;
    // The sink must be made again here, since the old one still carries the address of fromFd in
    // User and would add the pipe's text to that object.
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
  // The text is at least 300 KiB less the tags, and 300 / 64 is about 4.7, so the 64 KiB bound
  // checked below already forces at least five chunks. With fewer, the loop would say little about
  // cuts.
  ASSERT_GT(g.Chunks.size(), 4u);
  for (const std::string& c : g.Chunks) {
    EXPECT_LE(c.size(), 64u * 1024);
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // alone. Checking the starts is enough for inner cuts: a chunk that ended inside a character
    // would leave a continuation byte at the front of the next one.
    EXPECT_NE(static_cast<unsigned char>(c.front()) & 0xC0, 0x80) << "starts inside a character";
  }
  // The 7 bytes taken off are "<a>" and "</a>", 3 and 4 bytes long.
  std::string want = doc.substr(3, doc.size() - 7) + "\n";  // the end tag's line end
  // A plain truth check instead of EXPECT_EQ keeps a failure from printing two strings of 300 KiB.
  EXPECT_TRUE(g.Text() == want);
}

TEST(TextLibrary, ReportsTheCharacterSetAndTheLabel) {
  // Puts a zero byte after each character, which is UTF-16LE for ASCII input only; no byte-order
  // mark is added, so a case that wants one prepends it.
  auto utf16LE = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii)
      out += std::string{c, '\0'};
    return out;
  };
  const uint32_t latin2 = 0x00080102u;
  const char* latin2Label = "label \"iso-8859-2\": row iso-8859-2 of XmlInit";
  // CharSet and its name say which set is reported, ReadAs and its name how the bytes are decoded.
  // They can differ: the Shift_JIS case is reported as shift_jis but read as its superset CP932.
  struct CharsetCase {
    const char* Name;
    // A std::string, because several documents contain NUL bytes: their literals carry the s
    // suffix, without which they would end at the first NUL. The UTF-16 literal is broken up
    // before its digits for a related reason: a \0 directly followed by 1 or 6 would be read as
    // the single octal escape \01 or \06.
    std::string Doc;
    uint32_t CharSet;
    const char* CharSetName;
    const char* Label;
    uint32_t ReadAs;
    const char* ReadAsName;
    const char* Reading;
  };
  // The 998 spaces put '>' exactly at the limit: "encoding='iso-8859-2'?>" is 23 characters, and
  // 998 + 23 = 1021 characters after "<?xml". One more space would go past it. In the last case
  // 600 spaces of two bytes each push the label beyond byte 1029, while its '>' is only the 619th
  // character, so the limit must count characters and not bytes.
  const CharsetCase cases[] = {
      {"latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", 0x00080101u,
       "iso-8859-1", "ISO-8859-1", XmlTextReadAsCharSet, "ISO-8859-1",
       "label \"ISO-8859-1\": row iso-8859-1 of XmlInit"},
      {"no declaration", "<a>x</a>", UnicodeCharSet, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
      {"utf-16le with a mark",
       "\xFF\xFE<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0u\0t\0"
       "f\0-\0"
       "1\0"
       "6\0\"\0?\0>\0"s,
       UnicodeCharSet, "unicode", "utf-16", XmlTextReadAsUtf16LE, "UTF-16LE",
       "byte-order mark: UTF-16LE"},
      {"label with spaces around =, read as its superset",
       "<?xml version=\"1.0\" encoding = \"Shift_JIS\" ?><a/>", 0x13A40000u, "shift_jis",
       "Shift_JIS", XmlTextReadAsCharSet, "CP932", "label \"Shift_JIS\": row shift_jis of XmlInit"},
      {"a set read through a table", "<?xml version='1.0' encoding='koi8-r'?><a>\xC1</a>",
       UnicodeCharSet, "unicode", "koi8-r", XmlTextReadAsTable, "koi8-r",
       "label \"koi8-r\": koi8-r, read through its table into Unicode"},
      // Too short to hold even a mark: nothing to find, and nothing to fail on.
      {"empty", "", UnicodeCharSet, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
      {"one byte", "a", UnicodeCharSet, "unicode", "", XmlTextReadAsUtf8, "UTF-8",
       "no encoding label: UTF-8"},
      // Label and Reading (the line --info prints) come from one reader of the declaration,
      // detection's: on odd declarations they name the same label, the one whose set is read.
      {"no '='", "<?xml encoding 'iso-8859-2'?><a/>", latin2, "iso-8859-2", "iso-8859-2",
       XmlTextReadAsCharSet, "ISO-8859-2", latin2Label},
      {"quotes of both kinds", "<?xml encoding='iso-8859-2\"?><a/>", latin2, "iso-8859-2",
       "iso-8859-2", XmlTextReadAsCharSet, "ISO-8859-2", latin2Label},
      {"a NUL ends the value", "<?xml encoding='iso-8859-2\0x'?><a/>"s, latin2, "iso-8859-2",
       "iso-8859-2", XmlTextReadAsCharSet, "ISO-8859-2", latin2Label},
      {"the '>' as the last of the characters it may be",
       "<?xml" + std::string(998, ' ') + "encoding='iso-8859-2'?><a/>", latin2, "iso-8859-2",
       "iso-8859-2", XmlTextReadAsCharSet, "ISO-8859-2", latin2Label},
      {"an empty value", "<?xml encoding=''?><a/>", UnicodeCharSet, "unicode", "",
       XmlTextReadAsUtf8, "UTF-8", "label \"\": not a known label, UTF-8 as the fallback"},
      {"a '>' in the value ends the declaration", "<?xml encoding='iso-8859-2>'?><a/>",
       UnicodeCharSet, "unicode", "", XmlTextReadAsUtf8, "UTF-8", "no encoding label: UTF-8"},
      {"no white space after xml", "<?xmlencoding='iso-8859-2'?><a/>", UnicodeCharSet, "unicode",
       "", XmlTextReadAsUtf8, "UTF-8", "no encoding label: UTF-8"},
      // A mark or the UTF-16 form decides the reading; the label is still the one written.
      {"behind a UTF-8 mark", "\xEF\xBB\xBF<?xml encoding='iso-8859-2'?><a/>", UnicodeCharSet,
       "unicode", "iso-8859-2", XmlTextReadAsUtf8, "UTF-8", "byte-order mark: UTF-8"},
      {"UTF-16 without a mark", utf16LE("<?xml encoding='iso-8859-2'?><a/>"), UnicodeCharSet,
       "unicode", "iso-8859-2", XmlTextReadAsUtf16LE, "UTF-16LE",
       "UTF-16LE declaration without a byte-order mark"},
      {"UTF-16 with its label past the first 1029 bytes",
       "\xFF\xFE"s + utf16LE("<?xml" + std::string(600, ' ') + "encoding='koi8-r'?><a/>"),
       UnicodeCharSet, "unicode", "koi8-r", XmlTextReadAsUtf16LE, "UTF-16LE",
       "byte-order mark: UTF-16LE"},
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
  // The offset counts bytes from the start of the file, so cutting the file at that offset must
  // give the packet byte for byte, not a converted or trimmed copy.
  EXPECT_EQ(packet, bytes.substr(offset, packet.size()));
  // rfind with position 0 can only match at the start of the string, so a result of 0 means
  // "starts with"; a miss gives npos.
  EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u);
  EXPECT_TRUE(objects.Text() == FromPath(path.string()).Text()) << "the hand-off changes no text";

  // Props mode reports the fields inside the packet instead of the packet itself. They come in a
  // fixed order, so the first two can be compared by index.
  XmlTextOptions props{};
  props.Xmp = XmlTextXmpProps;
  Got properties = FromPath(path.string(), &props);
  EXPECT_EQ(properties.Result.Packets, 1u);
  ASSERT_GE(properties.Props.size(), 2u);
  EXPECT_EQ(properties.Props[0], std::make_pair("dc:format"s, "application/vnd.adobe.photoshop"s));
  EXPECT_EQ(properties.Props[1], std::make_pair("dc:title"s, "Blue Square Test File - .psd"s));

  // The wrapper is intact, so the packet is found, but <x:a> is closed by </x:b>. That must come
  // as one Note, with packets numbered from 1. Only the start of the line is compared, as the rest
  // carries the parser's own explanation.
  Got broken = FromMemory(
      "<a><?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:a></x:b>"
      "<?xpacket end='w'?></a>",
      &props);
  ASSERT_EQ(broken.Notes.size(), 1u);
  EXPECT_EQ(broken.Notes[0].rfind("packet 1 is not well-formed XML: ", 0), 0u) << broken.Notes[0];
}

TEST(TextLibrary, FailuresComeAsCodesWithTheirCause) {
  // After "<?xml" come 14 characters of version, 1100 spaces and "?>", which puts '>' at character
  // 1116, beyond the 1021 that are searched.
  TempFile unclosed("<?xml version='1.0'" + std::string(1100, ' ') + "?>");
  struct ErrorCase {
    std::string Path;
    int32_t Code;
    int Errno;
    const char* Message;
  };
  // Errno is set where the failure corresponds to a system error, and is 0 for a fault in the
  // document itself, such as the declaration that does not close in time.
  const ErrorCase cases[] = {
      {"/nonexistent/x.xml", XmlTextErrorInput, ENOENT, "No such file or directory"},
      {XMLFILTER_SOURCE_DIR, XmlTextErrorInput, EISDIR, "is a directory"},
      {unclosed.Path.string(), XmlTextErrorDeclaration, 0,
       "the XML declaration has no closing '>' within the 1021 characters after <?xml"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Path);
    Got g = FromPath(c.Path);
    EXPECT_EQ(g.Result.Code, c.Code);
    EXPECT_EQ(g.Result.Errno, c.Errno);
    EXPECT_STREQ(g.Result.Message, c.Message);
    EXPECT_TRUE(g.Chunks.empty());
  }

  // A sink made with {} has its StructSize but no Text callback. Text is the one callback an
  // extraction cannot do without, so the call is refused as a wrong argument.
  XmlTextSink noText{};
  XmlTextResult r;
  EXPECT_EQ(XmlTextExtractMemory(Module(), "<a/>", 4, nullptr, &noText, &r), XmlTextErrorArgument);
  XmlTextOptions badMode{};
  badMode.Xmp = 7;
  EXPECT_EQ(FromMemory("<a/>", &badMode).Result.Code, XmlTextErrorArgument);

  XmlTextModule* none = nullptr;
  // A failed load leaves the caller's pointer null. The message names the path first; the tail is
  // the loader's own wording, which varies between systems, so only the prefix is compared.
  EXPECT_EQ(XmlTextLoad("/nonexistent/libxmlfilter.so", &none, &r), XmlTextErrorModule);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(std::string(r.Message).rfind("/nonexistent/libxmlfilter.so: cannot be loaded: ", 0), 0u)
      << r.Message;
}

TEST(TextLibrary, ASinkThatStopsGetsNothingMore) {
  Got g;
  // Set before the extraction, which is why this test calls the library itself instead of going
  // through FromMemory. A document of this size comes in at least five chunks when nobody stops
  // it, so a single chunk shows that the stop was obeyed.
  g.StopAfterChunks = 1;
  XmlTextSink sink = g.Sink();
  std::string doc = LargeDocument(300 * 1024);
  XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, &g.Result);
  EXPECT_EQ(g.Result.Code, XmlTextErrorStopped);
  EXPECT_EQ(g.Chunks.size(), 1u);
}

TEST(TextLibrary, BufferSinkTellsTheSizeItNeeds) {
  std::string doc = "<a>h\xC3\xA9llo</a>";
  // Three bytes hold exactly "h\xC3\xA9", the first two characters of a text that needs 7: h is 1
  // byte, the accented letter 2, "llo" 3 and the line end 1. Length goes on counting past
  // Capacity, so the caller learns the size it needs from the first run.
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
  // Assigning the whole struct puts Length back to 0; otherwise the second run would append behind
  // the first. The sink needs no change, since User still points at this same object. The room is
  // exactly 7 bytes, so no terminator is expected.
  buffer = {sizeof buffer, big.data(), big.size(), 0};
  XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, nullptr);
  EXPECT_EQ(big, "h\xC3\xA9llo\n");
}

// A record whose StructSize does not cover today's layout is refused before anything is read,
// and a result so refused keeps every byte the caller put there; a record from a caller
// compiled with a longer layout is served, and its bytes past today's layout stay untouched.
TEST(TextLibrary, RecordsAreReadAndWrittenWithinTheirStructSize) {
  std::string doc = "<a>text</a>";
  // Each case gives the StructSize that the three records claim. A null Message marks the case
  // where the result itself is refused, so the error can only be seen in the return value.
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
    // After lies directly behind the record and is as long as the 16 extra bytes of the "all
    // longer" case, so the claimed size is real memory and a write past the known layout would
    // show in it.
    struct {
      XmlTextResult R;
      unsigned char After[16];
    } result;
    // The fill has to come before StructSize is set, or it would overwrite it. The cast to void*
    // tells the compiler that filling a type with default member values is intended.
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
    // A refused call must not have reached the sink, so its text stays empty; an accepted one
    // gives "text" and the line end that follows the end tag.
    EXPECT_EQ(text, c.Code == XmlTextOk ? "text\n" : "");
    EXPECT_EQ(result.R.StructSize, c.Result);
    for (unsigned char b : result.After)
      EXPECT_EQ(b, 0xA5);
    if (c.Message) {
      EXPECT_EQ(result.R.Code, c.Code);
      EXPECT_STREQ(result.R.Message, c.Message);
    } else {
      // Four untouched fill bytes read as one 32-bit integer: the library wrote no error code into
      // a record whose size it could not trust.
      EXPECT_EQ(result.R.Code, int32_t(0xA5A5A5A5));
    }
  }
}

// Each thread with its own buffer size and resume interval; the text must not change, and
// the sanitizer builds watch the shared module and host.
TEST(TextLibrary, OneModuleServesManyThreads) {
  std::string doc = LargeDocument(200 * 1024);
  std::string want = FromMemory(doc).Text();
  // Sized before the threads start, so the vector never reallocates while they run; each thread
  // writes its own element and no lock is needed. The calling thread reads the elements only after
  // the joins.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      XmlTextOptions o{};
      // The buffers run from 1 to 8 KiB and the resume interval takes 0, 50 and 100, so the
      // threads cut the same text at different places and still have to agree with the
      // single-threaded run.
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

// Runs one extraction into a collector, copies what it kept into ordinary containers and frees it,
// so callers have nothing to release. The default stopAtPoll of -1 never matches, because the
// count of polls starts at 1.
Collected Collect(std::string_view doc, uint32_t xmp, int stopAtPoll = -1) {
  Collected got;
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  // The callback gets a single pointer, so the counter and the stopping point travel together. The
  // poller is a local and must outlive the extraction that polls it.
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
  // Each buffer that was allocated ends in a NUL that Length does not count, so a binding may
  // treat it as a C string. A buffer that received nothing may have no memory at all, hence the
  // test of Data.
  for (const XmlTextBytes* b : {&c.Text, &c.Packets, &c.Properties}) {
    if (b->Data) {
      EXPECT_EQ(b->Data[b->Length], '\0');
    }
  }
  got.Text.assign(c.Text.Data ? c.Text.Data : "", c.Text.Length);
  // Packets lie one after another as a header, the bytes, and padding up to a multiple of 8. If
  // header and bytes take 29 bytes, (29 + 7) / 8 * 8 = 32 is the step to the next header; if they
  // take 32, the step stays 32. The header is copied out with memcpy, so reading it puts no demand
  // on the buffer's alignment.
  for (uint64_t at = 0; at < c.Packets.Length;) {
    XmlTextPacketHeader h;
    memcpy(&h, c.Packets.Data + at, sizeof h);
    got.Packets.emplace_back(h.Offset, std::string(c.Packets.Data + at + sizeof h, h.Size));
    at += (sizeof h + h.Size + 7) / 8 * 8;
  }
  // Names and values alternate, each closed by a NUL. "dc:format" with the value "t/x" takes 10 +
  // 4 = 14 bytes, and p lands on the next name after both steps. The leading test of p covers a
  // collector that got no property.
  for (const char* p = c.Properties.Data; p && p < c.Properties.Data + c.Properties.Length;) {
    std::string name = p;
    p += name.size() + 1;
    got.Props.emplace_back(name, p);
    p += got.Props.back().second.size() + 1;
  }
  // Must come after the copies above, because it releases the memory they read. It also clears
  // pointers and lengths, so the collector cannot hand out freed data.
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
  // Each document goes through each mode twice, once with plain callbacks and once with the
  // collector, and both runs must agree piece by piece.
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
      // Poll is asked once for each text chunk, packet and property, so its count equals the
      // number of callbacks that the plain sink received; notes are not part of the sum.
      EXPECT_EQ(got.Polls, int(want.Chunks.size() + want.Packets.size() + want.Props.size()));
    }
  EXPECT_EQ(Collect(two, XmlTextXmpObject).Packets.size(), 2u);
  // An empty document gives empty text, without the line end that closes the text of an element.
  EXPECT_EQ(Collect("", XmlTextXmpNone).Text, "");
}

// A poll that answers non-zero stops the extraction there: what came before it is kept.
TEST(TextLibrary, CollectorStopsWhenThePollSaysSo) {
  std::string doc = LargeDocument(300 * 1024);
  Got chunks = FromMemory(doc);
  // The stops at 1, 2 and 3 only mean something if the extraction would have gone on after the
  // third chunk.
  ASSERT_GT(chunks.Chunks.size(), 3u);
  for (int stopAt : {1, 2, 3}) {
    SCOPED_TRACE(stopAt);
    Collected got = Collect(doc, XmlTextXmpNone, stopAt);
    EXPECT_EQ(got.Code, XmlTextErrorStopped);
    EXPECT_EQ(got.Polls, stopAt);
    // The expected text includes the chunk at which the poll answered non-zero: a piece is stored
    // first and the poll asked afterwards. The comparison relies on both runs cutting the text at
    // the same places.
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
  // The size is restored first, so that the next refusal can only come from the unknown Form.
  sink.StructSize = sizeof sink;
  c.Form = 2;
  EXPECT_EQ(XmlTextCollect(&sink, &c), XmlTextErrorArgument) << "an unknown form";
  // Freeing accepts null, and freeing the same collector twice has to be harmless, so a binding
  // may release on more than one path.
  XmlTextFreeCollected(nullptr);
  XmlTextFreeCollected(&c);
  XmlTextFreeCollected(&c);
}

// A caller compiled before Form has a collector that ends there: it gets UTF-8, and no byte
// after its StructSize is read or written.
TEST(TextLibrary, CollectorOfTheFirstLayoutKeepsUtf8) {
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  // The claimed size ends exactly where Form begins, so Form, Width and MaxCodePoint lie outside
  // the record. Form is nevertheless set to code points: if the library looked at it, the text
  // compared below would not come out as UTF-8.
  c.StructSize = offsetof(XmlTextCollector, Form);
  c.Form = XmlTextCollectCodePoints;
  // A recognisable fill for two fields that the library must neither read nor write; it is checked
  // again after the free, which would otherwise be an easy place to reset them by mistake.
  c.Width = c.MaxCodePoint = 0xEEEEEEEE;
  XmlTextSink sink{};
  ASSERT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
  std::string doc = "<a>caf\xC3\xA9 \xE2\x82\xAC</a>";
  ASSERT_EQ(XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, nullptr),
            XmlTextOk);
  EXPECT_EQ(std::string(c.Text.Data, c.Text.Length), "caf\xC3\xA9 \xE2\x82\xAC\n");
  XmlTextFreeCollected(&c);
  EXPECT_EQ(c.Form, XmlTextCollectCodePoints);
  EXPECT_EQ(c.Width, 0xEEEEEEEE);
  EXPECT_EQ(c.MaxCodePoint, 0xEEEEEEEE);
}

// A collector of code points, read back as UTF-8 to compare with the text the library hands
// out, and its Width and MaxCodePoint.
struct CodePoints {
  int32_t Code = -1;
  std::string Utf8;
  uint32_t Width = 0;
  uint32_t Max = 0;
};

// The code points c keeps, checked against its Width and MaxCodePoint, as UTF-8.
CodePoints ReadCodePoints(const XmlTextCollector& c) {
  CodePoints got;
  got.Width = c.Width;
  got.Max = c.MaxCodePoint;
  EXPECT_TRUE(c.Width == 1 || c.Width == 2 || c.Width == 4) << c.Width;
  EXPECT_EQ(c.Text.Length % c.Width, 0u);
  uint32_t most = 0;
  // The loop goes one step beyond the text, to at == Length, to look at the terminator, and leaves
  // there. With no memory allocated it does not run at all, and the maximum stays 0.
  for (uint64_t at = 0; at <= c.Text.Length && c.Text.Data; at += c.Width) {
    uint32_t cp = 0;
    // cp starts at zero and only Width bytes are copied into its low end. At width 2 the bytes AC
    // 20 become 0x20AC; bytes left over from an earlier round would spoil the value.
    memcpy(&cp, c.Text.Data + at, c.Width);  // little-endian, as the machines it runs on
    if (at == c.Text.Length) {
      EXPECT_EQ(cp, 0u) << "a zero code point follows the text";
      break;
    }
    most = std::max(most, cp);
    got.Utf8 += harness::Utf8Of(cp);
  }
  EXPECT_EQ(most, c.MaxCodePoint);
  // The steps lie at 0x100 and 0x10000: U+00FF still fits one byte and U+0100 needs two, U+FFFF
  // fits two and U+10000 needs four. For an empty text the comparison below passes whatever Width
  // is.
  uint32_t narrowest = most < 0x100 ? 1 : most < 0x10000 ? 2 : 4;
  EXPECT_EQ(c.Text.Length ? c.Width : 1u, narrowest) << "the narrowest width that holds them";
  return got;
}

// The collector belongs to the caller, who may set Poll beforehand, reuse its memory for another
// document, and has to free it in the end. The sink is local, so it is connected again on each
// call.
CodePoints CollectCodePoints(std::string_view doc, XmlTextCollector& c) {
  XmlTextSink sink{};
  c.Form = XmlTextCollectCodePoints;
  EXPECT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
  int32_t code = XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &sink, nullptr);
  CodePoints got = ReadCodePoints(c);
  got.Code = code;
  return got;
}

TEST(TextLibrary, CollectorKeepsCodePointsInTheNarrowestWidth) {
  // Each run of 100 KiB is longer than one 64 KiB buffer of text. The first wide character sits at
  // text byte 102400, so it cannot share a buffer with the start, and the later ones follow at
  // 204802 and 307205: the width goes from 1 to 2 to 4 with text already kept.
  std::string ascii(100 * 1024, 'a');
  // The wider characters come in later buffers of the text, so what was kept must widen.
  std::string later = "<a>" + ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC" + ascii +
                      "\xF0\x9F\x98\x80" + ascii + "</a>";
  struct Case {
    std::string Doc;
    uint32_t Width, Max;
  } cases[] = {
      {"", 1, 0},
      {"<a>abc</a>", 1, 'c'},
      {"<a>caf\xC3\xA9</a>", 1, 0xE9},
      {"<a>\xE2\x82\xAC 5</a>", 2, 0x20AC},
      {"<a>\xF0\x9F\x98\x80 \xC3\xA9</a>", 4, 0x1F600},
      {"<?xml version='1.0' encoding='Shift_JIS'?><a>\x93\xfa\x96\x7b</a>", 2, 0x672C},
      {"<a>&#x10FFFF;&#x41;</a>", 4, 0x10FFFF},
      {LargeDocument(300 * 1024), 1, 0xE9},
      {later, 4, 0x1F600},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Doc.substr(0, 60));
    XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
    CodePoints got = CollectCodePoints(k.Doc, c);
    EXPECT_EQ(got.Code, XmlTextOk);
    // The same document collected as UTF-8 is the reference, so the two forms are checked against
    // each other as well as against the listed width and maximum.
    EXPECT_TRUE(got.Utf8 == Collect(k.Doc, XmlTextXmpNone).Text);
    EXPECT_EQ(got.Width, k.Width);
    EXPECT_EQ(got.Max, k.Max);
    // Memory kept for the next call: the width starts over.
    c.Text.Length = 0;
    got = CollectCodePoints("<a>b</a>", c);
    EXPECT_EQ(got.Utf8, "b\n");
    EXPECT_EQ(got.Width, 1u);
    EXPECT_EQ(got.Max, uint32_t('b'));
    XmlTextFreeCollected(&c);
    // Freeing puts the record back to its starting values, width 1 and maximum 0, so it can be
    // used for another collection.
    EXPECT_TRUE(!c.Text.Data && c.Width == 1 && c.MaxCodePoint == 0);
  }
}

// Pieces of text as the Text callback gets them, each with the width the collector holds after
// it: the width grows within a piece and across pieces, never shrinks, and MaxCodePoint is the
// largest of all pieces. Then the memory is kept (Length 0) for text of another width.
TEST(TextLibrary, CollectorWidensAcrossPiecesAndKeepsItsMemory) {
  struct Piece {
    std::string_view Utf8;
    uint32_t Width;
  };
  struct Case {
    std::vector<Piece> Pieces;
    uint32_t Max;
  } cases[] = {
      {{{"ab", 1}, {"z", 1}, {"c", 1}}, 'z'},
      {{{"a", 1}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 2}, {"\xF0\x9F\x98\x80", 4}, {"b", 4}},
       0x1F600},
      {{{"abc", 1}, {"x\xF0\x9F\x98\x80y", 4}}, 0x1F600},       // 1 to 4 within a piece
      {{{"\xC3\xBF\xC4\x80", 2}}, 0x100},                       // U+00FF, then U+0100
      {{{"\xEF\xBF\xBF", 2}, {"\xF0\x90\x80\x80", 4}}, 0x10000},  // U+FFFF, then U+10000
      {{{"\xE2\x82\xAC", 2}, {"a", 2}, {"\xC3\xA9", 2}}, 0x20AC},
      {{{"", 1}, {"a", 1}, {"", 1}}, 'a'},
  };
  for (const Case& k : cases) {
    XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
    c.Form = XmlTextCollectCodePoints;
    XmlTextSink sink{};
    ASSERT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
    std::string all;
    for (const Piece& p : k.Pieces) {
      // PrintToString escapes bytes outside ASCII, so a failing trace stays readable when the text
      // is not.
      SCOPED_TRACE(testing::PrintToString(all + std::string(p.Utf8)));
      // Calling the callback directly lets the test choose where pieces begin and end, which an
      // extraction decides for itself. Width and content are checked after each piece, so a
      // mistake in widening shows at the piece that caused it.
      ASSERT_EQ(sink.Text(sink.User, p.Utf8.data(), uint32_t(p.Utf8.size())), 0);
      all += p.Utf8;
      EXPECT_EQ(c.Width, p.Width);
      EXPECT_EQ(ReadCodePoints(c).Utf8, all);
    }
    EXPECT_EQ(c.MaxCodePoint, k.Max);

    const char* kept = c.Text.Data;
    uint64_t capacity = c.Text.Capacity;
    // What follows is two bytes of UTF-8 but one code point, U+00E9, so it fits the existing
    // memory at width 1. The same pointer and capacity show that nothing was allocated again.
    c.Text.Length = 0;
    ASSERT_EQ(sink.Text(sink.User, "\xC3\xA9", 2), 0);
    EXPECT_EQ(c.Text.Data, kept) << "the memory is used again";
    EXPECT_EQ(c.Text.Capacity, capacity);
    CodePoints again = ReadCodePoints(c);
    EXPECT_EQ(again.Utf8, "\xC3\xA9");
    EXPECT_EQ(again.Width, 1u);
    EXPECT_EQ(again.Max, 0xE9u);
    // An empty document into kept memory keeps nothing; the width starts over.
    c.Text.Length = 0;
    // The previous text left a maximum of 0xE9. An empty document adds no text, yet Width and
    // MaxCodePoint have to describe the empty result and not the old one.
    ASSERT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
    EXPECT_EQ(XmlTextExtractMemory(Module(), "", 0, nullptr, &sink, nullptr), XmlTextOk);
    EXPECT_EQ(c.Text.Length, 0u);
    EXPECT_EQ(c.Text.Data, kept);
    EXPECT_EQ(c.Width, 1u);
    EXPECT_EQ(c.MaxCodePoint, 0u);
    XmlTextFreeCollected(&c);
  }
}

// The text as code points stops where the UTF-8 text stops.
TEST(TextLibrary, CollectorOfCodePointsStopsWhenThePollSaysSo) {
  std::string doc = LargeDocument(300 * 1024);
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  // Answers non-zero at the first poll, so exactly one buffer of text is kept. The reference below
  // is the UTF-8 collector stopped at its poll number 1.
  c.Poll = [](void*) -> int32_t { return 1; };
  CodePoints got = CollectCodePoints(doc, c);
  EXPECT_EQ(got.Code, XmlTextErrorStopped);
  EXPECT_TRUE(got.Utf8 == Collect(doc, XmlTextXmpNone, 1).Text);
  XmlTextFreeCollected(&c);
}

// ---- Hostile callers. ------------------------------------------------------------------------

constexpr std::string_view Packet =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='t/x'/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

// Text of about size bytes with a packet after each third of it.
std::string DocumentWithPackets(size_t size) {
  std::string third = LargeDocument(size / 3);
  // Takes off "<a>" and "</a>" so that the pieces can be joined inside one new root element. Each
  // of the three packets carries one property, dc:format, which is why tests on this document
  // expect 3 packets and 3 properties.
  third = third.substr(3, third.size() - 7);
  std::string doc = "<a>";
  for (int i = 0; i < 3; ++i)
    doc += third + std::string(Packet);
  return doc + "</a>";
}

struct ErrorOutcome {
  int32_t Code;
  const char* Message;  // null: not looked at
  int Errno = 0;
};

// Each call as a caller may make it wrongly; the result is checked against what it must say.
TEST(TextLibraryHostile, EveryEntryPointRefusesNullsAndBadSizes) {
  const std::string doc = "<a>x</a>";
  XmlTextSink good = Got().Sink();
  XmlTextSink noText = good;
  noText.Text = nullptr;
  XmlTextSink shortSink = good;
  // One byte less than the layout is the closest size that still has to be refused.
  shortSink.StructSize = sizeof(XmlTextSink) - 1;
  XmlTextOptions badFlags{};
  badFlags.Flags = 0x80;
  XmlTextOptions badXmp{};
  // Props is the last known mode, so the value after it is the first unknown one.
  badXmp.Xmp = XmlTextXmpProps + 1;
  XmlTextOptions zeroSize{};
  zeroSize.StructSize = 0;
  XmlTextModule* loaded = nullptr;
  struct Call {
    const char* Name;
    // Takes the result as a parameter because each case is run three times: with a proper result,
    // with none, and with one whose claimed size is too small.
    std::function<int32_t(XmlTextResult*)> Make;
    ErrorOutcome Want;
  };
  // The argument errors are caught before any input is opened and have no errno. An empty path is
  // treated as an input instead and fails with ENOENT, and bad descriptors fail with EBADF. The
  // one accepted call, null data of size 0, marks the line between an empty document and a missing
  // one.
  const Call calls[] = {
      {"load: nowhere to put it",
       [](XmlTextResult* r) { return XmlTextLoad(XMLFILTER_MODULE_PATH, nullptr, r); },
       {XmlTextErrorArgument, "nowhere to put the module"}},
      {"load: an empty path is not the main program",
       [&](XmlTextResult* r) { return XmlTextLoad("", &loaded, r); },
       {XmlTextErrorArgument, "the module path is empty"}},
      {"load: not a shared object",
       [&](XmlTextResult* r) { return XmlTextLoad("/etc/passwd", &loaded, r); },
       {XmlTextErrorModule, nullptr}},
      {"load: a library that is no module",
       [&](XmlTextResult* r) { return XmlTextLoad(XMLHOST_PATH, &loaded, r); },
       {XmlTextErrorModule, nullptr}},
      {"memory: no module",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(nullptr, doc.data(), doc.size(), nullptr, &good, r);
       },
       {XmlTextErrorArgument, "no module"}},
      {"memory: no data but a size",
       [&](XmlTextResult* r) { return XmlTextExtractMemory(Module(), nullptr, 5, nullptr, &good, r); },
       {XmlTextErrorArgument, "no data"}},
      {"memory: no data and no size is an empty document",
       [&](XmlTextResult* r) { return XmlTextExtractMemory(Module(), nullptr, 0, nullptr, &good, r); },
       {XmlTextOk, ""}},
      {"memory: no sink",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, nullptr, r);
       },
       {XmlTextErrorArgument, "no sink for the text"}},
      {"memory: a sink without Text",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &noText, r);
       },
       {XmlTextErrorArgument, "no sink for the text"}},
      {"memory: a short sink",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), nullptr, &shortSink, r);
       },
       {XmlTextErrorArgument, "XmlTextSink.StructSize is not set"}},
      {"memory: options of size 0",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), &zeroSize, &good, r);
       },
       {XmlTextErrorArgument, "XmlTextOptions.StructSize is not set"}},
      {"memory: unknown flags",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), &badFlags, &good, r);
       },
       {XmlTextErrorArgument, "unknown flags"}},
      {"memory: unknown XMP mode",
       [&](XmlTextResult* r) {
         return XmlTextExtractMemory(Module(), doc.data(), doc.size(), &badXmp, &good, r);
       },
       {XmlTextErrorArgument, "unknown XMP mode"}},
      {"path: none",
       [&](XmlTextResult* r) { return XmlTextExtractPath(Module(), nullptr, nullptr, &good, r); },
       {XmlTextErrorArgument, "no path"}},
      {"path: empty",
       [&](XmlTextResult* r) { return XmlTextExtractPath(Module(), "", nullptr, &good, r); },
       {XmlTextErrorInput, "No such file or directory", ENOENT}},
      {"fd: negative",
       [&](XmlTextResult* r) { return XmlTextExtractFd(Module(), -1, nullptr, &good, r); },
       {XmlTextErrorInput, "Bad file descriptor", EBADF}},
      {"fd: not open",
       [&](XmlTextResult* r) { return XmlTextExtractFd(Module(), 987654, nullptr, &good, r); },
       {XmlTextErrorInput, "Bad file descriptor", EBADF}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.Name);
    XmlTextResult r;
    EXPECT_EQ(c.Make(&r), c.Want.Code);
    EXPECT_EQ(r.Code, c.Want.Code);
    if (c.Want.Message) {
      EXPECT_STREQ(r.Message, c.Want.Message);
    }
    EXPECT_EQ(r.Errno, c.Want.Errno);
    EXPECT_EQ(c.Make(nullptr), c.Want.Code) << "without a result";
    XmlTextResult untouched;
    memset(static_cast<void*>(&untouched), 0x5A, sizeof untouched);
    // Eight bytes cannot hold the layout, so the call must fail even where it would succeed with a
    // proper result, as the empty document does. The fill pattern in Code shows that the record
    // was not written.
    untouched.StructSize = 8;
    EXPECT_EQ(c.Make(&untouched), XmlTextErrorArgument) << "a result too small for its layout";
    EXPECT_EQ(untouched.Code, int32_t(0x5A5A5A5A));
    // None of the load cases succeeds, so the pointer they share has to be null after each of
    // them; a failed load must not leave half a module behind.
    EXPECT_EQ(loaded, nullptr);
  }

  XmlTextUnload(nullptr);
  EXPECT_STREQ(XmlTextModulePath(nullptr), "");
  char buf[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(XmlTextDescribe(nullptr, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  // The return value is the full length of the description however little room there is. Size 0
  // writes nothing, even with a real buffer, and size 1 has room for the terminator alone. A
  // caller can therefore ask once for the length and then allocate.
  uint32_t length = XmlTextDescribe(Module(), nullptr, 0);
  EXPECT_GT(length, 0u);
  buf[0] = 'z';
  EXPECT_EQ(XmlTextDescribe(Module(), buf, 0), length);
  EXPECT_EQ(buf[0], 'z') << "no room, nothing written";
  EXPECT_EQ(XmlTextDescribe(Module(), buf, 1), length);
  EXPECT_EQ(buf[0], '\0');

  XmlTextBuffer unset{};
  unset.StructSize = 0;
  XmlTextBuffer noData{};
  // Claims 8 bytes of room but has no memory, which must be refused. The counting buffer below has
  // neither room nor memory, and that is a valid way to measure a text.
  noData.Capacity = 8;
  XmlTextBuffer counting{};
  EXPECT_NE(XmlTextAppendToBuffer(nullptr, "x", 1), 0);
  EXPECT_NE(XmlTextAppendToBuffer(&unset, "x", 1), 0);
  EXPECT_NE(XmlTextAppendToBuffer(&noData, "x", 1), 0);
  EXPECT_EQ(XmlTextAppendToBuffer(&counting, "xy", 2), 0);
  EXPECT_EQ(XmlTextAppendToBuffer(&counting, nullptr, 0), 0);
  // Null bytes with a size are refused and not counted, while null with size 0 is an empty piece.
  // That is why Length stays at the 2 bytes of "xy".
  EXPECT_NE(XmlTextAppendToBuffer(&counting, nullptr, 3), 0);
  EXPECT_EQ(counting.Length, 2u) << "no room: counted, nothing copied";
}

// A descriptor of each kind, made for one extraction; -1 when the kind cannot be made here.
struct Source {
  const char* Name;
  // Hands over a fresh descriptor that the test closes after its one extraction.
  std::function<int(const std::string& path)> Open;
  ErrorOutcome Want;
};

// Feeds bytes into the write end of a pipe from a thread, in pieces with pauses between, so
// the reader meets a source that blocks; closes the end when done.
struct Feeder {
  std::thread Thread;
  Feeder(int fd, std::string bytes, bool pause) {
    // The thread gets its own copy of the bytes and takes over the descriptor, so the caller must
    // not close fd itself. The copy is moved into the lambda, since the constructor's parameter is
    // gone before the thread is done.
    Thread = std::thread([fd, bytes = std::move(bytes), pause] {
      for (size_t at = 0; at < bytes.size();) {
        // At most 50000 bytes are offered at a time, and the loop advances by what write really
        // took, so a partial write loses nothing. A failed write ends the loop, and the close that
        // follows still gives the reader its end of input.
        size_t n = std::min<size_t>(bytes.size() - at, 50000);
        ssize_t w = write(fd, bytes.data() + at, n);
        if (w <= 0)
          break;
        at += size_t(w);
        if (pause)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(fd);
    });
  }
  // Waits until all bytes are written, so the reader must have drained the pipe, or closed its
  // end, before a Feeder is destroyed; otherwise the join would wait for ever.
  ~Feeder() { Thread.join(); }
};

TEST(TextLibraryHostile, EverySourceKindGivesTheTextOrTheInputsError) {
  std::string doc = DocumentWithPackets(200 * 1024);
  TempFile file(doc);
  const std::string want = FromMemory(doc).Text();
  // Held through pointers because a Feeder can be neither copied nor moved: its thread rules out
  // copies, and its declared destructor suppresses the move. A vector of plain Feeders could not
  // grow.
  std::vector<std::unique_ptr<Feeder>> feeders;
  auto pipeOf = [&](bool pause) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return -1;
    feeders.push_back(std::make_unique<Feeder>(fds[1], doc, pause));
    return fds[0];
  };
  // Regular files count from their start even when the descriptor stands at its end. Descriptors
  // that cannot be read are recognised by how they were opened and get a message of their own, and
  // O_PATH on a directory is still reported as a directory.
  const Source sources[] = {
      {"regular descriptor", [](const std::string& p) { return open(p.c_str(), O_RDONLY); },
       {XmlTextOk, ""}},
      {"descriptor at its end",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_RDONLY);
         lseek(fd, 0, SEEK_END);
         return fd;
       },
       {XmlTextOk, ""}},
      {"read and write", [](const std::string& p) { return open(p.c_str(), O_RDWR); },
       {XmlTextOk, ""}},
      {"write only", [](const std::string& p) { return open(p.c_str(), O_WRONLY); },
       {XmlTextErrorInput, "the descriptor is open for writing only", EBADF}},
      {"O_PATH", [](const std::string& p) { return open(p.c_str(), O_PATH); },
       {XmlTextErrorInput, "the descriptor is opened with O_PATH, which cannot read", EBADF}},
      {"O_PATH directory", [](const std::string&) { return open("/", O_PATH); },
       {XmlTextErrorInput, "is a directory", EISDIR}},
      {"directory", [](const std::string&) { return open("/", O_RDONLY); },
       {XmlTextErrorInput, "is a directory", EISDIR}},
      {"pipe", [&](const std::string&) { return pipeOf(false); }, {XmlTextOk, ""}},
      {"pipe that blocks between pieces", [&](const std::string&) { return pipeOf(true); },
       {XmlTextOk, ""}},
      {"write end of a pipe",
       [&](const std::string&) {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0)
           return -1;
         close(fds[0]);
         return fds[1];
       },
       {XmlTextErrorInput, "the descriptor is open for writing only", EBADF}},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.Name);
    int fd = s.Open(file.Path.string());
    ASSERT_GE(fd, 0);
    Got g;
    XmlTextSink sink = g.Sink();
    XmlTextExtractFd(Module(), fd, nullptr, &sink, &g.Result);
    // The read end goes first. If an extraction gave up early, a Feeder could still be blocked
    // writing into a full pipe, and clear(), which joins its thread, would then hang.
    close(fd);
    feeders.clear();
    EXPECT_EQ(g.Result.Code, s.Want.Code) << g.Result.Message;
    EXPECT_STREQ(g.Result.Message, s.Want.Message);
    EXPECT_EQ(g.Result.Errno, s.Want.Errno);
    EXPECT_TRUE(g.Text() == (s.Want.Code == XmlTextOk ? want : ""));
  }

  // The process id in the name keeps test programs that run at the same time from meeting at one
  // FIFO.
  fs::path fifo = fs::temp_directory_path() / ("textlib-fifo-" + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until someone opens it for reading, so this must happen
  // beside the extraction and not before it. The Feeder is destroyed at the end of this thread, so
  // joining the writer also waits for the last byte.
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    Feeder feed(fd, doc, true);
  });
  Got fromFifo = FromPath(fifo.string());
  writer.join();
  unlink(fifo.c_str());
  EXPECT_EQ(fromFifo.Result.Code, XmlTextOk) << fromFifo.Result.Message;
  EXPECT_TRUE(fromFifo.Text() == want) << "a FIFO named by its path";
  EXPECT_EQ(FromPath("/dev/null").Result.Code, XmlTextOk) << "an empty device";
}

// Whichever call of the sink answers non-zero, nothing more reaches the sink and the result
// says the caller stopped it.
TEST(TextLibraryHostile, ACallbackThatStopsAtAnyCallGetsNothingMore) {
  std::string doc = DocumentWithPackets(300 * 1024);
  for (uint32_t xmp : {XmlTextXmpNone, XmlTextXmpObject, XmlTextXmpProps}) {
    struct Counter {
      int Calls = 0;
      int StopAt = -1;  // -1: never
      int Late = 0;     // calls after the one that stopped
      // Answers non-zero at call StopAt alone and zero again afterwards. A library that ignored
      // the stop would therefore keep calling, and each such call is counted in Late.
      int32_t Answer() {
        ++Calls;
        if (StopAt >= 0 && Calls > StopAt)
          ++Late;
        return Calls == StopAt;
      }
    };
    auto run = [&](int stopAt) {
      Counter c;
      c.StopAt = stopAt;
      XmlTextSink sink{};
      sink.User = &c;
      // The three callbacks share one counter, so a call number covers text, packets and
      // properties in the order they arrive, and a stop can fall on each kind.
      sink.Text = [](void* u, const char*, uint32_t) { return static_cast<Counter*>(u)->Answer(); };
      sink.Packet = [](void* u, uint32_t, uint64_t, const char*, uint32_t) {
        return static_cast<Counter*>(u)->Answer();
      };
      sink.Property = [](void* u, const char*, const char*) {
        return static_cast<Counter*>(u)->Answer();
      };
      XmlTextOptions o{};
      o.Xmp = xmp;
      XmlTextResult r;
      XmlTextExtractMemory(Module(), doc.data(), doc.size(), &o, &sink, &r);
      return std::make_pair(c, r.Code);
    };
    // The first run stops nowhere and finds how many calls there are. The loop then repeats the
    // extraction once for each of them, from the first call to the last.
    auto [all, code] = run(-1);
    ASSERT_EQ(code, XmlTextOk);
    ASSERT_GT(all.Calls, 4);
    for (int k = 1; k <= all.Calls; ++k) {
      SCOPED_TRACE(testing::Message() << "xmp " << xmp << ", stop at call " << k);
      auto [c, stopped] = run(k);
      EXPECT_EQ(stopped, XmlTextErrorStopped);
      EXPECT_EQ(c.Late, 0);
    }
  }
}

// The file changes while the module reads it: a shorter file is the input's error, named with
// both sizes; a longer one is read to the size it had, and the text is that size's.
TEST(TextLibraryHostile, AFileThatShrinksOrGrowsWhileRead) {
  std::string doc = LargeDocument(400 * 1024);
  const std::string want = FromMemory(doc).Text();
  for (bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrinks" : "grows");
    TempFile file(doc);
    struct Changer {
      std::string Path;
      bool Shrink;
      bool Done = false;
      std::string Text;
    } changer{file.Path.string(), shrink, false, {}};
    XmlTextSink sink{};
    sink.User = &changer;
    // The file is changed from inside the first Text callback, so the change falls in the middle
    // of the extraction on each run, with no second thread and no timing. Done limits it to one
    // change; without it, text would be appended at each call.
    sink.Text = [](void* u, const char* utf8, uint32_t size) {
      auto& c = *static_cast<Changer*>(u);
      c.Text.append(utf8, size);
      if (!c.Done) {
        c.Done = true;
        if (c.Shrink)
          fs::resize_file(c.Path, 100000);
        else
          std::ofstream(c.Path, std::ios::app) << "<b>more</b>";
      }
      return int32_t(0);
    };
    XmlTextResult r;
    XmlTextExtractPath(Module(), changer.Path.c_str(), nullptr, &sink, &r);
    if (shrink) {
      EXPECT_EQ(r.Code, XmlTextErrorInput);
      // Coming up short is found by comparing sizes, not by a failed system call, so there is no
      // errno to report.
      EXPECT_EQ(r.Errno, 0);
      EXPECT_EQ(std::string(r.Message), "the file shrank from " + std::to_string(doc.size()) +
                                             " to 100000 bytes while being read");
    } else {
      EXPECT_EQ(r.Code, XmlTextOk) << r.Message;
      EXPECT_TRUE(changer.Text == want);
    }
  }
}

// An input that never ends is copied no further than the limit and reported as too long; one
// that ends at the limit exactly is whole.
TEST(TextLibraryHostile, AnInputThatNeverEndsIsCutAtTheSpoolLimit) {
  const xmltext::Module module = xmltext::Module::Load(XMLFILTER_MODULE_PATH);
  constexpr uint64_t Limit = 100000;
  for (bool endless : {true, false}) {
    SCOPED_TRACE(endless ? "endless" : "exactly the limit");
    int fds[2];
    // A socket pair stands in for a pipe because send accepts MSG_NOSIGNAL: once the reading end
    // is closed the writer gets an error, where a write to a pipe would raise SIGPIPE.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer([&] {
      // "<a>" and 99997 letters make exactly 100000 bytes. The endless writer goes on after that,
      // and the other one closes, so the two inputs differ only in what follows the limit.
      std::string bytes = "<a>" + std::string(Limit - 3, 'x');
      send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      std::string more(4096, 'y');
      while (endless && send(fds[1], more.data(), more.size(), MSG_NOSIGNAL) > 0) {
      }
      close(fds[1]);
    });
    Got g;
    XmlTextSink sink = g.Sink();
    // OpenFd has copied the input up to the limit when it returns, which is why the descriptor can
    // be closed before RunDocument reads the text. The close must also come before the join, as
    // the endless writer only stops when its send fails.
    xmltext::Input input = xmltext::OpenFd(fds[0], g.Result, Limit);
    close(fds[0]);  // the writer's next send fails
    writer.join();
    ASSERT_TRUE(input.Io) << g.Result.Message;
    // Cut separates an input that merely fills the limit from one that goes on: both yield the
    // same 100000 bytes, and only this flag turns the second into an error.
    EXPECT_EQ(input.Cut, endless);
    xmltext::RunDocument(module, {}, input, sink, g.Result);
    EXPECT_EQ(g.Result.Size, Limit);
    EXPECT_TRUE(g.Text() == std::string(Limit - 3, 'x'));
    if (endless) {
      EXPECT_EQ(g.Result.Code, XmlTextErrorTooLong);
      EXPECT_STREQ(g.Result.Message,
                   "text after 100000 bytes not read: the input goes on, and the module reads no "
                   "further than offset 4294967295");
    } else {
      EXPECT_EQ(g.Result.Code, XmlTextOk) << g.Result.Message;
    }
  }
}

// Signals keep arriving at the extracting thread, whose handler does not restart calls: every
// read that they interrupt is made again, and the text is whole.
TEST(TextLibraryHostile, SignalsDuringAnExtractionLoseNothing) {
  struct sigaction action{}, before{};
  // An empty handler is needed, since the default action of SIGUSR1 ends the process. The flags
  // stay zero, so SA_RESTART is off and an interrupted blocking call fails with EINTR instead of
  // resuming by itself.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  std::string doc = DocumentWithPackets(2 * 1024 * 1024);
  TempFile file(doc);
  const std::string want = FromMemory(doc).Text();
  for (bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "pipe" : "path");
    std::atomic<bool> done{false};
    // Taken here and not inside the lambda, where pthread_self would name the signalling thread.
    // pthread_kill aims at this one thread, so the Feeder's writes are not interrupted.
    pthread_t self = pthread_self();
    std::thread signaller([&] {
      while (!done.load()) {
        pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    Got g;
    XmlTextOptions o{};
    o.Xmp = XmlTextXmpProps;
    if (fromPipe) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      {
        // The inner block ends the Feeder, and so joins its thread, before the read end is closed
        // below; the writer never meets a pipe without a reader.
        Feeder feed(fds[1], doc, false);
        XmlTextSink sink = g.Sink();
        XmlTextExtractFd(Module(), fds[0], &o, &sink, &g.Result);
      }
      close(fds[0]);
    } else {
      g = FromPath(file.Path.string(), &o);
    }
    done.store(true);
    signaller.join();
    EXPECT_EQ(g.Result.Code, XmlTextOk) << g.Result.Message;
    EXPECT_TRUE(g.Text() == want);
    EXPECT_EQ(g.Props.size(), 3u);
  }
  // Comes after the signalling thread was joined. With the earlier action back in place, a late
  // SIGUSR1 could end the process if that action is the default.
  sigaction(SIGUSR1, &before, nullptr);
}

// Other threads extract in every mode while the process forks; each child extracts too and
// must neither hang (its alarm ends it) nor get other text.
TEST(TextLibraryHostile, ForksWhileThreadsExtract) {
  // A child forked from threads hangs in the sanitizers' allocator, and under valgrind finds
  // the other threads' blocks lost.
  if (!harness::heap::CanFail())
    GTEST_SKIP() << "the allocator is a tool's, which a forked child cannot use";
  std::string doc = DocumentWithPackets(100 * 1024);
  TempFile file(doc);
  XmlTextOptions props{};
  props.Xmp = XmlTextXmpProps;
  const std::string want = FromMemory(doc).Text();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      XmlTextOptions o{};
      o.Xmp = uint32_t(t % 3);
      o.BufferKb = uint32_t(t + 1);
      // The results are thrown away; these threads only keep the library and the allocator busy,
      // so that a fork may catch them at different points of their work.
      while (!stop.load())
        t % 2 ? FromMemory(doc, &o) : FromPath(file.Path.string(), &o);
    });
  int hung = 0, wrong = 0;
  // Stops at the first hang, because each one costs the full five seconds of the alarm.
  for (int i = 0; i < 40 && !hung; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the forking thread exists in the child, so a lock that another thread held at the
      // fork is never released there. The alarm turns such a hang into a death by SIGALRM, which
      // the parent can recognise.
      alarm(5);
      Got g = FromMemory(doc, &props);
      bool ok = g.Result.Code == XmlTextOk && g.Text() == want && g.Props.size() == 3 &&
                FromPath(file.Path.string()).Text() == want;
      // The child reports through its exit status, since its copy of the test results is lost with
      // it. _exit skips the exit handlers and the flushing of buffers inherited from the parent,
      // which would otherwise run or print twice.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    // A child that hung did not exit normally, so it is counted here as well as in hung.
    wrong += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  stop.store(true);
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(wrong, 0);
}

// The stand-in host keeps nothing of this library's packets, so props mode holds one packet at
// a time however many the document has.
TEST(TextLibraryHostile, PropsModeLeavesNoPacketBehind) {
  // The result is dropped on purpose: this takes away what earlier tests may have left, so the
  // last check sees only the packets of this extraction.
  xmlhost::TakeImportedPackets();
  XmlTextOptions props{};
  props.Xmp = XmlTextXmpProps;
  Got g = FromMemory(DocumentWithPackets(30 * 1024), &props);
  EXPECT_EQ(g.Result.Packets, 3u);
  EXPECT_EQ(g.Props.size(), 3u);
  EXPECT_TRUE(xmlhost::TakeImportedPackets().empty());
}

// The collector's Text callback called by its caller with bytes that are no UTF-8: each byte
// that starts no well-formed character is one U+FFFD; a Width that its caller broke stops
// the extraction with nothing kept.
TEST(TextLibraryHostile, ACollectorOfCodePointsTakesAnyBytes) {
  // The replacement goes byte by byte, not by sequence: E2 82 cut short gives two U+FFFD, and E2
  // 28 A1 gives U+FFFD, then '(' because 28 is valid by itself, then U+FFFD. Bytes cut off at the
  // end are replaced at once and not held back for a following call.
  struct Case {
    std::string_view Bytes;
    std::string Want;
  } cases[] = {
      {"\x80", "\uFFFD"},                                // a continuation byte alone
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // an overlong '/'
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE2\x82", "a\uFFFD\uFFFD"},                    // cut short at the end
      {"\xC3\xA9\xFF\xC3", "\u00E9\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80\x80", "\U0001F600\uFFFD"},
      // The same after a character of three bytes, when the code points are two bytes wide.
      {"\xE2\x82\xAC\xED\xA0\x80", "\u20AC\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82\xAC\xE0\x80\xAF", "\u20AC\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82\xAC\xE2\x28\xA1", "\u20AC\uFFFD(\uFFFD"},
      {"\xE2\x82\xAC\xE2\x82", "\u20AC\uFFFD\uFFFD"},
      {"\xE2\x82\xAC\xEF\xBF\xBF\xE0\xA0\x80", "\u20AC\uFFFF\u0800"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(k.Bytes)));
    XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
    c.Form = XmlTextCollectCodePoints;
    XmlTextSink sink{};
    ASSERT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
    EXPECT_EQ(sink.Text(sink.User, k.Bytes.data(), uint32_t(k.Bytes.size())), 0);
    EXPECT_EQ(ReadCodePoints(c).Utf8, k.Want);
    XmlTextFreeCollected(&c);
  }
  XmlTextCollector c = XMLTEXT_COLLECTOR_INIT;
  c.Form = XmlTextCollectCodePoints;
  XmlTextSink sink{};
  ASSERT_EQ(XmlTextCollect(&sink, &c), XmlTextOk);
  EXPECT_EQ(sink.Text(sink.User, "ab", 2), 0);
  // 3 is not one of the widths 1, 2 and 4, so the next call has to refuse instead of computing
  // with it. Length stays at the 2 bytes of "ab", and OutOfMemory stays 0, which tells this
  // refusal from a failed allocation.
  c.Width = 3;
  EXPECT_NE(sink.Text(sink.User, "cd", 2), 0);
  EXPECT_EQ(c.Text.Length, 2u);
  EXPECT_EQ(c.OutOfMemory, 0u);
  XmlTextFreeCollected(&c);
}

}  // namespace
#endif
