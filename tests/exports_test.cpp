// SPDX-License-Identifier: MIT
// The module's dynamic symbol table, read from the built library: it exports exactly its entry
// points and its three tables, and binds every host function from the host at load time instead
// of carrying a copy. Also the C view of the boundary records against the C++ one.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "layout_list.h"
#include "xmlfilter/xmlfilter.h"

// Reads the built module as raw ELF data and compares its dynamic symbols with fixed lists of
// names. Both symbol tests go through DynamicSymbols, which walks from the ELF header to the
// section headers and on to each symbol and its name, copying every record through ReadAt. An
// empty list stands for a file that could not be parsed, so both tests assert on it before they
// look at a symbol. The last test needs no library file: it compares the array declared here with
// one built from the same macro list in this file.
extern "C" const size_t CHeaderLayout[];
extern "C" const size_t CHeaderLayoutCount;

namespace {

// DynamicSymbols fills this by position, so the order of the members matters. Defined is false for
// a symbol with section index SHN_UNDEF, which the loader has to find in another object.
struct DynamicSymbol {
  std::string Name;
  unsigned Bind = 0, Type = 0, Visibility = 0;
  bool Defined = false;
};

// The length check subtracts only once the offset is known to lie within the file, so a huge
// offset cannot wrap around. With 100 bytes and offset 90, 10 bytes are left and a 64-byte header
// is refused.
template <typename T>
bool ReadAt(const std::string& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T))
    return false;
  // A copy is used because a record in the file buffer need not be aligned for T.
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// The symbols of the .dynsym section of a 64-bit ELF file; empty when it cannot be read.
std::vector<DynamicSymbol> DynamicSymbols(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string file(std::istreambuf_iterator<char>(in), {});
  Elf64_Ehdr eh;
  if (!ReadAt(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    if (!ReadAt(file, eh.e_shoff + i * sizeof(Elf64_Shdr), &sections[i]))
      return {};
  std::vector<DynamicSymbol> out;
  for (const Elf64_Shdr& sh : sections) {
    // For a .dynsym section sh_link is the index of its string table, so it is checked before it
    // is used as a subscript.
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size())
      continue;
    const Elf64_Shdr& names = sections[sh.sh_link];
    for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= sh.sh_size;
         at += sizeof(Elf64_Sym)) {  // entry 0 is the null symbol
      Elf64_Sym sym;
      // One bad entry discards the whole result, so the tests fail instead of judging a partial
      // list.
      if (!ReadAt(file, sh.sh_offset + at, &sym) || sym.st_name >= names.sh_size)
        return {};
      const char* name = file.data() + names.sh_offset + sym.st_name;
      // The length is capped at what is left of the string table, in case the last name has no
      // terminator.
      out.push_back({std::string(name, strnlen(name, names.sh_size - sym.st_name)),
                     unsigned(ELF64_ST_BIND(sym.st_info)), unsigned(ELF64_ST_TYPE(sym.st_info)),
                     unsigned(ELF64_ST_VISIBILITY(sym.st_other)), sym.st_shndx != SHN_UNDEF});
    }
  }
  return out;
}

TEST(Exports, LibraryExportsExactlyTheEntryPointsAndTables) {
  const std::map<std::string, std::string> expected = {
      {"VwGetRtns", "function"},
      {"VwGetInfo", "function"},
      {"VwAllocProc", "function"},
      {"VwFreeProc", "function"},
      {"VwLocalUp", "function"},
      {"VwLocalDown", "function"},
      {"VwSetSoRtn", "function"},
      {"VwSetUser", "function"},
      {"VwGetData", "function"},
      {"VwSetData", "function"},
      {"VwStreamOpen", "function"},
      {"VwStreamSection", "function"},
      {"VwStreamRead", "function"},
      {"VwStreamTell", "function"},
      {"VwStreamSeek", "function"},
      {"VwStreamClose", "function"},
      {"VwStreamReadRecord", "function"},
      {"VwDoSpecial", "function"},
      {"VwGetSectionDataFunc", "function"},
      {"VwSetSectionDataFunc", "function"},
      {"SODummy", "function"},
      {"VwXmlOverlayId", "data"},
      {"XmlInit", "data"},
      {"version", "data"},
  };
  std::vector<DynamicSymbol> symbols = DynamicSymbols(XMLFILTER_MODULE_PATH);
  ASSERT_FALSE(symbols.empty()) << "no dynamic symbols read from " << XMLFILTER_MODULE_PATH;
  std::map<std::string, std::string> exported;
  for (const DynamicSymbol& s : symbols) {
    bool global = s.Bind == STB_GLOBAL || s.Bind == STB_WEAK || s.Bind == STB_GNU_UNIQUE;
    // Hidden and internal symbols cannot be bound from outside the library, so they do not count
    // as exports.
    bool visible = s.Visibility == STV_DEFAULT || s.Visibility == STV_PROTECTED;
    if (!s.Defined || !global || !visible)
      continue;
    EXPECT_TRUE(s.Type == STT_FUNC || s.Type == STT_OBJECT)
        << s.Name << " has symbol type " << s.Type;
    // The map would silently merge two symbols of one name, so duplicates are caught before the
    // insert.
    EXPECT_EQ(exported.count(s.Name), 0u) << s.Name << " is exported twice";
    exported[s.Name] = s.Type == STT_FUNC ? "function" : "data";
  }
  EXPECT_EQ(exported, expected);
}

TEST(Exports, HostFunctionsAreBoundFromTheHost) {
  std::vector<DynamicSymbol> symbols = DynamicSymbols(XMLFILTER_MODULE_PATH);
  ASSERT_FALSE(symbols.empty());
  for (const char* name :
       {"SYSNativeAlloc", "SYSNativeLock", "SYSNativeUnlock", "SYSNativeFree", "UTGetGlobalOption",
        "UTwsstrcpy", "_UTwstrcmp", "_UTwstrncmp", "XMPSPutDocPropsImp"}) {
    SCOPED_TRACE(name);
    // The two counts tell apart a private copy (defined) from a symbol that is not referenced at
    // all (undefined stays 0).
    int undefined = 0, defined = 0;
    for (const DynamicSymbol& s : symbols)
      if (s.Name == name)
        ++(s.Defined ? defined : undefined);
    EXPECT_EQ(defined, 0) << "the library carries its own copy";
    EXPECT_EQ(undefined, 1) << "the library does not take it from the host";
  }
}

// The shared layout list as C++ sees it against the same list compiled as C.
TEST(Exports, HeadersLayTheRecordsOutAlikeInCAndCpp) {
  const size_t cpp[] = {XMLFILTER_LAYOUT_LIST};
  // The sizes must agree before the loop, which would otherwise index past the end of a shorter C
  // array.
  ASSERT_EQ(CHeaderLayoutCount, std::size(cpp));
  for (size_t i = 0; i < std::size(cpp); ++i)
    EXPECT_EQ(CHeaderLayout[i], cpp[i]) << "entry " << i;
}

}  // namespace
