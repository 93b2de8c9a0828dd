// SPDX-License-Identifier: MIT
// libxmltext's C API as a program uses it, for the side-by-side run of the user's paths
// (bench/paths.py): the module loaded once, then each FILE extracted into a sink that counts
// the UTF-8 bytes and the characters it is handed. Only what every build's xmltext.h declares
// is used, so paths.py compiles this file against the header of each build it measures.
//
//   xmlfilter_capi [--memory] [--module PATH] FILE...
//
// --memory reads each file into memory first (untimed) and extracts from there; without it the
// library opens the path itself. One line per file on standard output:
//   FILE <tab> seconds of the extraction call <tab> UTF-8 bytes <tab> characters
// A failed extraction prints its message and ends the program with status 1.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <xmlfilter/xmltext.h>

namespace {

struct Count {
  uint64_t Bytes = 0;
  uint64_t Chars = 0;
};

int32_t CountText(void* user, const char* utf8, uint32_t size) {
  Count* count = static_cast<Count*>(user);
  count->Bytes += size;
  uint64_t starts = 0;  // every byte that does not continue a sequence begins a character
  for (uint32_t i = 0; i < size; ++i)
    starts += (uint8_t(utf8[i]) & 0xC0) != 0x80;
  count->Chars += starts;
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: xmlfilter_capi [--memory] [--module PATH] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory = false;
  const char* modulePath = nullptr;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0)
      memory = true;
    else if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc)
      modulePath = argv[++i];
    else if (argv[i][0] == '-')
      return Usage();
    else
      files.push_back(argv[i]);
  }
  if (files.empty())
    return Usage();

  XmlTextResult result{};
  XmlTextModule* module = nullptr;
  if (XmlTextLoad(modulePath, &module, &result) != XmlTextOk) {
    std::fprintf(stderr, "xmlfilter_capi: %s\n", result.Message);
    return 1;
  }
  for (const char* file : files) {
    std::vector<char> bytes;
    if (memory) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "xmlfilter_capi: cannot read %s\n", file);
        return 1;
      }
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Count count;
    XmlTextSink sink{};
    sink.User = &count;
    sink.Text = CountText;
    auto t0 = std::chrono::steady_clock::now();
    int32_t code = memory ? XmlTextExtractMemory(module, bytes.data(), bytes.size(), nullptr,
                                                 &sink, &result)
                          : XmlTextExtractPath(module, file, nullptr, &sink, &result);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (code != XmlTextOk) {
      std::fprintf(stderr, "xmlfilter_capi: %s: %s\n", file, result.Message);
      return 1;
    }
    std::printf("%s\t%.6f\t%llu\t%llu\n", file, seconds,
                static_cast<unsigned long long>(count.Bytes),
                static_cast<unsigned long long>(count.Chars));
  }
  XmlTextUnload(module);
  return 0;
}
