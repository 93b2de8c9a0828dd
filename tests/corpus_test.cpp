// SPDX-License-Identifier: MIT
// The real documents of the shared corpus, read as a host reads them: every document with an
// expected text is read whole, its characters are turned into UTF-8 under the character set
// the module announced, and the text, with all ASCII white space removed on both sides (end
// tags and CDATA ends are breaks to the module and nothing to a full parser), must equal the
// expected text. The documents whose text differs by the module's own rules are pinned to the
// module's output in tests/golden/corpus/, each with the reason below; none is skipped.
//
// To rewrite the pinned files after a deliberate change, run the test with
// XMLFILTER_UPDATE_GOLDEN=1 and review `git diff tests/golden/corpus` against the expected
// texts in the corpus before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "libxmltext/convert.h"

using namespace harness;

namespace {

const std::string CorpusDir = XMLFILTER_CORPUS_DIR;
const std::string GoldenDir = std::string(XMLFILTER_SOURCE_DIR) + "/tests/golden/corpus";

// Features under which the module's text legitimately differs from a full parser's.
// The corpus also marks documents in encodings without a row, with supplementary UTF-8
// characters, with EUC-JP three-byte characters and with ISO-2022-JP inside markup; the
// module reads all of those as a full parser does.
const std::set<std::string> DifferingFeatures = {
    "dtd-entities",
};

// Documents that carry such a feature and still match, since the difference does not show in
// their text.
const std::set<std::string> StillMatching = {};

// The pinned documents and how their text differs from the expected one. Golden files hold
// the documents' own words, whatever they are.
struct Pinned {
  const char* File;
  const char* Difference;
};
const Pinned PinnedDocuments[] = {
    {"libxml2-REC-xml-19980210.xml",
     "entities declared in the DTD are dropped (&magicents;, &rights; and the like) or read as "
     "the HTML standard names them (&nbsp;, and &mdash; as U+2014 where the DTD says \"--\"), "
     "and nothing else differs: the apostrophe in a comment of the internal subset opens no "
     "quote"},
    {"libxml2-ent9.xml", "&test1; and &test2; come from the DTD and are dropped with their markup"},
    {"xmlconf-pr-xml-shift_jis.xml",
     "entities declared in the DTD are dropped (&processor;, &match; and the like) or read as "
     "the HTML standard names them (&nbsp;, &mdash;, and &subset; and &target; as U+2282 and "
     "U+2316 where the DTD declares Japanese words)"},
    {"xmlconf-pr-xml-iso-2022-jp.xml",
     "entities declared in the DTD are dropped (&processor;, &match; and the like) or read as "
     "the HTML standard names them (&nbsp;, &mdash;, and &subset; and &target; as U+2282 and "
     "U+2316 where the DTD declares Japanese words)"},
};

struct Document {
  std::string File;
  std::set<std::string> Features;
};

std::vector<Document> ReadManifest() {
  std::vector<Document> docs;
  for (const std::vector<std::string>& fields : CorpusManifest()) {
    if (fields.size() < 6)
      continue;
    Document doc{fields[0], {}};
    std::stringstream features(fields[5]);
    for (std::string f; std::getline(features, f, ',');)
      doc.Features.insert(f);
    docs.push_back(doc);
  }
  return docs;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// As the corpus normaliser's --no-space does.
std::string WithoutSpace(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!IsAsciiSpace(c))
      out += c;
  return out;
}

// The text a host shows: breaks as line ends, tabs as tabs, in UTF-8.
std::string ReadAsText(const std::string& bytes) {
  FakeHost host(bytes);
  EXPECT_EQ(host.Open(), 0);
  host.Section();
  CallList calls = host.TakeCalls();
  CallList read = host.ReadAll();
  calls.insert(calls.end(), read.begin(), read.end());
  xmlconvert::Converter converter;
  for (const Call& call : calls) {
    switch (call.Id) {
      case EmitCharSetId: converter.SetCharSet(call.A); break;
      case EmitCharId: converter.Put(uint16_t(call.A)); break;
      case EmitSpecialId:
        if (call.A == TabSpecial)
          converter.PutAscii('\t');
        break;
      case EmitBreakId: converter.PutAscii('\n'); break;
      default: break;
    }
  }
  converter.Finish();
  return converter.TakeText();
}

// A pinned text keeps its lines but drops white space at line ends and empty lines, so that
// the file can be read and diffed; a change of break positions inside text still shows.
std::string PinnedForm(std::string_view text) {
  std::string out, line;
  auto flush = [&] {
    while (!line.empty() && IsAsciiSpace(line.back()))
      line.pop_back();
    if (!line.empty())
      out += line + "\n";
    line.clear();
  };
  for (char c : text) {
    if (c == '\n')
      flush();
    else
      line += c;
  }
  flush();
  return out;
}

bool UpdatingGolden() {
  const char* value = std::getenv("XMLFILTER_UPDATE_GOLDEN");
  return value != nullptr && std::string_view(value) == "1";
}

bool Differs(const Document& doc) {
  return !StillMatching.count(doc.File) &&
         std::any_of(doc.Features.begin(), doc.Features.end(),
                     [](const std::string& f) { return DifferingFeatures.count(f) != 0; });
}

const Pinned* FindPinned(const std::string& file) {
  for (const Pinned& p : PinnedDocuments)
    if (file == p.File)
      return &p;
  return nullptr;
}

TEST(Corpus, TextMatchesTheExpectedText) {
  SKIP_WITHOUT_CORPUS();
  std::vector<Document> docs = ReadManifest();
  ASSERT_GE(docs.size(), 70u) << "corpus manifest missing under " << CorpusDir;
  for (const Document& doc : docs) {
    SCOPED_TRACE(doc.File);
    std::string expectedPath = CorpusPath("expected/" + doc.File + ".txt");
    if (!std::filesystem::exists(expectedPath)) {
      EXPECT_EQ(FindPinned(doc.File), nullptr) << "pinned, but the corpus has no expected text";
      continue;  // a full parser rejects it; resume_test still reads it
    }
    std::string text = ReadAsText(ReadFile(CorpusPath(doc.File)));
    std::string expected = WithoutSpace(ReadFile(expectedPath));
    if (!Differs(doc)) {
      EXPECT_EQ(FindPinned(doc.File), nullptr) << "pinned, but no feature says it differs";
      EXPECT_EQ(WithoutSpace(text), expected);
      continue;
    }
    const Pinned* pinned = FindPinned(doc.File);
    ASSERT_NE(pinned, nullptr) << "its features say its text differs, but it is not pinned";
    SCOPED_TRACE(pinned->Difference);
    EXPECT_NE(WithoutSpace(text), expected)
        << "the named difference no longer shows: compare it with the expected text instead";
    std::string goldenPath = GoldenDir + "/" + doc.File + ".txt";
    if (UpdatingGolden()) {
      std::filesystem::create_directories(GoldenDir);
      std::ofstream(goldenPath, std::ios::binary) << PinnedForm(text);
    }
    ASSERT_TRUE(std::filesystem::exists(goldenPath))
        << "no pinned text; run with XMLFILTER_UPDATE_GOLDEN=1 and review it";
    EXPECT_EQ(PinnedForm(text), ReadFile(goldenPath));
  }
}

// Every pinned entry names a document of the corpus.
TEST(Corpus, PinnedDocumentsExist) {
  SKIP_WITHOUT_CORPUS();
  std::vector<Document> docs = ReadManifest();
  for (const Pinned& p : PinnedDocuments) {
    SCOPED_TRACE(p.File);
    EXPECT_TRUE(std::any_of(docs.begin(), docs.end(),
                            [&](const Document& d) { return d.File == p.File && Differs(d); }));
  }
}

}  // namespace
