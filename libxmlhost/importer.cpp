// SPDX-License-Identifier: MIT
// The XMP importer: reads the packet through the slots of the object it is handed, as the host
// would, and keeps it for the caller to take. The hook runs outside the lock, so it may call
// back into the stand-in.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libxmlhost/xmlhost.h"

namespace {

std::mutex ImportLock;
std::vector<xmlhost::ImportedPacket> Packets;
xmlhost::ImportHook Hook;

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
  xmlhost::ImportHook hook;
  {
    std::lock_guard<std::mutex> hold(ImportLock);
    if (Packets.size() == xmlhost::MaxKeptPackets)
      Packets.erase(Packets.begin());
    Packets.push_back({bytes, routines, user1, user2});
    hook = Hook;
  }
  if (hook)
    hook(bytes, routines, user1, user2);
  return rc == 0 ? 0 : 1;
}

namespace xmlhost {

std::vector<ImportedPacket> TakeImportedPackets() {
  std::lock_guard<std::mutex> hold(ImportLock);
  return std::exchange(Packets, {});
}

void SetImportHook(ImportHook hook) {
  std::lock_guard<std::mutex> hold(ImportLock);
  Hook = std::move(hook);
}

}  // namespace xmlhost
