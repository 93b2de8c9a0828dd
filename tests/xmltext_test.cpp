// SPDX-License-Identifier: MIT
// The reference host end to end: the built xmltext is run as a user runs it, over the real
// documents of the corpus, and its converter is checked on the codes each set can bring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libxmltext/convert.h"
#include "xmltext_run.h"

namespace {

using harness::ReadFile;

using namespace std::string_literals;

// ---- The converter. -----------------------------------------------------------------------

struct ConvertCase {
  // Shown with a failure, since all rows run in one test.
  const char* Name;
  uint32_t CharSet;
  // Given to Put one at a time. A double-byte code carries its lead byte in the high half: 0x82A0
  // is lead 0x82, trail 0xA0.
  std::vector<uint16_t> Codes;
  // The whole text expected, including what Finish adds.
  std::string Utf8;
};

// The bytes EF BF BD are U+FFFD, expected wherever a code gives no character. The pair D83D DE00
// is U+1F600: 0x3D shifted left by 10 is 0xF400, plus 0x200 and 0x10000. Some literals are split
// before an a or A because a hex escape would otherwise take that letter in as another digit.
const ConvertCase ConvertCases[] = {
    {"ascii passes everywhere", 0x13A40000u, {'a', '<', 0x5C, 0x7E}, "a<\\~"},
    {"surrogate pair joined", 0x14B00000u, {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"lone high surrogate",
     0x14B00000u,
     {0xD83D, 'a'},
     "\xEF\xBF\xBD"
     "a"},
    {"lone low surrogate", 0x14B00000u, {0xDE00}, "\xEF\xBF\xBD"},
    {"high surrogate at the end", 0x14B00000u, {'a', 0xD83D}, "a\xEF\xBF\xBD"},
    {"latin-1", 0x00080101u, {0xE9, 0xFF}, "\xC3\xA9\xC3\xBF"},
    {"iso-8859-5 cyrillic", 0x00080105u, {0xB0}, "\xD0\x90"},
    {"iso-8859-11 thai", 0x136A0100u, {0xA1}, "\xE0\xB8\x81"},
    {"windows-1256 alef", 0x14E80100u, {0xC7}, "\xD8\xA7"},
    {"iso-8859-6 undefined byte", 0x00080106u, {0xA1}, "\xEF\xBF\xBD"},
    {"single-byte set, code above a byte", 0x00080101u, {0x1E9}, "\xEF\xBF\xBD"},
    {"us-ascii refuses high bytes",
     0x000A0103u,
     {0xE9, 'a'},
     "\xEF\xBF\xBD"
     "a"},
    {"unknown set keeps only ascii", 0x12345678u, {'a', 0xE9, 0x3042}, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"shift_jis pair", 0x13A40000u, {0x82A0}, "\xE3\x81\x82"},
    {"euc-jp pair", 0x0F0D0000u, {0xA4A2}, "\xE3\x81\x82"},
    {"gb2312 pair", 0x13A80000u, {0xC4E3}, "\xE4\xBD\xA0"},
    {"big5 pair", 0x13B60000u, {0xA440}, "\xE4\xB8\x80"},
    {"euc-kr pair", 0x13B50000u, {0xB0A1}, "\xEA\xB0\x80"},
    // The double-byte rows read as the supersets their documents use.
    {"euc-kr as cp949: a pair with an ascii trail", 0x13B50000u, {0xB041}, "\xEC\xBA\x9A"},
    {"shift_jis as windows-31j", 0x13A40000u, {0x8740, 0xB1}, "\xE2\x91\xA0\xEF\xBD\xB1"},
    {"gb2312 as gbk", 0x13A80000u, {0x8140}, "\xE4\xB8\x82"},
    {"big5 as cp950", 0x13B60000u, {0xA3E1}, "\xE2\x82\xAC"},
    {"euc-kr undefined pair", 0x13B50000u, {0xC9A1}, "\xEF\xBF\xBD"},
    // A lead that is a character of its own, and a trail that is one too: both, as iconv
    // reads the two bytes; a trail that is not gives nothing of the pair.
    {"gbk euro sign before an ascii trail", 0x13A80000u, {0x8041}, "\xE2\x82\xAC" "A"},
    {"shift_jis katakana before a lead byte", 0x13A40000u, {0xB181}, "\xEF\xBF\xBD"},
    {"iso-2022-jp jis x 0208",
     0x0F0C0000u,
     {0x2422, 'a'},
     "\xE3\x81\x82"
     "a"},
    {"iso-2022-jp row or cell out of range",
     0x0F0C0000u,
     {0x7F21, 0x21A0},
     "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"iso-2022-jp high byte", 0x0F0C0000u, {0xE9}, "\xEF\xBF\xBD"},
};

TEST(XmlTextConverter, TurnsEachSetsCodesIntoUtf8) {
  for (const ConvertCase& c : ConvertCases) {
    SCOPED_TRACE(c.Name);
    // A fresh converter for each row, so a half pair left by one row cannot reach the next.
    xmlconvert::Converter conv;
    conv.SetCharSet(c.CharSet);
    for (uint16_t code : c.Codes)
      conv.Put(code);
    // A high surrogate at the end is held back until it is known that nothing follows; without
    // Finish the row that ends in 0xD83D would lack its replacement character.
    conv.Finish();
    EXPECT_EQ(conv.Text(), c.Utf8);
  }
}

// Finish is not called here: the last code in both sequences is a low surrogate, which is settled
// as soon as it is put.
TEST(XmlTextConverter, AnnouncementsBetweenCodeUnits) {
  // Entity output re-announces the document's set: under Unicode that keeps a pair whole...
  xmlconvert::Converter same;
  // No set has been announced yet, so this also pins that a new converter reads its codes as
  // Unicode.
  same.Put(0xD83D);
  same.SetCharSet(0x14B00000u);
  same.Put(0xDE00);
  EXPECT_EQ(same.Text(), "\xF0\x9F\x98\x80");
  // ...while another set, or a line end the host adds, ends the pending half.
  xmlconvert::Converter other;
  // Traced: the half pair waits, the new set turns it into EF BF BD, 0xE9 gives C3 A9, the second
  // half pair is ended by the line feed as EF BF BD, and the low surrogate after that has no
  // partner and gives a third EF BF BD.
  other.Put(0xD83D);
  other.SetCharSet(0x00080101u);
  other.Put(0xE9);
  other.SetCharSet(0x14B00000u);
  other.Put(0xD83D);
  other.PutAscii('\n');
  other.Put(0xDE00);
  EXPECT_EQ(other.Text(), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\n\xEF\xBF\xBD");
}

// ---- Running the program. -----------------------------------------------------------------

using namespace xmltexttest;

const fs::path Golden = SourceDir / "tests" / "golden";

// Drops the six ASCII white-space characters so that texts can be compared without regard to
// layout. Other spaces, such as U+00A0, are bytes above 0x7F in UTF-8 and stay.
std::string NoSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'))
      out += c;
  return out;
}

// Lists the files directly in the corpus directory. Subdirectories such as the one with the
// expected texts are passed over because they are not regular files.
std::vector<std::string> CorpusDocuments() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Corpus)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "MANIFEST.tsv" || name == "README.md")
      continue;
    std::string ext = e.path().extension().string();
    if (ext == ".py" || ext == ".sh")
      continue;
    names.push_back(name);
  }
  // The directory iterator gives no fixed order; sorting makes the argument order, and so the
  // joined output, the same for each run that is compared.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> InCorpus(const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& n : names)
    paths.push_back((Corpus / n).string());
  return paths;
}

// One plain run over the whole corpus, kept for the tests that compare with it.
const Ran& PlainCorpusRun() {
  // Run once, at the first call, and kept for the process. The directory iterator throws when the
  // corpus is absent, so a caller has to go through REQUIRE_CORPUS first.
  static const Ran ran = RunXmlText(InCorpus(CorpusDocuments()));
  return ran;
}

// ---- The corpus. ---------------------------------------------------------------------------

// Documents whose text legitimately differs from the reference extraction; the corpus test
// of the markup scanner pins what the module gives for them.
struct KnownDifference {
  // The document's name; its expected text has the same name with .txt added.
  const char* File;
  // Printed when the document unexpectedly matches.
  const char* Why;
};
const KnownDifference KnownDifferences[] = {
    {"libxml2-REC-xml-19980210.xml", "entities declared in the DTD"},
    {"libxml2-ent9.xml", "entities declared in the DTD, some holding markup"},
    {"xmlconf-pr-xml-shift_jis.xml", "entities declared in the DTD"},
    {"xmlconf-pr-xml-iso-2022-jp.xml", "entities declared in the DTD"},
};

// Runs the documents that have an expected text in one go with an output directory, then compares
// file by file without white space. Listed documents are required to differ, so the list cannot
// outlive its reasons.
TEST(XmlText, CorpusTextsMatchTheExpectedTexts) {
  REQUIRE_CORPUS();
  std::map<std::string, std::string> known;
  for (const KnownDifference& k : KnownDifferences) {
    // A row whose expected text was removed or renamed would otherwise never be looked at, since
    // the documents are taken from that directory.
    EXPECT_TRUE(fs::exists(Corpus / "expected" / (k.File + ".txt"s))) << k.File;
    known[k.File] = k.Why;
  }
  TempDir dir;
  std::vector<std::string> docs;
  // The stem takes off just the last extension: a.xml.txt becomes a.xml, the document's own name.
  for (const auto& e : fs::directory_iterator(Corpus / "expected"))
    docs.push_back(e.path().stem().string());
  std::sort(docs.begin(), docs.end());
  Start s;
  // Running inside the corpus lets the documents be given by bare name, and the output files are
  // looked up under those names.
  s.Cwd = Corpus.string();
  s.Args = {"-o", dir.Path.string()};
  s.Args.insert(s.Args.end(), docs.begin(), docs.end());
  Ran ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 0);
  EXPECT_EQ(ran.Err, "");
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    std::string got = NoSpace(ReadFile(dir.Path / (doc + ".txt")));
    std::string want = NoSpace(ReadFile(Corpus / "expected" / (doc + ".txt")));
    auto k = known.find(doc);
    // The texts are compared inside EXPECT_TRUE so that a failure prints a short excerpt instead
    // of two whole documents.
    if (k == known.end())
      EXPECT_TRUE(got == want) << FirstDifference(got, want);
    else
      EXPECT_NE(got, want) << "matches now, although listed as differing because " << k->second;
  }
}

// Each variant changes how the work is cut up, by stopping and resuming, by small buffers or by
// parallel jobs, and must give the same bytes as the plain run. The last variant combines all
// three.
TEST(XmlText, ResumingBufferSizesAndParallelRunsDoNotChangeTheOutput) {
  REQUIRE_CORPUS();
  const Ran& plain = PlainCorpusRun();
  // With a failed plain run there is nothing to compare against, so the test ends here.
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  const std::vector<std::vector<std::string>> variants = {
      {"--resume", "1"},
      {"--resume", "3"},
      {"--buffer-kb", "1"},
      {"-j", "4"},
      {"-j", "4", "--resume", "2", "--buffer-kb", "1"},
  };
  for (const auto& variant : variants) {
    std::string shown;
    for (const std::string& a : variant)
      shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = variant;
    for (const std::string& p : InCorpus(CorpusDocuments()))
      args.push_back(p);
    Ran ran = RunXmlText(args);
    EXPECT_EQ(ran.Status, 0) << ran.Err;
    EXPECT_TRUE(ran.Out == plain.Out) << FirstDifference(ran.Out, plain.Out);
  }
}

// Standard input is the opened document itself here, so it can seek; pipes are covered by the next
// test.
TEST(XmlText, StandardInputReadsLikeTheFile) {
  REQUIRE_CORPUS();
  for (const char* doc : {"libxml2-utf16bom.xml", "xmlconf-weekly-euc-jp.xml"}) {
    SCOPED_TRACE(doc);
    std::string path = (Corpus / doc).string();
    Ran fromFile = RunXmlText({path});
    Ran fromStdin = RunXmlText({"-"}, path);
    EXPECT_EQ(fromStdin.Status, 0) << fromStdin.Err;
    EXPECT_EQ(fromStdin.Out, fromFile.Out);
  }
}

// Inputs that cannot seek are copied to a temporary file first: a FIFO given by name, standard
// input from a pipe as "-" and as /dev/stdin.
TEST(XmlText, InputsThatCannotSeekReadLikeTheFile) {
  // The document comes from the source tree's examples, so this test runs without the corpus.
  REQUIRE_XMLTEXT();
  fs::path doc = fs::path(XMLFILTER_SOURCE_DIR) / "examples" / "libxml2-isolat3.xml";
  std::string bytes = ReadFile(doc);
  Ran fromFile = RunXmlText({doc.string()});
  ASSERT_EQ(fromFile.Status, 0);
  TempDir dir;
  fs::path fifo = dir.Path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own while the program runs. It uses locals by reference and is joined before they go away.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  });
  Ran fromFifo = RunXmlText({fifo.string()});
  // Joined before any check, and nothing in between returns early: destroying a thread that is
  // still joinable ends the whole process.
  writer.join();
  EXPECT_EQ(fromFifo.Status, 0) << fromFifo.Err;
  EXPECT_EQ(fromFifo.Out, fromFile.Out);
  for (const char* name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    // The empty path is not used, because the bytes given as the third argument make standard
    // input a pipe.
    Ran ran = RunXmlText({name}, "", &bytes);
    EXPECT_EQ(ran.Status, 0) << ran.Err;
    EXPECT_EQ(ran.Out, fromFile.Out);
  }
}

// With -j the documents after a slow one wait their turn, past a bound in a temporary file;
// a failed document under -o leaves no file.
TEST(XmlText, ParallelOutputKeepsItsOrderPastTheSpillBound) {
  REQUIRE_XMLTEXT();
  TempDir dir;
  std::vector<std::string> args = {"-j", "3"};
  std::string want;
  for (int i = 0; i < 4; ++i) {
    std::string text;
    // The documents grow with i: at least 786432, 1572864, 2359296 and 3145728 bytes. Each line
    // starts with the document's number and counts up, so a lost, repeated or swapped piece shows
    // at the first differing byte.
    for (int line = 0; text.size() < size_t(1.5 * (1 << 20)) * (i + 1) / 2; ++line)
      text += std::to_string(i) + ":" + std::to_string(line) + "\n";
    fs::path doc = dir.Path / ("doc" + std::to_string(i) + ".xml");
    WriteFile(doc, "<a>" + text + "</a>");
    args.push_back(doc.string());
    // The program is expected to end each document's text with a line feed of its own.
    want += text + "\n";
  }
  Ran ran = RunXmlText(args);
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  EXPECT_TRUE(ran.Out == want) << FirstDifference(ran.Out, want);

  // The test does not make the directory out. is_empty throws for a path that is not there, so the
  // check below also needs the program to have created it.
  Ran missing = RunXmlText({"-o", (dir.Path / "out").string(), (dir.Path / "none.xml").string()});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_TRUE(fs::is_empty(dir.Path / "out"));
}

// The module's positions are 32-bit. A sparse file whose NULs sit in a comment reads past
// 4 GiB without a host call per byte; still a minute under the sanitizers, so not there.
TEST(XmlText, ADocumentPastFourGiBReportsItsLimit) {
  REQUIRE_XMLTEXT();
#ifdef XMLFILTER_SANITIZED
  GTEST_SKIP() << "reading 4 GiB takes a minute under the sanitizers";
#endif
  TempDir dir;
  fs::path big = dir.Path / "big.xml";
  // The comment is never closed, so the x is the only text however long the file grows.
  WriteFile(big, "<a>x<!--");
  const uint64_t size = 4831838208;  // 4.5 GiB
  std::error_code err;
  // Growing a file fills it with zero bytes, which many file systems keep without storage. Where
  // that fails the test is skipped, as the limit cannot be reached.
  fs::resize_file(big, size, err);
  if (err)
    GTEST_SKIP() << "no sparse file of 4.5 GiB here: " << err.message();
  // With buffers of 16384 KiB, 4 GiB takes 256 fills.
  Ran ran = RunXmlText({"--buffer-kb", "16384", big.string()});
  // A document read only in part counts as failed, although its text up to the limit is written.
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Out, "x") << "the text before the limit is written";
  EXPECT_EQ(ran.Err, "xmltext: " + big.string() +
                         ": text after 4 GiB not read: the module reads no further than offset "
                         "4294967295 of the 4831838208 bytes\n");
}

// ---- XMP. -----------------------------------------------------------------------------------

// The packet's bytes, from the "<" of its header to the ">" of its trailer; empty for none.
std::string PacketOf(const std::string& doc) {
  size_t start = doc.find("<?xpacket begin=");
  // The trailer is searched from the header on, so one that stands before the header is not paired
  // with it.
  size_t trailer = doc.find("<?xpacket end", start == std::string::npos ? 0 : start);
  if (start == std::string::npos || trailer == std::string::npos)
    return {};
  size_t end = doc.find("?>", trailer);
  // The 2 takes in the closing question mark and greater-than sign: a header at 10 and a close at
  // 50 give 42 bytes.
  return doc.substr(start, end + 2 - start);
}

// Compares the reported offset and length, and the file written, with the packet found by a plain
// byte search. The object file is named after the document with the object's number added.
TEST(XmlText, XmpObjectsAreReportedAndWritten) {
  REQUIRE_CORPUS();
  for (const char* doc : {"simpleidml-metadata.xml", "xmptk-BlueSquare.xmp", "xmptk-test1.xmp"}) {
    SCOPED_TRACE(doc);
    std::string bytes = ReadFile(Corpus / doc);
    std::string packet = PacketOf(bytes);
    TempDir dir;
    Start s;
    // The report and the written file both carry the document's name as it was given, so a bare
    // name keeps the expectations free of paths.
    s.Cwd = Corpus.string();
    s.Args = {"--xmp=object", "--xmp-dir", dir.Path.string(), doc};
    Ran ran = RunXmlText(s);
    EXPECT_EQ(ran.Status, 0);
    // The second run is without XMP options; equal output shows that the packet's own text is
    // still written to standard output.
    EXPECT_EQ(ran.Out, RunXmlText({(Corpus / doc).string()}).Out) << "the hand-off changes no text";
    fs::path written = dir.Path / (doc + ".1.xmp"s);
    if (packet.empty()) {  // xmptk-test1.xmp has x:xmpmeta without the packet wrapper
      EXPECT_EQ(ran.Err, "");
      EXPECT_FALSE(fs::exists(written));
      continue;
    }
    EXPECT_EQ(ran.Err, "xmp: "s + doc + ": object 1 at " + std::to_string(bytes.find(packet)) +
                           " length " + std::to_string(packet.size()) + "\n");
    EXPECT_TRUE(ReadFile(written) == packet);
  }
}

TEST(XmlText, XmpPropertiesArePrinted) {
  REQUIRE_CORPUS();
  struct PropsCase {
    const char* Doc;
    std::string Lines;
  };
  // The lines are compared as one string, so their order counts, and it differs between the two
  // documents. The items of a list stand on one line, joined by a semicolon and a space.
  const PropsCase cases[] = {
      {"xmptk-BlueSquare.xmp",
       "dc:format: application/vnd.adobe.photoshop\n"
       "dc:title: Blue Square Test File - .psd\n"
       "dc:description: XMPFiles BlueSquare test file, created in Photoshop CS2, saved as "
       ".psd, .jpg, and .tif.\n"
       "dc:subject: XMP; Blue Square; test file; Photoshop; .psd\n"
       "xmp:CreatorTool: Adobe Photoshop CS2 Macintosh\n"
       "xmp:CreateDate: 2005-09-07T15:01:43-07:00\n"
       "xmp:ModifyDate: 2005-09-07T15:10:03-07:00\n"
       "xmp:MetadataDate: 2006-04-10T13:37:30-07:00\n"
       "xmpMM:DocumentID: uuid:9A3B7F4E214211DAB6308A7391270C13\n"
       "xmpMM:InstanceID: uuid:B59AC1B6214311DAB6308A7391270C13\n"},
      {"simpleidml-metadata.xml",
       "dc:format: application/x-indesign\n"
       "xmp:CreateDate: 2012-03-27T14:45:15+02:00\n"
       "xmp:MetadataDate: 2014-09-24T16:28:51+02:00\n"
       "xmp:ModifyDate: 2014-09-24T16:28:51+02:00\n"
       "xmp:CreatorTool: Adobe InDesign CC 2014 (Macintosh)\n"
       "xmpMM:InstanceID: xmp.iid:f4b9168f-c8a7-4414-8058-c3d7cbd23908\n"
       "xmpMM:OriginalDocumentID: xmp.did:F77F1174072068118A6DECA23F113A38\n"
       "xmpMM:DocumentID: xmp.did:2b130c9e-ecb9-44a1-af4b-70490c0c39b3\n"},
      {"xmptk-test1.xmp", ""},
  };
  for (const PropsCase& c : cases) {
    SCOPED_TRACE(c.Doc);
    std::string path = (Corpus / c.Doc).string();
    Ran toStderr = RunXmlText({"--xmp=props", path});
    EXPECT_EQ(toStderr.Status, 0);
    // Without an output file the properties go to standard error, which keeps them apart from the
    // text.
    EXPECT_EQ(toStderr.Err, c.Lines);
    EXPECT_EQ(toStderr.Out, RunXmlText({path}).Out) << "the hand-off changes no text";
    TempDir dir;
    fs::path props = dir.Path / "props.txt";
    // This run also covers the option spelled as two arguments, where the run above uses the form
    // with an equals sign. Standard error must then stay empty.
    Ran toFile = RunXmlText({"--xmp", "props", "--xmp-out", props.string(), path});
    EXPECT_EQ(toFile.Err, "");
    EXPECT_EQ(ReadFile(props), c.Lines);
  }
}

// ---- Trace and info. ------------------------------------------------------------------------

TEST(XmlText, TraceOfATinyDocumentMatchesItsGolden) {
  REQUIRE_XMLTEXT();
  Ran ran = RunXmlText({"--trace", (Golden / "xmltext-tiny.xml").string()});
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  // The trace goes to standard output and is compared byte for byte, so any change in the calls or
  // their wording needs a new golden file.
  EXPECT_EQ(ran.Out, ReadFile(Golden / "xmltext-tiny.trace"));
}

TEST(XmlText, InfoNamesTheModuleAndEachCharacterSet) {
  REQUIRE_CORPUS();
  // The character set announced, then the label found and how the document is read.
  const std::array<const char*, 3> cases[] = {
      {"libxml2-isolat3.xml", "character set iso-8859-1 (0x00080101)",
       "label \"ISO-8859-1\": row iso-8859-1 of XmlInit"},
      {"libxml2-utf16bom.xml", "character set unicode (0x14B00000), read as UTF-16LE",
       "byte-order mark: UTF-16LE"},
      {"libxml2-utf16lebom.xml", "character set unicode (0x14B00000), read as UTF-16LE",
       "UTF-16LE declaration without a byte-order mark"},
      {"libxml2-cdata2.xml", "character set unicode (0x14B00000), read as UTF-8",
       "label \"UTF-8\": UTF-8"},
      {"xmlconf-weekly-shift_jis.xml", "character set shift_jis (0x13A40000)",
       "label \"Shift_JIS\": row shift_jis of XmlInit"},
      {"quick-xml-opennews_all.rss",
       "character set unicode (0x14B00000), read as a table into "
       "Unicode",
       "label \"koi8-r\": koi8-r, read through its table into Unicode"},
  };
  // All documents go into one run; the wanted text holds two lines for each, in argument order.
  std::vector<std::string> args = {"--info"};
  std::string want;
  for (const auto& [doc, set, label] : cases) {
    args.push_back((Corpus / doc).string());
    want += "info: " + args.back() + ": " + set + "\n";
    want += "info: " + args.back() + ": " + label + "\n";
  }
  Ran ran = RunXmlText(args);
  EXPECT_EQ(ran.Status, 0);
  for (const char* line : {"save block: 8 bytes\n", "filter state: 56 bytes\n",
                           "file types (10): 1150 2001 2002 2003 2004 2005 2006 2008 2030 2010\n"})
    EXPECT_NE(ran.Err.find(line), std::string::npos) << line;
  // The document lines must appear as one unbroken block, while the module lines above may stand
  // anywhere.
  EXPECT_NE(ran.Err.find(want), std::string::npos) << ran.Err;
}

// ---- Errors. ---------------------------------------------------------------------------------

TEST(XmlText, EachFailedDocumentIsNamedAndTheOthersAreStillRead) {
  // Failing documents alternate with a good one, so each failure is followed by a document that
  // must still be read.
  REQUIRE_XMLTEXT();
  TempDir dir;
  fs::path ok = dir.Path / "ok.xml", unclosed = dir.Path / "unclosed.xml";
  WriteFile(ok, "<a>text</a>");
  // After the five characters that open the declaration come 14 of version text, 1100 spaces and
  // the question mark, so the closing sign is the 1116th, beyond the 1021 the message names.
  WriteFile(unclosed, "<?xml version='1.0'" + std::string(1100, ' ') + "?>");
  struct ErrorCase {
    std::string Path;
    std::string Cause;
  };
  std::vector<ErrorCase> cases = {
      {(dir.Path / "missing.xml").string(), "No such file or directory"},
      {dir.Path.string(), "is a directory"},
      {(ok / "below-a-file").string(), "Not a directory"},
      {unclosed.string(),
       "the XML declaration has no closing '>' within the 1021 characters after <?xml"},
  };
  if (geteuid() != 0) {  // root reads whatever the mode says
    fs::path locked = dir.Path / "locked.xml";
    WriteFile(locked, "<a/>");
    // With no permission bits the open fails for an ordinary user.
    chmod(locked.c_str(), 0);
    cases.push_back({locked.string(), "Permission denied"});
  }
  std::vector<std::string> args;
  std::string want;
  for (const ErrorCase& c : cases) {
    args.push_back(c.Path);
    args.push_back(ok.string());
    want += "xmltext: " + c.Path + ": " + c.Cause + "\n";
  }
  Ran ran = RunXmlText(args);
  // One failure is enough for status 1, even though the other documents were read.
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Err, want);
  std::string text;
  // The good document was given once per case, so its text is expected that many times.
  for (size_t i = 0; i < cases.size(); ++i)
    text += "text\n";
  EXPECT_EQ(ran.Out, text);
}

TEST(XmlText, AnUnusableModuleIsNamedWithItsCause) {
  REQUIRE_XMLTEXT();
  TempDir dir;
  // An empty file exists but is no shared object, so loading fails for another reason than a
  // missing file; only the fixed start of that message is checked.
  fs::path notElf = dir.Path / "empty.so";
  WriteFile(notElf, "");
  // Looked up two levels above the program. It is a real library, so it loads, and the failure
  // must come from the missing exports.
  fs::path host = fs::path(XmlText).parent_path().parent_path() / "libxmlhost.so";
  fs::path ok = dir.Path / "ok.xml";
  WriteFile(ok, "<a/>");
  const std::pair<fs::path, std::string> cases[] = {
      {dir.Path / "none.so", "cannot be loaded: cannot open shared object file"},
      {notElf, "cannot be loaded:"},
      {host, "is not a filter module: it does not export VwGetRtns and VwGetInfo"},
  };
  for (const auto& [module, cause] : cases) {
    SCOPED_TRACE(module.string());
    Ran ran = RunXmlText({"--module", module.string(), ok.string()});
    EXPECT_EQ(ran.Status, 1);
    // A reverse search from position 0 can match only at 0, so this tests how the message begins;
    // the loader's own words after it may vary.
    EXPECT_EQ(ran.Err.rfind("xmltext: " + module.string() + ": " + cause, 0), 0u) << ran.Err;
    // Exactly one line: the cause is not repeated for the document.
    EXPECT_EQ(std::count(ran.Err.begin(), ran.Err.end(), '\n'), 1) << ran.Err;
    EXPECT_EQ(ran.Out, "");
  }
}

TEST(XmlText, UsageErrorsExitWithTwo) {
  REQUIRE_XMLTEXT();
  // In order: no arguments, an unknown option, an unknown value, a count of zero, a directory
  // option without the choice it belongs to, and an option lacking its value.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--bogus", "x.xml"},
                                             {"--xmp=all", "x.xml"},
                                             {"--resume", "0", "x.xml"},
                                             {"--xmp-dir", "/tmp", "x.xml"},
                                             {"-j"}}) {
    Ran ran = RunXmlText(args);
    // The first argument names the failing row, except for the row that has none.
    EXPECT_EQ(ran.Status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(ran.Err.find("try --help"), std::string::npos);
  }
  // Help that was asked for is a success and goes to standard output, unlike the hint on standard
  // error above.
  Ran help = RunXmlText({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out.rfind("usage: xmltext", 0), 0u);
}

}  // namespace
