// SPDX-License-Identifier: MIT
// The process heap as the tests see it. Outside the sanitizers the allocation functions are
// replaced here, in the test program, so the module's heap (which binds to the program's
// definitions) can be made to fail and its blocks counted; the replacements hand everything to
// the C library's own allocator. Under the sanitizers, which own the allocator, nothing is
// replaced: allocations cannot be made to fail and the sanitizer counts the bytes. Under
// valgrind, which puts its own allocator in place of these replacements, allocations cannot
// be made to fail either, and nothing is counted: valgrind looks for leaks itself.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "harness/harness.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define HARNESS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define HARNESS_TSAN 1
#endif
#if defined(HARNESS_ASAN) || defined(HARNESS_TSAN)
#define HARNESS_SANITIZER_HEAP 1
#endif

#if defined(HARNESS_SANITIZER_HEAP)
#include <sanitizer/allocator_interface.h>
#endif
#if defined(HARNESS_ASAN)
#include <sanitizer/lsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

#if !defined(HARNESS_SANITIZER_HEAP)
std::atomic<int64_t> LiveUsable{0};
thread_local int AllocsBeforeFailure = -1;  // -1: never fail

// True when this allocation is the one armed to fail.
bool FailThisOne() {
  if (AllocsBeforeFailure < 0)
    return false;
  return AllocsBeforeFailure-- == 0;
}

void* Counted(void* p) {
  if (p)
    LiveUsable.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void Uncount(void* p) {
  if (p)
    LiveUsable.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}
#endif

}  // namespace

#if !defined(HARNESS_SANITIZER_HEAP)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  return FailThisOne() ? nullptr : Counted(__libc_malloc(size));
}

void* calloc(size_t n, size_t size) noexcept {
  return FailThisOne() ? nullptr : Counted(__libc_calloc(n, size));
}

void* realloc(void* p, size_t size) noexcept {
  if (FailThisOne())
    return nullptr;
  int64_t before = p ? int64_t(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q || size == 0) {
    LiveUsable.fetch_sub(before, std::memory_order_relaxed);
    if (q)
      LiveUsable.fetch_add(int64_t(malloc_usable_size(q)), std::memory_order_relaxed);
  }
  return q;
}

void free(void* p) noexcept {
  Uncount(p);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return FailThisOne() ? nullptr : Counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return FailThisOne() ? nullptr : Counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (FailThisOne())
    return 12;  // ENOMEM
  void* p = Counted(__libc_memalign(alignment, size));
  if (!p)
    return 12;
  *out = p;
  return 0;
}
}
#endif

namespace harness {
namespace heap {

#if !defined(HARNESS_SANITIZER_HEAP)
bool CanFail() { return !RUNNING_ON_VALGRIND; }
void FailAfter(int n) { AllocsBeforeFailure = n < 0 ? -1 : n; }
int64_t LiveBytes() { return LiveUsable.load(std::memory_order_relaxed); }
#else
bool CanFail() { return false; }
void FailAfter(int) {}
int64_t LiveBytes() { return int64_t(__sanitizer_get_current_allocated_bytes()); }
#endif

}  // namespace heap

#if defined(HARNESS_ASAN)
int LeaksFound() { return __lsan_do_recoverable_leak_check(); }
#else
int LeaksFound() { return 0; }
#endif

}  // namespace harness
