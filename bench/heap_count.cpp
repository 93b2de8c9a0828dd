// SPDX-License-Identifier: MIT
// The benchmarks' heap counting: malloc and its kin are replaced for the whole process (the
// module's std::malloc binds to them too) and forward to the C library.
#include "bench/heap_count.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

std::atomic<bool> CountingAllocs{false};
std::atomic<long> AllocCalls{0};

namespace {
inline void NoteAlloc() {
  if (CountingAllocs.load(std::memory_order_relaxed)) [[unlikely]]
    AllocCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  NoteAlloc();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  NoteAlloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  NoteAlloc();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t size) {
  NoteAlloc();
  return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) {
  NoteAlloc();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) {
  NoteAlloc();
  void* p = __libc_memalign(align, size);
  if (p == nullptr)
    return ENOMEM;
  *out = p;
  return 0;
}
}
