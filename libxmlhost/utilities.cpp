// SPDX-License-Identifier: MIT
// Host utilities: the global options, of which only the read buffer size (112) is known, and
// the 16-bit string routines, which compare code units as unsigned numbers like strcmp. Every
// open reads the option, so it takes no lock: the process-wide value and its state are one word.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "libxmlhost/xmlhost.h"

namespace {

// The process-wide option 112: the value in the low 32 bits, BufferKbSet and OptionsFail above.
constexpr uint64_t BufferKbSet = uint64_t(1) << 32;
constexpr uint64_t OptionsFail = uint64_t(1) << 33;
std::atomic<uint64_t> Options{0};
thread_local uint32_t ThreadBufferKb = 0;  // 0: no override on this thread

}  // namespace

// Fails, writing nothing, for an unknown or unset option and when the value does not fit.
int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size) {
  uint64_t options = Options.load(std::memory_order_acquire);
  uint32_t kb = ThreadBufferKb ? ThreadBufferKb : uint32_t(options);
  if ((options & OptionsFail) || id != OptionBufferKb ||
      !((options & BufferKbSet) || ThreadBufferKb) || !value || !size || *size < sizeof kb)
    return 1;
  std::memcpy(value, &kb, sizeof kb);
  *size = sizeof kb;
  return 0;
}

void UTwsstrcpy(uint16_t* dst, const char* src) {
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  do
    *dst++ = *s;
  while (*s++);
}

int32_t _UTwstrcmp(const uint16_t* a, const uint16_t* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return int32_t(*a) - int32_t(*b);
}

int32_t _UTwstrncmp(const uint16_t* a, const uint16_t* b, uint32_t n) {
  for (; n; --n, ++a, ++b)
    if (!*a || *a != *b)
      return int32_t(*a) - int32_t(*b);
  return 0;
}

namespace xmlhost {

void SetBufferKb(uint32_t kb) {
  uint64_t options = Options.load();
  while (!Options.compare_exchange_weak(options, (options & OptionsFail) | BufferKbSet | kb)) {
  }
}

void SetThreadBufferKb(uint32_t kb) { ThreadBufferKb = kb; }

void SetOptionFails(bool on) {
  if (on)
    Options.fetch_or(OptionsFail);
  else
    Options.fetch_and(~OptionsFail);
}

void ResetOptions() { Options.store(0); }

}  // namespace xmlhost
