// SPDX-License-Identifier: MIT
// Host utilities: the global options, of which only the read buffer size (112) is known, and
// the 16-bit string routines, which compare code units as unsigned numbers like strcmp.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libxmlhost/xmlhost.h"

namespace {

std::mutex OptionLock;
bool BufferKbSet = false;
uint32_t BufferKb = 0;
bool OptionsFail = false;
thread_local uint32_t ThreadBufferKb = 0;  // 0: no override on this thread

}  // namespace

// Fails, writing nothing, for an unknown or unset option and when the value does not fit.
int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size) {
  std::lock_guard<std::mutex> hold(OptionLock);
  if (OptionsFail || id != OptionBufferKb || !(BufferKbSet || ThreadBufferKb) || !value || !size ||
      *size < sizeof BufferKb)
    return 1;
  std::memcpy(value, ThreadBufferKb ? &ThreadBufferKb : &BufferKb, sizeof BufferKb);
  *size = sizeof BufferKb;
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
  std::lock_guard<std::mutex> hold(OptionLock);
  BufferKbSet = true;
  BufferKb = kb;
}

void SetThreadBufferKb(uint32_t kb) { ThreadBufferKb = kb; }

void SetOptionFails(bool on) {
  std::lock_guard<std::mutex> hold(OptionLock);
  OptionsFail = on;
}

void ResetOptions() {
  std::lock_guard<std::mutex> hold(OptionLock);
  BufferKbSet = false;
  BufferKb = 0;
  OptionsFail = false;
}

}  // namespace xmlhost
