// SPDX-License-Identifier: MIT
// xmltext --jsonl, one JSON object per document, read back by a strict parser: valid JSON for
// any text and any file name, and the same text as the plain output. Also --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "xmlfilter/xmltext.h"
#include "xmltext_run.h"

namespace {

using namespace xmltexttest;
using harness::ReadFile;
using namespace std::string_literals;

// ---- A strict reader of one JSON object of strings and integers. -----------------------------

class JsonObject {
 public:
  // Null unless line is exactly one such object: strings of valid UTF-8 without raw control
  // characters, the escapes of the grammar only, surrogates only in pairs.
  static std::optional<std::map<std::string, std::string>> Parse(const std::string& line) {
    JsonObject p(line);
    std::map<std::string, std::string> fields;
    // No step skips white space, so a blank between tokens or after the closing brace makes the
    // line invalid.
    if (!p.Take('{'))
      return std::nullopt;
    // "{}" ends here at once. A trailing comma as in {"a":1,} is refused because Take(',') commits
    // the loop to another key, and String then finds '}' instead of a quote.
    for (bool first = true; !p.Take('}'); first = false) {
      if (!first && !p.Take(','))
        return std::nullopt;
      std::string key, value;
      if (!p.String(key) || !p.Take(':'))
        return std::nullopt;
      // Integers are kept as their digits, so callers compare them as text, "73" and not 73.
      // Nested objects, true, null and negative numbers all end up in Integer and fail there for
      // want of a leading digit.
      if (p.Peek() == '"' ? !p.String(value) : !p.Integer(value))
        return std::nullopt;
      // emplace leaves an existing key alone and reports false, which turns a repeated field into
      // a refusal instead of a silent overwrite.
      if (!fields.emplace(key, value).second)
        return std::nullopt;
    }
    if (p.At != line.size())
      return std::nullopt;
    return fields;
  }

 private:
  explicit JsonObject(const std::string& s) : S(s) {}
  // A reference, not a copy: the line must outlive the reader, which holds because Parse keeps the
  // reader as a local.
  const std::string& S;
  size_t At = 0;

  // The '\0' at the end of input matches none of the characters passed to Take, so running out of
  // text needs no check of its own there.
  char Peek() const { return At < S.size() ? S[At] : '\0'; }
  bool Take(char c) {
    if (Peek() != c)
      return false;
    ++At;
    return true;
  }
  bool Integer(std::string& out) {
    size_t start = At;
    while (At < S.size() && S[At] >= '0' && S[At] <= '9')
      ++At;
    out = S.substr(start, At - start);
    // A leading zero is judged after all digits are taken: "01" is read whole and refused, "0"
    // passes. A fraction such as 1.5 stops at the dot, and Parse then finds neither '}' nor ','.
    return !out.empty() && (out == "0" || out[0] != '0');
  }
  bool Hex4(uint32_t& v) {
    // Checked once for all four digits, since the loop reads S[At++] without looking at the end. A
    // bad digit leaves At moved, which does no harm because every failure ends the parse.
    if (At + 4 > S.size())
      return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = S[At++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0)
        return false;
      v = v << 4 | uint32_t(d);
    }
    return true;
  }
  // One UTF-8 sequence, shortest form, no surrogates.
  bool Utf8(std::string& out) {
    auto b = [&](size_t i) { return uint8_t(S[i]); };
    uint8_t lead = b(At);
    // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // leads above 0xF4 would pass U+10FFFF.
    int more = lead < 0x80                    ? 0
               : lead >= 0xC2 && lead <= 0xDF ? 1
               : (lead & 0xF0) == 0xE0        ? 2
               : lead >= 0xF0 && lead <= 0xF4 ? 3
                                              : -1;
    // The last continuation byte, at At + more, must lie inside S. A single-byte character always
    // passes, as String has already checked At.
    if (more < 0 || At + size_t(more) >= S.size() + (more == 0))
      return false;
    // The shifted mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // more bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int i = 1; i <= more; ++i) {
      if ((b(At + size_t(i)) & 0xC0) != 0x80)
        return false;
      c = c << 6 | (b(At + size_t(i)) & 0x3F);
    }
    // Two-byte forms need no range check, since a lead of 0xC2 already gives at least 0x80. ED A0
    // 80 comes to 0xD800 and is refused here.
    if ((more == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (more == 3 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    out.append(S, At, size_t(more) + 1);
    At += size_t(more) + 1;
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"'))
      return false;
    for (;;) {
      // Covers both a string with no closing quote and a raw control character; 0x7F is allowed
      // raw, as JSON permits.
      if (At >= S.size() || uint8_t(S[At]) < 0x20)
        return false;
      char c = S[At];
      if (c == '"') {
        ++At;
        return true;
      }
      if (c != '\\') {
        if (!Utf8(out))
          return false;
        continue;
      }
      ++At;
      // A backslash at the very end gives '\0' here and falls to the default case, so At standing
      // one past the end is never used.
      char e = Peek();
      ++At;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t v = 0, low = 0;
          if (!Hex4(v) || (v >= 0xDC00 && v <= 0xDFFF))
            return false;
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          }
          out += harness::Utf8Of(v);
          break;
        }
        default: return false;
      }
    }
  }
};

TEST(XmlTextJsonl, TheStrictReaderRefusesWhatIsNotJson) {
  // Raw literals hand the backslash escapes to the reader unchanged; the ordinary literals are
  // there to put actual bytes such as 0x01 and 0xFF into the line.
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":"x","n":12})", true},
      {R"({"a":"\u00e9\ud83d\ude00\n"})", true},
      {R"({})", true},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // a surrogate written as UTF-8
      {R"({"a":"\ud83d"})", false},
      {R"({"a":"\x41"})", false},
      {R"({"a":"x"} )", false},
      {R"({"a":01})", false},
      {R"({"a":"x","a":"y"})", false},
  };
  for (const auto& [line, valid] : cases)
    EXPECT_EQ(JsonObject::Parse(line).has_value(), valid) << line;
}

// ---- --jsonl. ----------------------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  // A final new line adds no empty entry, and a last line without one is still kept: "a\nb\n" and
  // "a\nb" both give two lines. Empty lines in between count, so a stray one upsets the record
  // count.
  for (size_t at = 0; at < s.size();) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos)
      nl = s.size();
    lines.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Each document's record against the text of a plain run, in the order given, with -j too.
TEST(XmlTextJsonl, CorpusRecordsCarryTheTextOfEachDocument) {
  REQUIRE_CORPUS();
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(Corpus)) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && ext != ".py" && ext != ".sh" && ext != ".tsv" && ext != ".md")
      docs.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting makes the runs repeatable.
  std::sort(docs.begin(), docs.end());
  TempDir out;
  // The plain run writes one file per document, which gives each record its own text to compare
  // with; on standard output the texts would run together.
  Start plain;
  plain.Cwd = Corpus.string();
  plain.Args = {"-o", out.Path.string()};
  plain.Args.insert(plain.Args.end(), docs.begin(), docs.end());
  ASSERT_EQ(RunXmlText(plain).Status, 0);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    Start s;
    s.Cwd = Corpus.string();
    s.Args = {"--jsonl", "-j", jobs};
    s.Args.insert(s.Args.end(), docs.begin(), docs.end());
    Ran ran = RunXmlText(s);
    EXPECT_EQ(ran.Status, 0) << ran.Err;
    std::vector<std::string> lines = Lines(ran.Out);
    // Must stop the test on a mismatch, since the loop below indexes lines by document.
    ASSERT_EQ(lines.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(docs[i]);
      auto record = JsonObject::Parse(lines[i]);
      ASSERT_TRUE(record) << lines[i].substr(0, 200);
      // operator[] makes a missing field an empty string instead of throwing; "error" is looked up
      // with count, which adds nothing.
      auto& r = *record;
      EXPECT_EQ(r["path"], docs[i]);
      EXPECT_EQ(r["size"], std::to_string(fs::file_size(Corpus / docs[i])));
      EXPECT_FALSE(r["charset"].empty());
      EXPECT_EQ(r.count("error"), 0u);
      std::string want = ReadFile(out.Path / (docs[i] + ".txt"));
      EXPECT_TRUE(r["text"] == want) << FirstDifference(r["text"], want);
    }
  }
}

// Text that JSON must escape, file names that are not UTF-8 or hold control characters, and
// documents that fail: every line still one valid object.
TEST(XmlTextJsonl, AnyTextAndAnyFileNameGiveValidJson) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  struct RecordCase {
    std::string Name;
    std::string Doc;  // empty: no such file
    // Only the fields listed are compared, so a record may carry others.
    std::map<std::string, std::string> Want;
  };
  // "size" counts the bytes of the input, not of the text: é is one byte of the 73 in latin1.xml
  // but two in its text. The s suffix on controls.xml keeps the bytes after its \0, which would
  // otherwise end the string.
  const RecordCase cases[] = {
      {"latin1.xml",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9 \"q\" back\\slash\ttab</a>",
       {{"path", "latin1.xml"},
        {"charset", "iso-8859-1"},
        {"encoding", "ISO-8859-1"},
        {"label", "ISO-8859-1"},
        {"size", "73"},
        {"text", "caf\xC3\xA9 \"q\" back\\slash\ttab\n"}}},
      {"controls.xml",
       "<a>&#1;&#x1F;&#127;&#xE9;\xF0\x9F\x98\x80</a>\0after</a>"s,
       {{"path", "controls.xml"},
        {"charset", "unicode"},
        {"encoding", "UTF-8"},
        {"label", ""},
        {"size", "43"},
        {"text", "\x01\x1F\x7F\xC3\xA9\xF0\x9F\x98\x80\n\nafter\n"}}},
      {"bad-utf8.xml",
       "<a>\xFF\xC3(</a>",
       {{"path", "bad-utf8.xml"}, {"text", "\xEF\xBF\xBD\xEF\xBF\xBD(\n"}}},
      {"new\nline\x01.xml", "<a/>", {{"path", "new\nline\x01.xml"}, {"text", ""}, {"size", "4"}}},
      {"not-utf8-\xE9\xFF.xml",
       "<a>x</a>",
       {{"path", "not-utf8-\xEF\xBF\xBD\xEF\xBF\xBD.xml"},
        {"path_base64", "bm90LXV0Zjgt6f8ueG1s"},
        {"text", "x\n"}}},
      {"missing \"q\".xml",
       "",
       {{"path", "missing \"q\".xml"}, {"error", "No such file or directory"}}},
  };
  Start s;
  s.Cwd = tmp.Path.string();
  s.Args = {"--jsonl"};
  for (const RecordCase& c : cases) {
    if (!c.Doc.empty())
      WriteFile(tmp.Path / c.Name, c.Doc);
    // Added in the order of cases, so that line i of the output belongs to case i.
    s.Args.push_back(c.Name);
  }
  Ran ran = RunXmlText(s);
  // One missing file sets the status although the other documents succeed, and the exact match of
  // Err shows that the malformed UTF-8 is not reported there.
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Err, "xmltext: missing \"q\".xml: No such file or directory\n");
  std::vector<std::string> lines = Lines(ran.Out);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    auto record = JsonObject::Parse(lines[i]);
    ASSERT_TRUE(record) << lines[i];
    for (const auto& [key, value] : cases[i].Want) {
      // Asserted first because at() throws on a missing key.
      ASSERT_EQ(record->count(key), 1u) << key << " in " << lines[i];
      EXPECT_EQ(record->at(key), value) << key;
    }
    // The replacement characters in "path" lose the original bytes, so the extra field must appear
    // for the name that is not UTF-8 and for no other.
    EXPECT_EQ(record->count("path_base64"), cases[i].Want.count("path_base64"));
    // A map's count is 0 or 1, so unequal counts mean exactly one of the two fields is present.
    EXPECT_NE(record->count("text"), record->count("error")) << lines[i];
  }
}

TEST(XmlTextJsonl, RefusedWithOutputDirectory) {
  REQUIRE_XMLTEXT();
  // The test creates no x.xml, yet the only message expected is about the options; status 2 marks
  // a refused command line, against 1 for a failed document.
  Ran ran = RunXmlText({"--jsonl", "-o", "out", "x.xml"});
  EXPECT_EQ(ran.Status, 2);
  EXPECT_EQ(ran.Err, "xmltext: --jsonl writes to standard output, not with -o (try --help)\n");
}

// ---- --version. ------------------------------------------------------------------------------

TEST(XmlTextVersion, IsTheProjectsVersion) {
  REQUIRE_XMLTEXT();
  EXPECT_STREQ(XmlTextVersion(), XMLFILTER_VERSION_STRING);
  Ran ran = RunXmlText({"--version"});
  EXPECT_EQ(ran.Status, 0);
  EXPECT_EQ(ran.Out, "xmltext " XMLFILTER_VERSION_STRING "\n");
  EXPECT_EQ(ran.Err, "");
  // --info tells the version, and that the module's build stamp is no build date.
  Ran info = RunXmlText({"--info"});
  EXPECT_EQ(info.Status, 0);
  // rfind at position 0 is a prefix test: the version must be the first line, whatever follows it.
  EXPECT_EQ(info.Err.rfind("version: " XMLFILTER_VERSION_STRING "\n", 0), 0u) << info.Err;
  EXPECT_NE(info.Err.find("built: Aug 20 2018 15:55:11 (the module's fixed identification "
                          "stamp, the same in every build)\n"),
            std::string::npos)
      << info.Err;
}

}  // namespace
