// SPDX-License-Identifier: MIT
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
#include "module/charsets.h"

namespace {

using namespace harness;

struct ManifestRow {
  std::string File, Encoding;
};

std::vector<ManifestRow> ReadManifest() {
  std::vector<ManifestRow> rows;
  for (const std::vector<std::string>& fields : CorpusManifest())
    if (fields.size() >= 5)
      rows.push_back({fields[0], fields[4]});
  return rows;
}

std::string Lower(std::string s) {
  for (char& c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host character-set id of the row that bears the name a document declares; any other
// name, and UTF-8 and UTF-16 declared without a mark, are read as UTF-8 under the Unicode set.
uint32_t ExpectedCharSet(const std::string& encoding) {
  if (encoding.rfind("BOM ", 0) == 0)
    return UnicodeCharSet;
  const std::string decl = "decl ";
  if (encoding.rfind(decl, 0) != 0)
    return UnicodeCharSet;
  const CharSetRow* set = FindCharSetRow(Lower(encoding.substr(decl.size())).c_str());
  return set != nullptr ? set->Id : UnicodeCharSet;
}

TEST(Corpus, SectionAnnouncesTheDocumentsCharacterSet) {
  SKIP_WITHOUT_CORPUS();
  std::vector<ManifestRow> rows = ReadManifest();
  ASSERT_FALSE(rows.empty());
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.File + " (" + row.Encoding + ")");
    FakeHost host(ReadFile(CorpusPath(row.File)));
    ASSERT_EQ(host.Open(), 0);
    host.Section();
    EXPECT_EQ(host.TakeCalls(), (CallList{SectionStart(), CharSet(ExpectedCharSet(row.Encoding)),
                                          SectionFlags(0x8000)}));
  }
}

}  // namespace
