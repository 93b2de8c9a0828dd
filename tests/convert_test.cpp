// SPDX-License-Identifier: MIT
// libxmltext's conversion tables against glibc's iconv: every code of every set gives what
// converting the code's bytes with iconv gives, as libxmltext did when it called iconv itself,
// and no call writes more than it promises.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "libxmltext/convert.h"
#include "module/charsets.h"

namespace {

constexpr const char* Replacement = "\xEF\xBF\xBD";

// One iconv descriptor into UTF-8.
class Iconv {
 public:
  explicit Iconv(const char* from) : Cd(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (Ok())
      iconv_close(Cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool Ok() const { return Cd != iconv_t(-1); }

  // The UTF-8 of exactly these bytes, or U+FFFD when iconv does not take all of them.
  std::string Text(const char* bytes, size_t n) {
    char buf[32];
    char* in = const_cast<char*>(bytes);
    size_t inLeft = n;
    char* out = buf;
    size_t outLeft = sizeof buf;
    bool ok = iconv(Cd, &in, &inLeft, &out, &outLeft) != size_t(-1) && inLeft == 0 &&
              iconv(Cd, nullptr, nullptr, &out, &outLeft) != size_t(-1);
    iconv(Cd, nullptr, nullptr, nullptr, nullptr);
    return ok ? std::string(buf, size_t(out - buf)) : Replacement;
  }

 private:
  iconv_t Cd;
};

// A text of exactly one character, as a set of 256 single bytes takes iconv's answer.
bool IsOneCharacter(const std::string& s) {
  if (s.empty())
    return false;
  auto lead = static_cast<unsigned char>(s[0]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return s.size() == length;
}

// What a code of the set is in UTF-8 by iconv.
std::string ByIconv(const CharSetRow& set, Iconv& conv, uint32_t code) {
  if (code < 0x80)
    return std::string(1, char(code));
  uint8_t lead = uint8_t(code >> 8), trail = uint8_t(code);
  char pair[2] = {char(lead), char(trail)};
  switch (set.Codes) {
    case CodesSingleByte: {
      if (code > 0xFF)
        return Replacement;
      std::string one = conv.Text(pair + 1, 1);
      return IsOneCharacter(one) ? one : Replacement;
    }
    case CodesDoubleByte:
    case CodesShiftJis:
    case CodesEucJp: return code < 0x100 ? conv.Text(pair + 1, 1) : conv.Text(pair, 2);
    case CodesJis: {
      if (lead < 0x21 || lead > 0x7E || trail < 0x21 || trail > 0x7E)
        return Replacement;
      char euc[2] = {char(lead | 0x80), char(trail | 0x80)};
      return conv.Text(euc, 2);
    }
    default: return Replacement;
  }
}

TEST(ConvertTables, EveryCodeOfEverySetIsWhatIconvMakesOfIt) {
  // Exactly the room promised, on the heap, so that one byte more trips the sanitizer.
  auto room = std::make_unique<char[]>(xmlconvert::CodeWriter::MostPerCall);
  for (const CharSetRow& set : CharSetRows) {
    SCOPED_TRACE(set.Name);
    Iconv conv(set.ConvertAs ? set.ConvertAs : "US-ASCII");
    ASSERT_TRUE(conv.Ok()) << "iconv cannot open " << set.ConvertAs;
    int differ = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
      xmlconvert::CodeWriter w;
      char* end = w.SetCharSet(room.get(), set.Id);
      end = w.Put(end, uint16_t(code));
      std::string got(room.get(), size_t(end - room.get()));
      std::string want = ByIconv(set, conv, code);
      if (got != want && ++differ <= 5)
        ADD_FAILURE() << "code " << std::hex << code << ": tables give " << testing::PrintToString(got)
                      << ", iconv " << testing::PrintToString(want);
    }
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace
