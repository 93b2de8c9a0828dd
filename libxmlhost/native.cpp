// SPDX-License-Identifier: MIT
// Host native memory over the process heap. A handle is a counter value that is never reused, so
// a stale or doubled free finds nothing and is only counted, and a module that mistakes the
// handle for the address faults at once instead of working by luck.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "libxmlhost/xmlhost.h"

namespace {

// A fresh block is filled with this, not zero, so that a caller which must clear the block
// itself is seen to do so.
constexpr int FreshBlockFill = 0xA5;

std::mutex NativeLock;
std::unordered_map<uintptr_t, void*> Blocks;
uintptr_t LastHandle = 0;
int AllocsBeforeFailure = -1;  // -1: never fail
bool LockYieldsNull = false;
int Misuses = 0;

}  // namespace

void* SYSNativeAlloc(uint32_t size) {
  std::lock_guard<std::mutex> hold(NativeLock);
  if (AllocsBeforeFailure >= 0 && AllocsBeforeFailure-- == 0)
    return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (!block)
    return nullptr;
  std::memset(block, FreshBlockFill, size);
  uintptr_t handle = ++LastHandle;
  Blocks.emplace(handle, block);
  return reinterpret_cast<void*>(handle);
}

void* SYSNativeLock(void* handle) {
  std::lock_guard<std::mutex> hold(NativeLock);
  auto it = Blocks.find(reinterpret_cast<uintptr_t>(handle));
  if (it == Blocks.end()) {
    ++Misuses;
    return nullptr;
  }
  return LockYieldsNull ? nullptr : it->second;
}

void SYSNativeUnlock(void* handle) {
  std::lock_guard<std::mutex> hold(NativeLock);
  if (!Blocks.contains(reinterpret_cast<uintptr_t>(handle)))
    ++Misuses;
}

void SYSNativeFree(void* handle) {
  std::lock_guard<std::mutex> hold(NativeLock);
  auto it = Blocks.find(reinterpret_cast<uintptr_t>(handle));
  if (it == Blocks.end()) {
    ++Misuses;
    return;
  }
  std::free(it->second);
  Blocks.erase(it);
}

namespace xmlhost {

void FailAllocAfter(int n) {
  std::lock_guard<std::mutex> hold(NativeLock);
  AllocsBeforeFailure = n < 0 ? -1 : n;
}

void SetLockYieldsNull(bool on) {
  std::lock_guard<std::mutex> hold(NativeLock);
  LockYieldsNull = on;
}

int LiveNativeBlocks() {
  std::lock_guard<std::mutex> hold(NativeLock);
  return int(Blocks.size());
}

int NativeMisuses() {
  std::lock_guard<std::mutex> hold(NativeLock);
  return Misuses;
}

}  // namespace xmlhost
