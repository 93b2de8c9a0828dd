// SPDX-License-Identifier: MIT
// Stand-in host: the host functions of host/host.h over the process heap, plus the knobs that
// tests and tools turn. Tests and tools link it; the module never does. The knobs are
// process-wide and guarded by a mutex, so several contexts may run on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xmlfilter/host.h"

namespace xmlhost {

// Native memory. Handles are small integers in disguise, never the block's address.
void FailAllocAfter(int n);       // the (n+1)-th SYSNativeAlloc from now fails; -1 never
void SetLockYieldsNull(bool on);  // SYSNativeLock answers null
int LiveNativeBlocks();           // allocated and not yet freed
int NativeMisuses();              // lock, unlock or free of a handle not (or no longer) live

// Global options. Option 112 is unset (and so fails) until set.
void SetBufferKb(uint32_t kb);
// Option 112 as the calling thread sees it, over the process-wide value: a host that drives
// each document on one thread can give each its own buffer size. 0 takes the override away.
void SetThreadBufferKb(uint32_t kb);
void SetOptionFails(bool on);  // UTGetGlobalOption answers non-zero for every id
void ResetOptions();

// I/O objects. Both kinds support Open of kind 8 (a sub-object over a byte range of the same
// data) and the 64-bit Seek64/Tell64; Close releases the object. A memory object copies the
// bytes it is given. NewFileIo returns null when the file cannot be opened.
HostIo* NewMemIo(const void* data, size_t size);
// Over bytes that stay the caller's, unchanged, until the object and every range opened from
// it are closed: no copy.
HostIo* NewBorrowedMemIo(const void* data, size_t size);
HostIo* NewFileIo(const char* path);
// Over a regular file already open: the object reads a duplicate of fd with pread, so the
// caller's descriptor, and its offset, stay as they were. Null for anything but a regular file.
HostIo* NewFdIo(int fd);
uint64_t IoSize(HostIo* io);  // size of the data the object reads
void FailRangeOpen(bool on);  // Open of kind 8 answers non-zero on every object

// The XMP importer. It reads the whole packet through the I/O object it is given and keeps
// the bytes with the routine table and user values it was called with.
struct ImportedPacket {
  std::string Bytes;
  void* Routines;
  void* User1;
  void* User2;
};
std::vector<ImportedPacket> TakeImportedPackets();  // returns and forgets what was kept
// Only the latest packets are kept, so a long run that never takes them stays bounded.
constexpr size_t MaxKeptPackets = 1024;
// Called after the packet was read, with the same arguments; replaces the default of keeping
// nothing more. Tools use it to parse the packet.
using ImportHook =
    std::function<void(const std::string& bytes, void* routines, void* user1, void* user2)>;
void SetImportHook(ImportHook hook);

}  // namespace xmlhost
