// SPDX-License-Identifier: MIT
// Read benchmarks. A host whose routines only count drives the module over in-memory documents:
// open, section, read to the end, close, once per iteration, at several buffer sizes, with and
// without a stop at every break, and over entity tails whose cost must stay linear. Heap
// allocations made during read calls are counted by replacing malloc in this program; the
// counter allocs_per_doc must stay 0. The comparison with the host-call floor and with other
// parsers is xmlfilter_compare's (compare.cpp).
//
// The documents are generated here, about XMLFILTER_BENCH_MB MB each (default 4). With
// XMLFILTER_BENCH_CORPUS=<dir> the documents that ../shared/bench/gen_corpus.py wrote to <dir>
// are read instead (build target bench_corpus writes them to <build>/bench/corpus).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/heap_count.h"
#include "xmlfilter/host.h"
#include "xmlfilter/xmlfilter.h"
#include "libxmlhost/xmlhost.h"

namespace {

// ---- The counting host -----------------------------------------------------------------------

struct Counts {
  // The five counters add up to host_calls_per_doc in ReportDocument; Others takes the calls of
  // the routines that have no counter of their own.
  uint64_t Chars = 0, Specials = 0, Breaks = 0, CharSets = 0, Others = 0;
};

// Reaches the routines as u1, since Session installs it as the first user pointer. Nothing resets
// it between iterations, so the counts are totals over a whole benchmark run.
struct CountingHost {
  Counts N;
  // Kind of the latest break, which ReadDocument looks at after each read call. It keeps its value
  // from one call and one document to the next.
  uint16_t LastKind = 0;
  bool StopAtEveryBreak = false;  // resume cost: every break ends the read call
};

CountingHost* Host(void* user1) { return static_cast<CountingHost*>(user1); }

int32_t CountChar(uint16_t, void* u1, void*) {
  ++Host(u1)->N.Chars;
  return 0;
}
int32_t CountSpecial(uint16_t, void* u1, void*) {
  ++Host(u1)->N.Specials;
  return 0;
}
// Non-zero only at end of data (and at every break when resume cost is measured).
int32_t CountBreak(uint16_t kind, uint16_t, void* u1, void*) {
  CountingHost* h = Host(u1);
  ++h->N.Breaks;
  // Stored before the return value is chosen, so that ReadDocument sees the kind of the very break
  // that ended the read call.
  h->LastKind = kind;
  return kind == EndBreak || h->StopAtEveryBreak ? 1 : 0;
}
int32_t CountCharSet(uint32_t, void* u1, void*) {
  ++Host(u1)->N.CharSets;
  return 0;
}
int32_t CountThree(uint32_t, uint32_t, uint32_t, void* u1, void*) {
  ++Host(u1)->N.Others;
  return 0;
}
int32_t CountTwo(uint32_t, uint32_t, void* u1, void*) {
  ++Host(u1)->N.Others;
  return 0;
}
int32_t CountOne(uint32_t, void* u1, void*) {
  ++Host(u1)->N.Others;
  return 0;
}
// The one routine here that also has to hand something back: every object gets the same id, 1.
int32_t CountObjectBegin(uint32_t* id, void* u1, void*) {
  *id = 1;
  ++Host(u1)->N.Others;
  return 0;
}
int32_t CountNone(void* u1, void*) {
  ++Host(u1)->N.Others;
  return 0;
}

// Routine is untyped because the signatures differ, so the compiler cannot check that an Id is
// paired with a routine of the right parameters. Whoever edits the table has to.
struct RoutineEntry {
  uint16_t Id;
  void* Routine;
};
// F is deduced as the function's own type, so one template takes every signature. Turning a
// function pointer into void* is only conditionally supported in C++, but POSIX systems rely on it
// for dlsym.
template <typename F>
void* Addr(F* f) {
  return reinterpret_cast<void*>(f);
}
// Routines with the same parameter list share one counter function, which is why CountThree,
// CountTwo and CountOne appear several times.
const RoutineEntry Routines[] = {
    {EmitCharId, Addr(CountChar)},         {EmitSpecialId, Addr(CountSpecial)},
    {EmitBreakId, Addr(CountBreak)},       {EmitSectionStartId, Addr(CountThree)},
    {EmitErrorId, Addr(CountOne)},         {EmitPropsBeginId, Addr(CountThree)},
    {EmitPropsEndId, Addr(CountTwo)},      {EmitReadStartId, Addr(CountTwo)},
    {EmitCharSetId, Addr(CountCharSet)},   {EmitObjectBeginId, Addr(CountObjectBegin)},
    {EmitObjectRefId, Addr(CountTwo)},     {EmitSectionFlagsId, Addr(CountOne)},
    {EmitObjectRangeId, Addr(CountThree)}, {EmitObjectEndId, Addr(CountNone)},
};

// One context set up as a host does it, over one document.
class Session {
 public:
  // The order is allocate, LocalUp, install the routines, set the users. The host must outlive the
  // session, because the routines write through this pointer during every read; the second user
  // pointer is null as no routine here uses it.
  Session(CountingHost* host) {
    Proc = VwAllocProc();
    if (Proc == nullptr)
      std::abort();
    void* local = nullptr;
    VwLocalUp(nullptr, &local, Proc);
    for (const RoutineEntry& e : Routines)
      VwSetSoRtn(e.Id, e.Routine, Proc);
    VwSetUser(host, nullptr, Proc);
  }
  // The session owns Proc for a whole benchmark, while ReadDocument opens and closes a document on
  // it once per iteration.
  ~Session() { VwFreeProc(Proc); }
  XmlProc* Proc;
};

// Open, section, read calls until an end-of-data break leaves the position at the end, close.
// Only the read calls are counted for allocations. Returns the number of read calls.
uint64_t ReadDocument(XmlProc* proc, CountingHost* host, HostIo* io, uint64_t size) {
  OpenInfo info{0, 0};
  if (VwStreamOpen(io, 0, nullptr, &info, proc) != 0)
    std::abort();
  VwStreamSection(nullptr, proc);
  uint64_t calls = 0;
  // The flag holds for the whole process, not for one thread, so an allocation another thread made
  // in this window would be counted as well. Open, section and close stay outside it.
  CountingAllocs.store(true, std::memory_order_relaxed);
  for (;;) {
    VwStreamRead(nullptr, proc);
    ++calls;
    // This is the loop's only exit, so size must be the length io was made with. The position is
    // tested as well as the kind because LastKind may be left over from an earlier call, and the
    // loop must go on while data remains.
    if (host->LastKind == 2 && proc->SavedPos >= size)
      break;
  }
  CountingAllocs.store(false, std::memory_order_relaxed);
  VwStreamClose(nullptr, proc);
  return calls;
}

// ---- Documents -------------------------------------------------------------------------------

std::vector<std::string_view> Words(const char* text) {
  // The views point into text itself, so text has to live as long as the lists do. String literals
  // do; the buffer of a temporary string would not.
  std::vector<std::string_view> out;
  std::string_view s(text);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos)
      j = s.size();
    // Drops the empty pieces that neighbouring spaces make. In "a  b" the second space is found at
    // i = 2 with j = 2, nothing is added, and the next round starts at "b".
    if (j > i)
      out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

const auto English = Words(
    "the of and to in a is that for it as was with be by on not he this are or his from at "
    "which but have an they you were her she there been one all we their has would when if so "
    "no will more out up into do any your what some can time only other new could these two "
    "may then first than such like over also back after use our work life even made where "
    "many well before must through people long year little very still public good house under "
    "water might great world old same country another state place should while small between "
    "most report city market river morning evening letter garden window paper table history "
    "question answer reason number family company system program story business night point "
    "mother father children voice music light power field office book");
const auto Accented = Words(
    "café naïve façade résumé señor jalapeño Müller Straße über crème brûlée déjà Zürich São "
    "Ångström Øresund Málaga Bogotá Québec Córdoba piñata fiancée Göteborg Kraków Łódź Dvořák "
    "Brontë coöperate élan Ærø Reykjavík Besançon");
// Accented without Kraków, Łódź and Dvořák. Ł, ź and ř have no code in ISO-8859-1, and Convert
// aborts on a character its target cannot encode.
const auto Latin1Accented = Words(
    "café naïve façade résumé señor jalapeño Müller Straße über crème brûlée déjà Zürich São "
    "Ångström Øresund Málaga Bogotá Québec Córdoba piñata fiancée Göteborg Brontë coöperate "
    "élan Ærø Reykjavík Besançon");
// Chinese, Japanese and Korean words together, so only the documents in UTF-8 and UTF-16 draw from
// this list.
const auto Cjk = Words("中文 日本語 漢字 東京 北京 上海 大阪 한국어 서울 文化 電話 時間 学校 世界");
// The Japanese lists go into the Shift_JIS document, so each word added to them must be encodable
// there.
const auto JaNouns = Words(
    "日本 東京 大阪 京都 学校 先生 学生 会社 社長 仕事 電話 時間 世界 文化 歴史 経済 政治 新聞 "
    "天気 季節 春 夏 秋 冬 山 川 海 空 花 木 町 駅 電車 自動車 友達 家族 子供 両親 名前 言葉 意味 "
    "問題 答え 質問 部屋 窓 机 本 手紙 写真 音楽 映画 料理 食事 朝 昼 夜 今日 明日 昨日 毎日 週末 "
    "旅行 計画 研究 記録 コンピューター ソフトウェア データ ファイル システム ネットワーク "
    "プログラム ニュース ホテル レストラン コーヒー テレビ メール ページ テキスト");
const auto JaParticles = Words("は が を に で と の も へ から まで より");
// The last three entries have a second use: Sentence picks one of them to follow a quoted
// sentence. A verb appended to the list would move into that group and push another out.
const auto JaVerbs = Words(
    "あります います します しました なります なりました 見ます 見ました 行きます 行きました "
    "来ます "
    "書きます 読みます 読みました 話します 考えます 使います 作ります 始まります 終わります "
    "分かります 思います 言いました");
const auto JaAdj = Words(
    "新しい 古い 大きい 小さい 長い 短い 高い 安い 早い 静かな 有名な 大切な 便利な 簡単な 美しい "
    "面白い 難しい 明るい");
// These put single-byte characters among the two-byte ones of the Shift_JIS text. Words splits at
// spaces, so "Version" and "3.2" are separate entries.
const auto AsciiInJa = Words("XML HTTP Unicode 2024 100 Version 3.2 OK");

// The shapes of gen_corpus.py (chapters of wrapped, tab-indented paragraphs with a few <em>
// and &amp;; records of short elements with attributes, comments, CDATA and references), drawn
// from the same vocabularies with a fixed seed. Items are UTF-8.
class Generator {
 public:
  explicit Generator(uint64_t seed) : Rng(seed) {}
  virtual ~Generator() = default;
  // Returns one complete child of the root element, ending in a line end, so that WriteDocument
  // can stop after any item and still close the root correctly.
  virtual std::string Item() = 0;

 protected:
  // The bounds of the distribution are inclusive, hence n - 1. n must be at least 1: for 0 the
  // subtraction wraps round to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(Rng); }
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng); }
  double Chance() { return std::uniform_real_distribution<double>(0, 1)(Rng); }
  template <typename T>
  const T& Choose(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  // Every draw advances this one state, so adding, removing or moving a draw changes all the text
  // that follows. The standard fixes the engine's sequence but not the distributions' method, so
  // another standard library may produce other documents from the same seed.
  std::mt19937_64 Rng;
};

// Lines of about width characters (bytes here), joined by sep between words and by
// "\n\t\t" between lines.
std::string Wrap(const std::vector<std::string>& words, size_t width, std::string_view sep) {
  std::string out;
  size_t line = 0;
  bool first = true;
  for (const std::string& w : words) {
    // line includes the separator after each word. With width 72 and a one-byte separator, ten
    // words of six bytes bring it to 70: a two-byte word still fits, a three-byte word starts a
    // new line. Words are not split, so one longer than width gets a line of its own.
    if (!first && line + w.size() > width) {
      out += "\n\t\t";
      line = 0;
    } else if (!first) {
      out += sep;
    }
    out += w;
    line += w.size() + sep.size();
    first = false;
  }
  return out;
}

class Chapters : public Generator {
 public:
  using Generator::Generator;
  // The frame of a chapter is the same for both kinds of prose; the derived class supplies only
  // the text, with its markup already in place.
  std::string Item() override {
    std::string out =
        "<chapter n=\"" + std::to_string(++Number) + "\">\n\t<title>" + Title() + "</title>\n";
    for (int p = Between(4, 14); p > 0; --p)
      out += "\t<p>" + Paragraph() + "</p>\n";
    return out + "</chapter>\n";
  }

 protected:
  virtual std::string Title() = 0;
  virtual std::string Paragraph() = 0;
  int Number = 0;
};

class WesternProse : public Chapters {
 public:
  WesternProse(uint64_t seed, const std::vector<std::string_view>& accented, bool cjk)
      : Chapters(seed), Accent(accented), WithCjk(cjk) {}

 private:
  std::string Word() {
    // One draw decides the list. With WithCjk the shares are 96 % English, 3 % accented and 1 %
    // CJK; without it 97 % and 3 %. A draw of 0.965 therefore gives an accented word in the first
    // case and an English one in the second.
    double r = Chance();
    if (r < 0.96 || (!WithCjk && r < 0.97))
      return std::string(Choose(English));
    if (r < 0.99 || !WithCjk)
      return std::string(Choose(Accent));
    return std::string(Choose(Cjk));
  }
  // Changes a to z only. A word such as "über" begins with a UTF-8 lead byte and is left as it is,
  // since altering that byte alone would damage the character.
  static void Capitalize(std::string& w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z')
      w[0] = char(w[0] - 'a' + 'A');
  }
  std::string Title() override {
    std::string t;
    for (int k = Between(2, 6); k > 0; --k) {
      if (!t.empty())
        t += ' ';
      t += Word();
    }
    Capitalize(t);
    return t;
  }
  std::string Paragraph() override {
    std::vector<std::string> words;
    for (int s = Between(3, 9); s > 0; --s) {
      std::vector<std::string> sentence;
      for (int k = Between(6, 24); k > 0; --k)
        sentence.push_back(Word());
      // Has to come before the markup below: once the first word is wrapped in <em>, its first
      // byte is "<" and it would stay in lower case.
      Capitalize(sentence[0]);
      double r = Chance();
      if (r < 0.06) {
        std::string& w = sentence[Pick(sentence.size())];
        w = "<em>" + w + "</em>";
      } else if (r < 0.10) {
        // The position runs from 1 to size - 1, so the ampersand always stands between two words.
        // With the minimum of six words Pick(5) gives 0 to 4, hence positions 1 to 5, and the
        // sixth word stays last to take the punctuation.
        sentence.insert(sentence.begin() + 1 + long(Pick(sentence.size() - 1)), "&amp;");
      }
      // Indexing the literal weights the choice: five of the seven places are full stops. Pick(7)
      // stops at index 6, short of the terminating null.
      sentence.back() += ".....?!"[Pick(7)];
      words.insert(words.end(), sentence.begin(), sentence.end());
    }
    return Wrap(words, 72, " ");
  }
  // A reference, not a copy: the list passed in must outlive the generator. GenerateDocuments
  // passes the lists at namespace scope.
  const std::vector<std::string_view>& Accent;
  bool WithCjk;
};

class JapaneseProse : public Chapters {
 public:
  using Chapters::Chapters;

 private:
  std::string Sentence() {
    std::string s;
    for (int k = Between(1, 3); k > 0; --k) {
      if (Chance() < 0.3)
        s += Choose(JaAdj);
      s += Choose(JaNouns);
      if (Chance() < 0.08)
        s += Choose(AsciiInJa);
      s += Choose(JaParticles);
    }
    s += Choose(JaVerbs);
    // One sentence in ten becomes a quotation, closed by one of the last three verbs of JaVerbs.
    if (Chance() < 0.1)
      return "「" + s + "」と" + std::string(JaVerbs[JaVerbs.size() - 1 - Pick(3)]) + "。";
    return s + (Pick(4) == 3 ? "、" : "。");
  }
  std::string Title() override {
    std::string t;
    for (int k = Between(1, 3); k > 0; --k)
      t += Choose(JaNouns);
    return t;
  }
  std::string Paragraph() override {
    std::vector<std::string> pieces;
    for (int k = Between(3, 10); k > 0; --k)
      pieces.push_back(Sentence());
    if (Chance() < 0.06)
      pieces.insert(pieces.begin() + long(Pick(pieces.size())),
                    "<em>" + std::string(Choose(JaNouns)) + "</em>");
    if (Chance() < 0.04)
      pieces.insert(pieces.begin() + long(Pick(pieces.size())), "&amp;");
    // The pieces are whole sentences, so a line end falls only between them, and a sentence of
    // more than 108 bytes stays on one line. The separator is empty because Japanese is written
    // without spaces between words.
    return Wrap(pieces, 36 * 3, "");  // 36 characters of three UTF-8 bytes
  }
};

class Records : public Generator {
 public:
  using Generator::Generator;
  std::string Item() override {
    static const auto First =
        Words("Ana Bruno Chloé Dmitri Emeka Fatima Günter Hiro Inés José Kenji Léa Mei Nils Olga");
    // Read with the index drawn for First, so both lists must keep the same length, now 15 names
    // each. A shorter Last would be read past its end.
    static const auto Last = Words(
        "Souza Rossi Martin Ivanov Okafor Haddad Schröder Tanaka García Núñez Ito Dubois Wang "
        "Berg Petrova");
    static const auto Countries = Words("BR IT FR RU NG MA DE JP ES MX CN SE");
    static const auto Types = Words("order return quote");
    static const auto Currencies = Words("EUR USD JPY");
    // Written into the element as they stand, so "&" and "<" must already be references here. The
    // entries contain spaces, which is why Words cannot build this list.
    static const std::vector<std::string_view> Products = {
        "Blue widget",      "Red gadget",  "Caf&#233; filter",     "Steel bolt &amp; nut",
        "Tea &#x8336; set", "Copper wire", "Crème brûlée dish",    "&lt;unnamed&gt; part",
        "中文 manual",      "Glass jar",   "Paper &quot;A4&quot;", "Oak table"};
    // These go inside a CDATA section, where bare "<" and "&" are allowed. The one sequence an
    // entry must not contain is "]]>", which would end the section early.
    static const std::vector<std::string_view> Notes = {
        "if a < b && c > d then \"x\" else 'y'", "<raw> markup & text </raw>",
        "price < 10 & qty > 2", "]] and > appear here", "line one\nline two"};
    // snprintf cuts off what does not fit, which would leave broken markup, so every piece
    // formatted below has to stay under 512 bytes.
    char buf[512];
    std::string out;
    // Only the status attribute uses it, so that attribute values in both kinds of quotes occur.
    char q = Pick(2) ? '"' : '\'';
    ++Number;
    // C++ does not fix the order in which these arguments are evaluated, so which draw lands in
    // which attribute can depend on the compiler. Days stop at 28 to be valid in every month.
    std::snprintf(buf, sizeof buf,
                  "<record id=\"r%07d\" type=\"%s\" status=%cshipped%c priority=\"%d\" "
                  "created=\"2023-%02d-%02dT%02d:%02d:%02dZ\">\n",
                  Number, std::string(Choose(Types)).c_str(), q, q, Between(1, 5), Between(1, 12),
                  Between(1, 28), Between(0, 23), Between(0, 59), Between(0, 59));
    out += buf;
    size_t i = Pick(First.size());
    // A string_view need not end in a null, which %s requires, hence the std::string copies. The
    // temporaries live until the call has returned.
    std::snprintf(buf, sizeof buf,
                  "\t<customer id=\"c%05d\" first=\"%s\" last=\"%s\" country=\"%s\" vip=\"%s\"/>\n",
                  Between(0, 99999), std::string(First[i]).c_str(), std::string(Last[i]).c_str(),
                  std::string(Choose(Countries)).c_str(), Pick(2) ? "true" : "false");
    out += buf;
    if (Chance() < 0.5) {
      std::snprintf(buf, sizeof buf, "\t<!-- record %d imported from batch %d -->\n", Number,
                    Between(1, 999));
      out += buf;
    }
    for (int k = Between(1, 5); k > 0; --k) {
      std::snprintf(buf, sizeof buf,
                    "\t<item sku=\"SKU-%04d\" qty=\"%d\" price=\"%d.%02d\" currency=\"%s\">%s"
                    "</item>\n",
                    Between(0, 9999), Between(1, 20), Between(1, 500), Between(0, 99),
                    std::string(Choose(Currencies)).c_str(), std::string(Choose(Products)).c_str());
      out += buf;
    }
    if (Chance() < 0.15)
      out += "\t<note lang=\"en\"><![CDATA[" + std::string(Choose(Notes)) + "]]></note>\n";
    std::snprintf(buf, sizeof buf,
                  "\t<addr><street no=\"%d\">Rua das Flores</street><city>S&#227;o Paulo</city>"
                  "<zip>%05d</zip></addr>\n\t<total>%d.%02d</total>\n</record>\n",
                  Between(1, 999), Between(0, 99999), Between(1, 9999), Between(0, 99));
    return out + buf;
  }

 private:
  int Number = 0;
};

std::string Convert(const std::string& utf8, const char* to) {
  if (std::strcmp(to, "UTF-8") == 0)
    return utf8;
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == iconv_t(-1))
    std::abort();
  // UTF-16 grows the most: an ASCII byte becomes two, characters of two or three bytes take two,
  // those of four bytes take four. Twice the input is therefore enough, with a little to spare.
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  if (iconv(cd, &in, &inLeft, &dst, &dstLeft) == size_t(-1))
    std::abort();  // the vocabularies hold only characters every target encodes
  iconv_close(cd);
  // dstLeft is the part iconv did not fill. Four ASCII bytes converted to UTF-16LE get 24 bytes of
  // room, 16 stay unused, and the result is cut to 8.
  out.resize(out.size() - dstLeft);
  return out;
}

// Declaration, root start tag, items until about target bytes, root end tag.
std::string WriteDocument(Generator& gen, const char* encoding, const char* declName,
                          const char* root, size_t target, std::string_view bom = {}) {
  // The byte order mark is copied as raw bytes, not converted. iconv writes none for UTF-16LE, so
  // the caller passes FF FE along with the declared name UTF-16.
  std::string doc(bom);
  doc += Convert(
      std::string("<?xml version=\"1.0\" encoding=\"") + declName + "\"?>\n<" + root + ">\n",
      encoding);
  // Converted before the loop so that its size counts in bytes of the target encoding.
  std::string tail = Convert(std::string("</") + root + ">\n", encoding);
  // Items are added whole, so the document ends at target or somewhat above it. Each is converted
  // by a separate iconv descriptor, which works because the encodings used here carry no shift
  // state from one character to the next.
  while (doc.size() + tail.size() < target)
    doc += Convert(gen.Item(), encoding);
  return doc + tail;
}

struct Document {
  std::string Name;
  std::string Bytes;
};

constexpr uint64_t Seed = 20240601;

std::vector<Document> GenerateDocuments(size_t target) {
  // The same seed and lists make both generators produce the same chapters. They are separate
  // objects so that neither advances the other's state; the UTF-16 document usually holds fewer
  // chapters, as ASCII text doubles in size there.
  WesternProse text(Seed, Accented, true), text16(Seed, Accented, true);
  WesternProse latin(Seed, Latin1Accented, false);
  JapaneseProse japanese(Seed);
  Records records(Seed);
  return {
      {"text-utf8", WriteDocument(text, "UTF-8", "UTF-8", "book", target)},
      {"markup-utf8", WriteDocument(records, "UTF-8", "UTF-8", "records", target)},
      {"text-utf16le", WriteDocument(text16, "UTF-16LE", "UTF-16", "book", target, "\xFF\xFE")},
      {"text-sjis", WriteDocument(japanese, "SHIFT_JIS", "Shift_JIS", "book", target)},
      {"text-latin1", WriteDocument(latin, "ISO-8859-1", "ISO-8859-1", "book", target)},
  };
}

std::vector<Document> LoadDocuments(const std::string& dir) {
  std::vector<Document> docs;
  // The same names as in GenerateDocuments, so that benchmark names agree whichever way the
  // documents were obtained. They are also the file names in the corpus.
  for (const char* name :
       {"text-utf8", "markup-utf8", "text-utf16le", "text-sjis", "text-latin1"}) {
    std::ifstream in(dir + "/" + name + ".xml", std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s/%s.xml\n", dir.c_str(), name);
      std::exit(1);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    docs.push_back({name, bytes.str()});
  }
  return docs;
}

// ---- Benchmarks ------------------------------------------------------------------------------

void ReportDocument(benchmark::State& state, const CountingHost& host, uint64_t size,
                    uint64_t readCalls, long allocs) {
  // The host's counts cover all iterations, so the per-document figures are divided by their
  // number: 12 million characters over 3 iterations are reported as 4 million.
  double docs = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  // Given as the total; kIsRate makes the library divide it by the elapsed time.
  state.counters["chars/s"] = benchmark::Counter(double(host.N.Chars), benchmark::Counter::kIsRate);
  state.counters["chars_per_doc"] = double(host.N.Chars) / docs;
  state.counters["host_calls_per_doc"] =
      double(host.N.Chars + host.N.Specials + host.N.Breaks + host.N.CharSets + host.N.Others) /
      docs;
  state.counters["read_calls_per_doc"] = double(readCalls) / docs;
  state.counters["allocs_per_doc"] = double(allocs) / docs;
}

// A whole document per iteration through the module; kb is option 112.
void ReadBench(benchmark::State& state, const Document* doc, uint32_t kb, bool stopAtEveryBreak) {
  HostIo* io = xmlhost::NewMemIo(doc->Bytes.data(), doc->Bytes.size());
  // The size is not tied to a stream or session, so each benchmark sets it before its first open
  // rather than rely on what an earlier one left.
  xmlhost::SetBufferKb(kb);
  CountingHost host;
  host.StopAtEveryBreak = stopAtEveryBreak;
  Session session(&host);
  uint64_t readCalls = 0;
  // The counter is shared by all benchmarks, and the library may call this function several times
  // with different iteration counts, so each call starts from zero.
  AllocCalls.store(0);
  for (auto _ : state)
    readCalls += ReadDocument(session.Proc, &host, io, doc->Bytes.size());
  ReportDocument(state, host, doc->Bytes.size(), readCalls, AllocCalls.load());
  io->Close(io);
}

// A text element holding "&a" again and again up to the end of data: every reference runs into
// the end. The read must stay linear in the length.
std::string EntityTail(size_t size, std::string_view head, std::string_view unit) {
  std::string doc(head);
  // Leaves room for the last unit, which may pass size. With the head "<a>", the unit "&a" and a
  // size of 65536, the loop stops at 65537 bytes. An empty unit would keep it from ending.
  doc.reserve(size + unit.size());
  while (doc.size() < size)
    doc += unit;
  return doc;
}

void EntityTailBench(benchmark::State& state, std::string_view head, std::string_view unit) {
  size_t size = size_t(state.range(0));
  std::string bytes = EntityTail(size, head, unit);
  HostIo* io = xmlhost::NewMemIo(bytes.data(), bytes.size());
  xmlhost::SetBufferKb(2);
  CountingHost host;
  Session session(&host);
  uint64_t readCalls = 0;
  AllocCalls.store(0);
  for (auto _ : state)
    readCalls += ReadDocument(session.Proc, &host, io, bytes.size());
  ReportDocument(state, host, bytes.size(), readCalls, AllocCalls.load());
  // The fit uses the requested size; the document itself is less than one unit longer.
  state.SetComplexityN(int64_t(size));
  io->Close(io);
}

size_t TargetSize() {
  const char* mb = std::getenv("XMLFILTER_BENCH_MB");
  // atof gives 0 for text that is not a number, so such a value falls back to 4 just as zero and
  // negative ones do. A megabyte is 1e6 bytes here: "0.5" yields 500000.
  double v = mb ? std::atof(mb) : 4.0;
  return size_t((v > 0 ? v : 4.0) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* dir = std::getenv("XMLFILTER_BENCH_CORPUS");
  // The registered benchmarks keep pointers to these elements and run only later, so the vector
  // must not change after registration. An empty variable counts as unset.
  static const std::vector<Document> docs =
      dir && *dir ? LoadDocuments(dir) : GenerateDocuments(TargetSize());

  for (const Document& doc : docs) {
    for (uint32_t kb : {1u, 2u, 64u})
      benchmark::RegisterBenchmark(("Read/" + doc.Name + "/buf:" + std::to_string(kb)).c_str(),
                                   ReadBench, &doc, kb, false)
          ->Unit(benchmark::kMillisecond);
  }
  // The same 2 KB buffer as Read/<name>/buf:2, so the difference between the two results is the
  // cost of stopping and resuming at every break.
  for (const Document& doc : docs)
    benchmark::RegisterBenchmark(("StopAtEveryBreak/" + doc.Name + "/buf:2").c_str(), ReadBench,
                                 &doc, 2u, true)
        ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("EntityTail/unclosed", EntityTailBench, std::string_view("<a>"),
                               std::string_view("&a"))
      ->RangeMultiplier(2)
      ->Range(64 << 10, 8 << 20)
      ->Complexity(benchmark::oN)
      ->Unit(benchmark::kMillisecond);
  // Here each reference is complete, unlike in the case above, but the element is still left open
  // at the end of the data. Both cases run at eight sizes, doubling from 64 KB to 8 MB.
  benchmark::RegisterBenchmark("EntityTail/closed", EntityTailBench, std::string_view("<a>"),
                               std::string_view("&a;"))
      ->RangeMultiplier(2)
      ->Range(64 << 10, 8 << 20)
      ->Complexity(benchmark::oN)
      ->Unit(benchmark::kMillisecond);
  // The same tail in ISO-2022-JP after ESC $ B: the two-byte codes 0x0026 and 0x0061 are "&"
  // and "a". The complexity is fitted, not assumed.
  using namespace std::string_view_literals;
  // The sv suffix is essential for the unit: it begins with a null byte, so a view made from a
  // plain char pointer would be empty and EntityTail would never reach its size. With the suffix
  // it has all four bytes.
  benchmark::RegisterBenchmark("EntityTail/iso2022jp-pairs", EntityTailBench,
                               "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?><a>\x1B$B"sv,
                               "\0&\0a"sv)
      ->RangeMultiplier(2)
      ->Range(4 << 10, 512 << 10)
      ->Complexity()
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
