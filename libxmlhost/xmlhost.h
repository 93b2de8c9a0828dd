// SPDX-License-Identifier: MIT
// Stand-in host: the host functions of host/host.h over the process heap, plus the knobs that
// tests and tools turn. Tests and tools link it; the module never does. The knobs are
// process-wide and safe to turn from any thread; several contexts may run on several threads,
// and a document driven on one thread takes no lock that another thread's document takes. Every
// lock is held only within a call and is free in both processes after a fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xmlfilter/host.h"

namespace xmlhost {

// Native memory. Handles are numbers in disguise, never the block's address nor any address.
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
// Over a regular file of this size open for reading, whose descriptor the object takes over
// and closes with the last object over it. Null, with errno set and fd still the caller's,
// when there is no memory.
HostIo* AdoptFdIo(int fd, uint64_t size);
uint64_t IoSize(HostIo* io);  // size of the data the object reads
void FailRangeOpen(bool on);  // Open of kind 8 answers non-zero on every object
// What reading the data behind an object (or any range of it) has met: the errno of the first
// read that failed, and whether the file was found shorter than it was when the object was
// made, with its size then. A read that fails answers 1; one that finds the file short gives
// what is there, as at the end of data. Both are the input's fault, not the reader's.
struct IoFault {
  int Errno = 0;
  bool Shrank = false;
  uint64_t SizeNow = 0;
};
IoFault FaultOf(HostIo* io);

// The XMP importer. It reads the whole packet through the I/O object it is given and keeps
// the bytes with the routine table and user values it was called with.
struct ImportedPacket {
  std::string Bytes;
  void* Routines;
  void* User1;
  void* User2;
};
std::vector<ImportedPacket> TakeImportedPackets();  // returns and forgets what was kept
// Only the latest packets are kept, as many as fit in this many bytes and at least the last
// one, so a long run that never takes them stays bounded by its largest packet.
constexpr size_t MaxKeptBytes = size_t(1) << 20;
// Called after the packet was read and kept, with the same arguments. Tests use it to look
// at the host's state while the importer runs.
using ImportHook =
    std::function<void(const std::string& bytes, void* routines, void* user1, void* user2)>;
void SetImportHook(ImportHook hook);
// A host library that marks each of its contexts with a User2 of its own claims the packets
// of those contexts: they go to take, as they come, and are neither kept nor shown to the
// hook; no lock is taken for them. A second claim of a tag replaces its function. False when
// tag or take is null, or MaxImportClaims tags are claimed already.
using ImportClaim = void (*)(const std::string& bytes, void* routines, void* user1);
constexpr int MaxImportClaims = 8;
bool ClaimImports(const void* tag, ImportClaim take);

}  // namespace xmlhost
