// SPDX-License-Identifier: MIT
// The XMP importer: reads the packet through the slots of the object it is handed, as the host
// would, and gives it to the claim of its User2, else keeps it for the caller to take. The hook
// and the claims run outside the lock, so they may call back into the stand-in.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libxmlhost/xmlhost.h"

namespace {

std::mutex ImportLock;
std::deque<xmlhost::ImportedPacket> Packets;
size_t KeptBytes = 0;
xmlhost::ImportHook Hook;

// Filled once each, under ImportLock; read without it. Tag is stored last.
struct Claim {
  std::atomic<const void*> Tag{nullptr};
  std::atomic<xmlhost::ImportClaim> Take{nullptr};
};
std::array<Claim, xmlhost::MaxImportClaims> Claims;

// A fork while another thread holds the lock would leave it held in the child for good.
[[maybe_unused]] const int ForkHandlers = pthread_atfork(
    [] { ImportLock.lock(); }, [] { ImportLock.unlock(); }, [] { ImportLock.unlock(); });

xmlhost::ImportClaim ClaimOf(const void* user2) {
  for (const Claim& c : Claims) {
    const void* tag = c.Tag.load(std::memory_order_acquire);
    if (!tag)
      break;
    if (tag == user2)
      return c.Take.load(std::memory_order_relaxed);
  }
  return nullptr;
}

}  // namespace

// Keeps whatever was read even when a Seek or Read fails, so the call itself is always seen;
// the result then is 1.
int32_t XMPSPutDocPropsImp(HostIo* io, void* routines, void* user1, void* user2) {
  if (!io || !io->Seek || !io->Read)
    return 1;
  std::string bytes;
  int32_t rc = io->Seek(io, 0, 0);
  uint8_t chunk[4096];
  while (rc == 0) {
    uint32_t count = 0;
    rc = io->Read(io, chunk, sizeof chunk, &count);
    if (rc != 0 || count == 0)
      break;
    bytes.append(reinterpret_cast<const char*>(chunk), std::min<size_t>(count, sizeof chunk));
  }
  if (xmlhost::ImportClaim take = ClaimOf(user2)) {
    take(bytes, routines, user1);
    return rc == 0 ? 0 : 1;
  }
  xmlhost::ImportHook hook;
  {
    std::lock_guard<std::mutex> hold(ImportLock);
    hook = Hook;
    KeptBytes += bytes.size();
    Packets.push_back({bytes, routines, user1, user2});
    while (Packets.size() > 1 && KeptBytes > xmlhost::MaxKeptBytes) {
      KeptBytes -= Packets.front().Bytes.size();
      Packets.pop_front();
    }
  }
  if (hook)
    hook(bytes, routines, user1, user2);
  return rc == 0 ? 0 : 1;
}

namespace xmlhost {

std::vector<ImportedPacket> TakeImportedPackets() {
  std::lock_guard<std::mutex> hold(ImportLock);
  std::vector<ImportedPacket> out(std::make_move_iterator(Packets.begin()),
                                  std::make_move_iterator(Packets.end()));
  Packets.clear();
  KeptBytes = 0;
  return out;
}

void SetImportHook(ImportHook hook) {
  std::lock_guard<std::mutex> hold(ImportLock);
  Hook = std::move(hook);
}

bool ClaimImports(const void* tag, ImportClaim take) {
  if (!tag || !take)
    return false;
  std::lock_guard<std::mutex> hold(ImportLock);
  for (Claim& c : Claims) {
    const void* held = c.Tag.load(std::memory_order_relaxed);
    if (held == tag) {
      c.Take.store(take, std::memory_order_relaxed);
      return true;
    }
    if (held)
      continue;
    c.Take.store(take, std::memory_order_relaxed);
    c.Tag.store(tag, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace xmlhost
