// SPDX-License-Identifier: MIT
// Host native memory over the process heap. A handle is never reused, so a stale or doubled
// free finds nothing and is only counted, and it is no address a process can reach (bit 63 set,
// the bits below it clear up to bit 47), so a module that mistakes the handle for the address
// faults at once instead of working by luck.
//
// Each thread registers its blocks in a shard of its own, whose lock no other thread takes
// unless it locks or frees a block of that thread: a document driven on one thread, as every
// host here does, touches nothing that another thread holds. A shard outlives its thread and
// passes to the next thread that starts, with its count of handles, so no handle comes twice.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libxmlhost/xmlhost.h"

namespace {

// A fresh block is filled with this, not zero, so that a caller which must clear the block
// itself is seen to do so.
constexpr int FreshBlockFill = 0xA5;

// Handle: HandleTag | count within the shard << ShardBits | shard number (from 1).
constexpr uint64_t HandleTag = uint64_t(1) << 63;
constexpr int ShardBits = 10;
constexpr int MaxShards = (1 << ShardBits) - 1;

struct Shard {
  std::mutex Lock;
  std::unordered_map<uint64_t, void*> Blocks;
  uint64_t Made = 0;  // handles given out
};

// Shards are made under RegistryLock and never freed; ShardTable[n] is shard n + 1.
std::mutex RegistryLock;
std::array<std::atomic<Shard*>, MaxShards> ShardTable{};
int ShardsMade = 0;
std::vector<int> FreeShards;  // numbers of shards whose thread has ended
int NextShared = 0;           // when every shard is taken: the one to share next

std::atomic<int> AllocsBeforeFailure{-1};  // -1: never fail
std::atomic<bool> LockYieldsNull{false};
std::atomic<int> Misuses{0};

// A fork copies every lock in the state it is in, and the threads that hold one do not come
// along: take them all around the fork, so each is free in both processes afterwards.
void LockAllForFork() {
  RegistryLock.lock();
  for (int n = 0; n < ShardsMade; ++n)
    ShardTable[n].load(std::memory_order_relaxed)->Lock.lock();
}
void UnlockAllAfterFork() {
  for (int n = ShardsMade; n-- > 0;)
    ShardTable[n].load(std::memory_order_relaxed)->Lock.unlock();
  RegistryLock.unlock();
}
[[maybe_unused]] const int ForkHandlers =
    pthread_atfork(LockAllForFork, UnlockAllAfterFork, UnlockAllAfterFork);

int TakeShard() {
  std::lock_guard<std::mutex> hold(RegistryLock);
  if (!FreeShards.empty()) {
    int number = FreeShards.back();
    FreeShards.pop_back();
    return number;
  }
  if (ShardsMade == MaxShards) {
    NextShared = NextShared % MaxShards + 1;
    return -NextShared;  // shared with a live thread: not given back at its end
  }
  ShardTable[ShardsMade].store(new Shard, std::memory_order_release);
  return ++ShardsMade;
}

struct ThreadShard {
  int Number = 0;  // 0 none yet; negative: a shared one
  ~ThreadShard() {
    if (Number <= 0)
      return;
    std::lock_guard<std::mutex> hold(RegistryLock);
    FreeShards.push_back(Number);
  }
};
thread_local ThreadShard OwnShard;

Shard* ShardNumbered(int number) { return ShardTable[number - 1].load(std::memory_order_acquire); }

int OwnShardNumber() {
  if (OwnShard.Number == 0)
    OwnShard.Number = TakeShard();
  return OwnShard.Number < 0 ? -OwnShard.Number : OwnShard.Number;
}

// The shard a handle names, or null for anything that no allocation gave out. A shard, once
// in the table, stays there, so no lock is needed to find it.
Shard* ShardOf(void* handle) {
  uint64_t h = reinterpret_cast<uintptr_t>(handle);
  int number = int(h & MaxShards);
  if ((h & HandleTag) == 0 || number == 0)
    return nullptr;
  return ShardNumbered(number);
}

bool FailThisAlloc() {
  int left = AllocsBeforeFailure.load(std::memory_order_relaxed);
  while (left >= 0)
    if (AllocsBeforeFailure.compare_exchange_weak(left, left - 1))
      return left == 0;
  return false;
}

}  // namespace

void* SYSNativeAlloc(uint32_t size) {
  if (FailThisAlloc())
    return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (!block)
    return nullptr;
  std::memset(block, FreshBlockFill, size);
  int number = OwnShardNumber();
  Shard* shard = ShardNumbered(number);
  std::lock_guard<std::mutex> hold(shard->Lock);
  uint64_t handle = HandleTag | ++shard->Made << ShardBits | uint64_t(number);
  shard->Blocks.emplace(handle, block);
  return reinterpret_cast<void*>(handle);
}

void* SYSNativeLock(void* handle) {
  Shard* shard = ShardOf(handle);
  if (!shard) {
    ++Misuses;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(shard->Lock);
  auto it = shard->Blocks.find(reinterpret_cast<uintptr_t>(handle));
  if (it == shard->Blocks.end()) {
    ++Misuses;
    return nullptr;
  }
  return LockYieldsNull.load(std::memory_order_relaxed) ? nullptr : it->second;
}

void SYSNativeUnlock(void* handle) {
  Shard* shard = ShardOf(handle);
  if (!shard) {
    ++Misuses;
    return;
  }
  std::lock_guard<std::mutex> hold(shard->Lock);
  if (!shard->Blocks.contains(reinterpret_cast<uintptr_t>(handle)))
    ++Misuses;
}

void SYSNativeFree(void* handle) {
  Shard* shard = ShardOf(handle);
  if (!shard) {
    ++Misuses;
    return;
  }
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> hold(shard->Lock);
    auto it = shard->Blocks.find(reinterpret_cast<uintptr_t>(handle));
    if (it == shard->Blocks.end()) {
      ++Misuses;
      return;
    }
    block = it->second;
    shard->Blocks.erase(it);
  }
  std::free(block);
}

namespace xmlhost {

void FailAllocAfter(int n) { AllocsBeforeFailure.store(n < 0 ? -1 : n); }

void SetLockYieldsNull(bool on) { LockYieldsNull.store(on); }

int LiveNativeBlocks() {
  std::lock_guard<std::mutex> hold(RegistryLock);
  size_t live = 0;
  for (int n = 0; n < ShardsMade; ++n) {
    Shard* shard = ShardTable[n].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> holdShard(shard->Lock);
    live += shard->Blocks.size();
  }
  return int(live);
}

int NativeMisuses() { return Misuses.load(); }

}  // namespace xmlhost
