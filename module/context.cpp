// SPDX-License-Identifier: MIT
// The filter context: allocation in host native memory, the routine table and the save block.
// The context is the module's only mutable state; nothing global is ever written.
#include <cstddef>
#include <cstring>

#include "module/exports.h"
#include "module/routines.h"
#include "xmlfilter/xmlfilter.h"

static_assert(offsetof(XmlProc, SavedPos) == 0 && offsetof(XmlProc, Mode) == 4 &&
              offsetof(XmlProc, InSingleQuote) == 6 && offsetof(XmlProc, InDoubleQuote) == 7 &&
              offsetof(XmlProc, FileId) == 8);
static_assert(offsetof(XmlProc, PacketOpen) == 10 && offsetof(XmlProc, EntityMissEnd) == 12 &&
              offsetof(XmlProc, EntityMissStart) == 52);
static_assert(offsetof(XmlProc, ReadChar) == 16 && offsetof(XmlProc, Reader) == 24 &&
              offsetof(XmlProc, PrevWidth) == 32 && offsetof(XmlProc, LastWidth) == 36 &&
              offsetof(XmlProc, PacketStart) == 40 && offsetof(XmlProc, XmpToObject) == 44 &&
              offsetof(XmlProc, XmpToProps) == 46 && offsetof(XmlProc, CharSet) == 48);
static_assert(offsetof(XmlProc, Routines) == 56 && offsetof(XmlProc, User1) == 1240 &&
              offsetof(XmlProc, User2) == 1248 && offsetof(XmlProc, NativeHandle) == 1256 &&
              sizeof(XmlProc) == 1264);
static_assert(offsetof(XmlProc, FileId) == SaveBlockSize);

XMLFILTER_EXPORT void SODummy(void) {}

XMLFILTER_EXPORT XmlProc* VwAllocProc(void) {
  void* handle = SYSNativeAlloc(uint32_t(sizeof(XmlProc)));
  if (handle == nullptr)
    return nullptr;
  // The host's lock is expected to succeed for a block it has just made; if it does not,
  // the block is given back so that nothing leaks.
  auto* proc = static_cast<XmlProc*>(SYSNativeLock(handle));
  if (proc == nullptr) {
    SYSNativeFree(handle);
    return nullptr;
  }
  std::memset(proc, 0, sizeof(XmlProc));
  proc->NativeHandle = handle;
  return proc;
}

// Freeing no context is harmless: hosts free what an allocation may not have given them.
XMLFILTER_EXPORT void VwFreeProc(XmlProc* proc) {
  if (proc == nullptr)
    return;
  AssertNotHeld(proc);
  void* handle = proc->NativeHandle;  // the record lives in the block about to be released
  if (handle == nullptr)
    return;
  // A stream the host never closed would leak with the record.
  if (proc->Reader != nullptr)
    VwStreamClose(nullptr, proc);
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
}

XMLFILTER_EXPORT void VwLocalUp(void* value, void** target, XmlProc* proc) {
  AssertNotHeld(proc);
  *target = value;
  for (int pos = 0; pos < XML_ROUTINE_COUNT; ++pos)
    if (pos < FirstReservedPos || pos > LastReservedPos)
      proc->Routines[pos] = reinterpret_cast<void*>(&SODummy);
}

XMLFILTER_EXPORT void VwLocalDown(void* value, void** target, XmlProc* proc) {
  AssertNotHeld(proc);
  *target = value;
}

XMLFILTER_EXPORT void VwSetSoRtn(uint16_t id, void* routine, XmlProc* proc) {
  AssertNotHeld(proc);
  if (routine == nullptr)
    routine = reinterpret_cast<void*>(&SODummy);
  if (id > MaxRoutineId || PositionOfId[id] < 0)
    return;
  proc->Routines[PositionOfId[id]] = routine;
  if (id == TwoPositionId)
    proc->Routines[PositionOfId[TwoPositionAlsoId]] = routine;
}

XMLFILTER_EXPORT void VwSetUser(void* user1, void* user2, XmlProc* proc) {
  AssertNotHeld(proc);
  proc->User1 = user1;
  proc->User2 = user2;
}

// SavedPos is copied on its own: a host that stops at every break calls VwStreamTell, which has
// just stored it, and then this; one load wider than that store would wait for the store to
// reach the cache (about 15 cycles) instead of taking the value from it.
XMLFILTER_EXPORT void VwGetData(void* save, XmlProc* proc) {
  AssertNotHeld(proc);
  auto* out = static_cast<uint8_t*>(save);
  uint32_t pos = proc->SavedPos;
  std::memcpy(out, &pos, sizeof pos);
  std::memcpy(out + sizeof pos, &proc->Mode, SaveBlockSize - sizeof pos);
}

XMLFILTER_EXPORT void VwSetData(void* save, XmlProc* proc) {
  AssertNotHeld(proc);
  std::memcpy(proc, save, SaveBlockSize);
  StartNewHistory(proc);
}
