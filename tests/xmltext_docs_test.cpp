// SPDX-License-Identifier: MIT
// The three descriptions of xmltext's options, --help, the man page and the README, name the
// same options with the same arguments, and the man page carries the project's version.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "xmlfilter/version.h"
#include "xmltext_run.h"

namespace {

using namespace xmltexttest;
using harness::ReadFile;

using Spellings = std::set<std::string>;  // "--module PATH", "-h", "--xmp MODE"

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// "--xmp=MODE, --xmp MODE" into its spellings, "=" read as a space.
void AddSpellings(Spellings& to, const std::string& list) {
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(", ", at);
    std::string one = list.substr(at, comma == std::string::npos ? comma : comma - at);
    size_t eq = one.find('=');
    if (eq != std::string::npos)
      one[eq] = ' ';
    to.insert(one);
    if (comma == std::string::npos)
      return;
    at = comma + 2;
  }
}

// The names alone: "--module PATH" -> "--module".
Spellings NamesOf(const Spellings& spellings) {
  Spellings names;
  for (const std::string& s : spellings)
    names.insert(s.substr(0, s.find(' ')));
  return names;
}

// --help: "  --module PATH      the module ..."; the option's own text ends at two spaces.
Spellings FromHelp(const std::string& help) {
  Spellings s;
  for (const std::string& line : LinesOf(help))
    if (line.rfind("  -", 0) == 0)
      AddSpellings(s, line.substr(2, line.find("  ", 2) - 2));
  return s;
}

// troff's font macros with their arguments joined as they print: .B with spaces between the
// arguments, .BI, .BR and the like alternating fonts without.
std::string PlainTroff(const std::string& line) {
  std::string macro = line.substr(0, line.find(' '));
  std::vector<std::string> args;
  for (size_t i = macro.size(); i < line.size();) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i >= line.size())
      break;
    std::string arg;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      arg = line.substr(i + 1, close - i - 1);
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      size_t end = line.find(' ', i);
      arg = line.substr(i, end == std::string::npos ? end : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    args.push_back(arg);
  }
  std::string out;
  for (size_t i = 0; i < args.size(); ++i)
    out += (i && macro == ".B" ? " " : "") + args[i];
  out = std::regex_replace(out, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(out, std::regex(R"(\\-)"), "-");
}

// The man page: each option is the tagged paragraph ".TP" whose tag starts with a "-".
Spellings FromManPage(const std::string& man) {
  Spellings s;
  std::vector<std::string> lines = LinesOf(man);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP")
      continue;
    std::string tag = PlainTroff(lines[i + 1]);
    if (tag.rfind("-", 0) == 0)
      AddSpellings(s, tag);
  }
  return s;
}

// The README's Options section of xmltext(1): "- `--xmp=MODE`, `--xmp MODE`: how ...".
Spellings FromReadme(const std::string& readme) {
  Spellings s;
  bool in = false;
  for (const std::string& line : LinesOf(readme)) {
    if (line.rfind("### ", 0) == 0)
      in = line == "### Options";
    if (!in || line.rfind("- `", 0) != 0)
      continue;
    std::string list = line.substr(2, line.find("`: ") + 1 - 2);
    list = std::regex_replace(list, std::regex("`"), "");
    AddSpellings(s, list);
  }
  return s;
}

// Every option named in a synopsis: the man page's SYNOPSIS section, the README's Synopsis.
Spellings NamesInSynopsis(const std::string& text, const std::string& start,
                          const std::string& stop) {
  size_t from = text.find(start), to = text.find(stop, from);
  std::string part = text.substr(from, to - from);
  part = std::regex_replace(part, std::regex(R"(\\-)"), "-");
  part = std::regex_replace(part, std::regex(R"(\\f[BIRP])"), "");
  Spellings names;
  std::regex option(R"((^|[\s\[|])(--?[a-z][a-z0-9-]*))");
  for (std::sregex_iterator it(part.begin(), part.end(), option), end; it != end; ++it)
    names.insert((*it)[2]);
  return names;
}

TEST(XmlTextDocs, HelpManPageAndReadmeNameTheSameOptions) {
  REQUIRE_XMLTEXT();
  Ran help = RunXmlText({"--help"});
  ASSERT_EQ(help.Status, 0);
  std::string man = ReadFile(SourceDir / "tools" / "xmltext.1");
  std::string readme = ReadFile(SourceDir / "README.md");
  Spellings fromHelp = FromHelp(help.Out);
  Spellings fromMan = FromManPage(man);
  Spellings fromReadme = FromReadme(readme);
  EXPECT_GT(fromHelp.size(), 10u) << help.Out;
  for (const char* o : {"--module PATH", "-h", "--help", "--version", "--jsonl", "-o DIR"})
    EXPECT_EQ(fromHelp.count(o), 1u) << o;
  EXPECT_EQ(fromMan, fromHelp) << "the man page's options against --help";
  EXPECT_EQ(fromReadme, fromHelp) << "the README's options against --help";

  Spellings names = NamesOf(fromHelp);
  EXPECT_EQ(NamesInSynopsis(man, ".SH SYNOPSIS", ".SH DESCRIPTION"), names);
  EXPECT_EQ(NamesInSynopsis(readme, "### Synopsis", "### Description"), names);
}

TEST(XmlTextDocs, ManPageCarriesTheProjectsVersion) {
  std::string man = ReadFile(SourceDir / "tools" / "xmltext.1");
  std::smatch th;
  ASSERT_TRUE(
      std::regex_search(man, th, std::regex(R"re(\.TH XMLTEXT 1 "[^"]*" "xmlfilter ([^"]*)")re")));
  EXPECT_EQ(th[1], XMLFILTER_VERSION_STRING);
}

}  // namespace
