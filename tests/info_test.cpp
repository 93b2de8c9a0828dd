// SPDX-License-Identifier: MIT
// What the module tells a host before any context exists: the entry-point table by level, the
// answers of VwGetInfo byte for byte, and the exported data read back as a host reads it, by
// name from the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xmlfilter/xmlfilter.h"

using namespace std::literals;

// In c_header_check.c: calls as a C host makes them.
extern "C" int32_t CallDoSpecialAsAHost(void* entry);
extern "C" void CallNoOpAsAHost(void* entry);

namespace {

// ---- VwGetRtns -------------------------------------------------------------------------------

void* const Untouched = reinterpret_cast<void*>(uintptr_t(0x5E5E5E5E5E5Eull));

// The entry points a host finds at positions 0 to VwDoSpecialPos, by name; null where none.
constexpr const char* EntryNames[VwDoSpecialPos + 1] = {
    "VwStreamOpen", "VwStreamSection", "VwStreamRead",       "VwStreamTell", "VwStreamSeek",
    "VwGetInfo",    "VwGetData",       "VwSetData",          "VwLocalUp",    "VwLocalDown",
    "VwAllocProc",  "VwFreeProc",      "VwSetUser",          "VwSetSoRtn",   "VwStreamClose",
    nullptr,        nullptr,           "VwStreamReadRecord", "VwDoSpecial",
};

// The same entry points as the test program links them: a host that binds the module by name
// must find the same addresses in the table.
void* const LinkedEntries[VwDoSpecialPos + 1] = {
    reinterpret_cast<void*>(&VwStreamOpen),
    reinterpret_cast<void*>(&VwStreamSection),
    reinterpret_cast<void*>(&VwStreamRead),
    reinterpret_cast<void*>(&VwStreamTell),
    reinterpret_cast<void*>(&VwStreamSeek),
    reinterpret_cast<void*>(&VwGetInfo),
    reinterpret_cast<void*>(&VwGetData),
    reinterpret_cast<void*>(&VwSetData),
    reinterpret_cast<void*>(&VwLocalUp),
    reinterpret_cast<void*>(&VwLocalDown),
    reinterpret_cast<void*>(&VwAllocProc),
    reinterpret_cast<void*>(&VwFreeProc),
    reinterpret_cast<void*>(&VwSetUser),
    reinterpret_cast<void*>(&VwSetSoRtn),
    reinterpret_cast<void*>(&VwStreamClose),
    nullptr,
    nullptr,
    reinterpret_cast<void*>(&VwStreamReadRecord),
    reinterpret_cast<void*>(&VwDoSpecial),
};

void* Symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// What a position holds after the call: an entry point, null, or the host's own value.
enum class Slot { Entry, Null, Host };

struct LevelCase {
  uint16_t Level;
  int EntriesThrough;  // positions 0 to this hold entry points (-1: none)
  int NullsThrough;    // positions from there to this are null
};
// Positions after NullsThrough up to LastClears23Pos keep the host's values; those after it are
// always null.
const LevelCase LevelCases[] = {
    {0, -1, -1},  {1, 17, 17},  {17, 17, 17}, {18, 17, 17}, {19, 18, 18}, {22, 18, 18},
    {23, 18, 22}, {29, 18, 22}, {30, 18, 33}, {31, 18, 33}, {36, 18, 33}, {0xFFFF, 18, 33},
};

TEST(EntryPointTable, LevelDecidesWhichPositionsAreWritten) {
  for (const LevelCase& c : LevelCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.Level);
    std::array<void*, EntryTableSize + 4> table;  // room past the table shows any write there
    table.fill(Untouched);
    VwGetRtns(table.data(), c.Level);
    for (int pos = 0; pos < int(table.size()); ++pos) {
      SCOPED_TRACE(testing::Message() << "position " << pos);
      Slot slot = pos <= c.EntriesThrough                                ? Slot::Entry
                  : pos <= c.NullsThrough                                ? Slot::Null
                  : pos >= FirstAlwaysClearedPos && pos < EntryTableSize ? Slot::Null
                                                                         : Slot::Host;
      if (slot == Slot::Entry && EntryNames[pos] == nullptr)
        slot = Slot::Null;
      switch (slot) {
        case Slot::Entry:
          EXPECT_EQ(table[pos], LinkedEntries[pos]) << EntryNames[pos];
          EXPECT_EQ(table[pos], Symbol(EntryNames[pos])) << EntryNames[pos];
          break;
        case Slot::Null: EXPECT_EQ(table[pos], nullptr); break;
        case Slot::Host: EXPECT_EQ(table[pos], Untouched); break;
      }
    }
  }
}

TEST(EntryPointTable, FunctionsThatAreNeverPlacedAreNotInTheTable) {
  std::array<void*, EntryTableSize> table;
  table.fill(Untouched);
  VwGetRtns(table.data(), 0xFFFF);
  for (const char* name : {"VwGetSectionDataFunc", "VwSetSectionDataFunc", "SODummy"}) {
    void* fn = Symbol(name);
    ASSERT_NE(fn, nullptr) << name;
    for (void* entry : table)
      EXPECT_NE(entry, fn) << name;
  }
}

// ---- VwGetInfo -------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Native(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes U16s(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    Bytes one = Native(v);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes Chars(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr size_t Room = 64;
constexpr uint8_t Fills[2] = {0xA5, 0x5A};

// Calls VwGetInfo on two buffers filled differently; gives the result and the bytes written,
// which are the same in both and reach up to the last byte that differs from its fill.
int32_t Ask(uint16_t id, Bytes* written) {
  std::array<uint8_t, Room> buf[2];
  int32_t result[2];
  size_t n = 0;
  for (int k = 0; k < 2; ++k) {
    buf[k].fill(Fills[k]);
    result[k] = VwGetInfo(buf[k].data(), id);
    size_t end = Room;
    while (end > 0 && buf[k][end - 1] == Fills[k])
      --end;
    n = std::max(n, end);
  }
  EXPECT_EQ(result[0], result[1]);
  EXPECT_TRUE(std::equal(buf[0].begin(), buf[0].begin() + ptrdiff_t(n), buf[1].begin()));
  written->assign(buf[0].begin(), buf[0].begin() + ptrdiff_t(n));
  return result[0];
}

TEST(ModuleInfo, AnswersWriteExactlyTheirBytes) {
  struct InfoCase {
    uint16_t Id;
    Bytes Written;
  };
  const InfoCase cases[] = {
      {1, Native(uint16_t(offsetof(XmlProc, FileId)))},    // the save block
      {2, Native(uint16_t(offsetof(XmlProc, Routines)))},  // the filter state
      {3, Native(uint16_t(sizeof XmlInit))},
      {4, Native(uint16_t(400))},
      {5, Native(uint16_t(440))},
      {6, Native(uint16_t(sizeof VwXmlOverlayId / sizeof VwXmlOverlayId[0]))},
      {7, U16s({1150, 2001, 2002, 2003, 2004, 2005, 2006, 2008, 2030, 2010})},
      {8, Chars("Aug 20 2018\0"sv)},
      {9, Chars("15:55:11\0"sv)},
      {10, Native(uint16_t(0))},
      {11, Native(uint16_t(0))},
      {13, Native(uint32_t(0))},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.Id);
    Bytes written;
    EXPECT_EQ(Ask(c.Id, &written), 1);
    EXPECT_EQ(written, c.Written);
  }
}

TEST(ModuleInfo, FileTypeIdsAreThoseOfTheOverlayTable) {
  Bytes written;
  ASSERT_EQ(Ask(7, &written), 1);
  Bytes overlay;
  for (const XmlOverlayRow& row : VwXmlOverlayId) {
    Bytes one = Native(row.FileId);
    overlay.insert(overlay.end(), one.begin(), one.end());
  }
  EXPECT_EQ(written, overlay);
}

TEST(ModuleInfo, MarkerIsAFixedWordTheSameOnEveryCall) {
  Bytes first, second;
  ASSERT_EQ(Ask(12, &first), 1);
  ASSERT_EQ(Ask(12, &second), 1);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first, second);
}

TEST(ModuleInfo, UnknownIdsWriteNothing) {
  for (uint16_t id : {0, 14, 15, 100, 0x100, 0xFFFF}) {
    SCOPED_TRACE(testing::Message() << "id " << id);
    Bytes written;
    EXPECT_EQ(Ask(id, &written), 0);
    EXPECT_TRUE(written.empty());
  }
}

// ---- Exported data, by name ------------------------------------------------------------------

const uint8_t* DataSymbol(const char* name) {
  const auto* p = static_cast<const uint8_t*>(Symbol(name));
  EXPECT_NE(p, nullptr) << name << " is not exported";
  return p;
}

uint16_t U16At(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t U32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A NUL-padded field: its text, and whether every byte after the text is NUL.
std::string_view FieldText(const uint8_t* field, size_t size, bool* padded) {
  const char* s = reinterpret_cast<const char*>(field);
  size_t n = strnlen(s, size);
  *padded = n < size && std::all_of(field + n, field + size, [](uint8_t b) { return b == 0; });
  return {s, n};
}

TEST(ExportedData, OverlayIdsArePackedRowsOfThirtySixBytes) {
  const uint8_t* table = DataSymbol("VwXmlOverlayId");
  ASSERT_NE(table, nullptr);
  const uint16_t ids[10] = {1150, 2001, 2002, 2003, 2004, 2005, 2006, 2008, 2030, 2010};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    const uint8_t* row = table + 36 * i;
    EXPECT_EQ(U16At(row), ids[i]);
    bool padded = false;
    EXPECT_EQ(FieldText(row + 2, 34, &padded), "xXML");
    EXPECT_TRUE(padded);
  }
}

TEST(ExportedData, XmlInitHoldsEntitiesThenCharacterSets) {
  const uint8_t* table = DataSymbol("XmlInit");
  ASSERT_NE(table, nullptr);
  struct Entity {
    std::string_view Name;
    uint32_t Char;
  };
  const Entity entities[5] = {
      {"amp;", '&'}, {"apos;", '\''}, {"gt;", '>'}, {"lt;", '<'}, {"quot;", '"'}};
  std::vector<uint32_t> charSets;
  bool sawLatin1 = false;
  for (int i = 0; i < 23; ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i + 1);
    const uint8_t* row = table + 56 * i;
    bool padded = false;
    std::string_view name = FieldText(row, 52, &padded);
    EXPECT_TRUE(padded);
    uint32_t value = U32At(row + 52);
    if (i < 5) {
      EXPECT_EQ(name, entities[i].Name);
      EXPECT_EQ(value, entities[i].Char);
      continue;
    }
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ;"), std::string_view::npos);
    EXPECT_NE(value, 0u);
    EXPECT_EQ(std::count(charSets.begin(), charSets.end(), value), 0) << "repeated id";
    charSets.push_back(value);
    if (name == "iso-8859-1") {
      sawLatin1 = true;
      EXPECT_EQ(value, 0x00080101u);
    }
    if (name == "iso-2022-jp") {
      EXPECT_EQ(value, Iso2022JpCharSet);
    }
  }
  EXPECT_TRUE(sawLatin1);
}

TEST(ExportedData, VersionPointsAtANulThenTheMarker) {
  const auto* slot = reinterpret_cast<const char* const*>(DataSymbol("version"));
  ASSERT_NE(slot, nullptr);
  const char* p = *slot;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], '\0');  // read as a string, the version is empty
  constexpr std::string_view marker = "ZEP_VER=8.5.4.7.1808200001";
  EXPECT_EQ(std::string_view(p + 1, marker.size()), marker);
  EXPECT_EQ(p[1 + marker.size()], '\0');
  EXPECT_EQ(p, version);
}

// ---- Entry points that do nothing ------------------------------------------------------------

TEST(NoOpEntryPoints, CanBeCalledAsAHostCallsThem) {
  EXPECT_EQ(VwDoSpecial(), 0);
  VwStreamReadRecord();
  VwGetSectionDataFunc();
  VwSetSectionDataFunc();
  SODummy();
  // A host calls them through its table, with arguments of its own.
  std::array<void*, EntryTableSize> table{};
  VwGetRtns(table.data(), EntryLevelClears23);
  EXPECT_EQ(CallDoSpecialAsAHost(table[VwDoSpecialPos]), 0);
  CallNoOpAsAHost(table[VwStreamReadRecordPos]);
  CallNoOpAsAHost(Symbol("VwGetSectionDataFunc"));
  CallNoOpAsAHost(Symbol("VwSetSectionDataFunc"));
  CallNoOpAsAHost(Symbol("SODummy"));
}

}  // namespace
