// Over the real documents: the character set that VwStreamSection announces matches what the
// corpus manifest records of each document (its byte-order mark, else its declared encoding,
// else UTF-8), read by the manifest's own description rather than by the module's rules.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace harness;

struct ManifestRow {
  std::string File, Encoding;
};

std::vector<ManifestRow> ReadManifest() {
  std::ifstream in(std::string(XMLFILTER_CORPUS_DIR) + "/MANIFEST.tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');)
      fields.push_back(f);
    if (fields.size() >= 5)
      rows.push_back({fields[0], fields[4]});
  }
  return rows;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  for (char& c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host character-set ids by the names a document may declare; any other name, and UTF-8
// and UTF-16 declared without a mark, are read as UTF-8 under the Unicode set.
uint32_t ExpectedCharSet(const std::string& encoding) {
  if (encoding.rfind("BOM ", 0) == 0)
    return UnicodeCharSet;
  const std::string decl = "decl ";
  if (encoding.rfind(decl, 0) != 0)
    return UnicodeCharSet;
  std::string name = Lower(encoding.substr(decl.size()));
  const std::pair<const char*, uint32_t> known[] = {
      {"iso-8859-1", 0x00080101}, {"iso-8859-2", 0x00080102}, {"iso-8859-5", 0x00080105},
      {"iso-8859-6", 0x00080106}, {"iso-8859-7", 0x00080107}, {"iso-8859-8", 0x00080108},
      {"iso-8859-11", 0x136A0100}, {"us-ascii", 0x000A0103}, {"shift_jis", 0x13A40000},
      {"euc-jp", 0x0F0D0000},     {"iso-2022-jp", 0x0F0C0000}, {"gb2312", 0x13A80000},
      {"big5", 0x13B60000},       {"euc-kr", 0x13B50000},     {"windows-1256", 0x14E80100},
  };
  for (const auto& [known_name, id] : known)
    if (name == known_name)
      return id;
  return UnicodeCharSet;
}

TEST(Corpus, SectionAnnouncesTheDocumentsCharacterSet) {
  SKIP_WITHOUT_CORPUS();
  std::vector<ManifestRow> rows = ReadManifest();
  ASSERT_FALSE(rows.empty());
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.File + " (" + row.Encoding + ")");
    FakeHost host(ReadFile(std::string(XMLFILTER_CORPUS_DIR) + "/" + row.File));
    ASSERT_EQ(host.Open(), 0);
    host.Section();
    EXPECT_EQ(host.TakeCalls(), (CallList{SectionStart(), CharSet(ExpectedCharSet(row.Encoding)),
                                          SectionFlags(0x8000)}));
  }
}

}  // namespace
