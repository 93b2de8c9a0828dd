// SPDX-License-Identifier: MIT
// Internal to the module: the routine-id map and one small inline caller per host routine the
// module calls. Every call passes User1 and User2 last. The reserved positions are never
// written; after VwLocalUp every other position holds a callable routine, so call sites never
// test a position first.
#pragma once

#include <array>
#include <cstdint>

#include "xmlfilter/xmlfilter.h"

// SODummy stands in for every routine type. Calling it through another function type is
// defined in practice under the C calling convention, but clang's function-type check
// reports it, so the callers alone are exempt from that one check. The callers are always
// inlined: each is one indirect call, which the loops that hold the reader make in place.
#if defined(__clang__)
#define XMLFILTER_ROUTINE_CALL \
  inline __attribute__((always_inline)) __attribute__((no_sanitize("function")))
#else
#define XMLFILTER_ROUTINE_CALL inline __attribute__((always_inline))
#endif

// Routine ids come in runs that fill consecutive table positions.
struct IdRun {
  uint16_t FirstId, LastId, FirstPos;
};
constexpr IdRun IdRuns[] = {
    {1, 1, 0},       {138, 139, 1},   {129, 129, 3},   {146, 146, 4},   {131, 132, 5},
    {2, 3, 7},       {4, 4, 9},       {5, 26, 10},     {135, 136, 32},  {27, 30, 34},
    {113, 113, 38},  {109, 112, 39},  {31, 35, 43},    {104, 104, 48},  {36, 69, 49},
    {122, 122, 83},  {70, 75, 84},    {114, 114, 90},  {76, 103, 91},   {105, 108, 119},
    {115, 118, 123}, {121, 121, 129}, {123, 128, 130}, {130, 130, 136}, {133, 134, 137},
    {137, 137, 139}, {140, 140, 140}, {143, 143, 141}, {141, 142, 142}, {144, 145, 144},
    {147, 148, 146},
};
constexpr int MaxRoutineId = XML_ROUTINE_COUNT;  // ids 1 to 148 fill positions 0 to 147
constexpr auto PositionOfId = [] {
  std::array<int16_t, MaxRoutineId + 1> pos{};
  pos.fill(-1);  // -1: the id has no position (0, 119, 120)
  for (const IdRun& run : IdRuns)
    for (int id = run.FirstId; id <= run.LastId; ++id)
      pos[id] = int16_t(run.FirstPos + id - run.FirstId);
  return pos;
}();
static_assert(PositionOfId[0] == -1 && PositionOfId[119] == -1 && PositionOfId[120] == -1);
static_assert(PositionOfId[TwoPositionId] == 129 && PositionOfId[TwoPositionAlsoId] == 9);
static_assert([] {
  for (int16_t pos : PositionOfId)
    if (pos >= FirstReservedPos && pos <= LastReservedPos)
      return false;
  return true;
}());
static_assert(PositionOfId[EmitCharId] == EmitCharPos &&
              PositionOfId[EmitSpecialId] == EmitSpecialPos &&
              PositionOfId[EmitBreakId] == EmitBreakPos &&
              PositionOfId[EmitSectionStartId] == EmitSectionStartPos &&
              PositionOfId[EmitErrorId] == EmitErrorPos &&
              PositionOfId[EmitPropsBeginId] == EmitPropsBeginPos &&
              PositionOfId[EmitPropsEndId] == EmitPropsEndPos &&
              PositionOfId[EmitReadStartId] == EmitReadStartPos &&
              PositionOfId[EmitCharSetId] == EmitCharSetPos &&
              PositionOfId[EmitObjectBeginId] == EmitObjectBeginPos &&
              PositionOfId[EmitObjectRefId] == EmitObjectRefPos &&
              PositionOfId[EmitSectionFlagsId] == EmitSectionFlagsPos &&
              PositionOfId[EmitObjectRangeId] == EmitObjectRangePos &&
              PositionOfId[EmitObjectEndId] == EmitObjectEndPos);

template <typename Fn>
inline Fn RoutineAt(const XmlProc* proc, int pos) {
  return reinterpret_cast<Fn>(proc->Routines[pos]);
}

XMLFILTER_ROUTINE_CALL void EmitChar(XmlProc* proc, uint16_t c) {
  RoutineAt<EmitCharFn>(proc, EmitCharPos)(c, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitSpecial(XmlProc* proc, uint16_t code) {
  RoutineAt<EmitSpecialFn>(proc, EmitSpecialPos)(code, proc->User1, proc->User2);
}
// The answer means nothing when the host left the position at SODummy, which returns
// nothing; the read loop handles that case itself (BreakAnswer in stream.cpp).
XMLFILTER_ROUTINE_CALL int32_t EmitBreak(XmlProc* proc, uint16_t kind) {
  return RoutineAt<EmitBreakFn>(proc, EmitBreakPos)(kind, 0, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitSectionStart(XmlProc* proc) {
  RoutineAt<EmitSectionStartFn>(proc, EmitSectionStartPos)(0, 0, 0, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitError(XmlProc* proc, uint32_t code) {
  RoutineAt<EmitErrorFn>(proc, EmitErrorPos)(code, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitPropsBegin(XmlProc* proc) {
  RoutineAt<EmitPropsBeginFn>(proc, EmitPropsBeginPos)(XmpPropertySet, XmpPropertyKind, 0,
                                                       proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitPropsEnd(XmlProc* proc) {
  RoutineAt<EmitPropsEndFn>(proc, EmitPropsEndPos)(XmpPropertySet, XmpPropertyKind, proc->User1,
                                                   proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitReadStart(XmlProc* proc) {
  RoutineAt<EmitReadStartFn>(proc, EmitReadStartPos)(ReadStartValue, 0, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitCharSet(XmlProc* proc, uint32_t id) {
  RoutineAt<EmitCharSetFn>(proc, EmitCharSetPos)(id, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitObjectBegin(XmlProc* proc, uint32_t* id) {
  RoutineAt<EmitObjectBeginFn>(proc, EmitObjectBeginPos)(id, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitObjectRef(XmlProc* proc, uint32_t id) {
  RoutineAt<EmitObjectRefFn>(proc, EmitObjectRefPos)(id, 0, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitSectionFlags(XmlProc* proc, uint32_t flags) {
  RoutineAt<EmitSectionFlagsFn>(proc, EmitSectionFlagsPos)(flags, proc->User1, proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitObjectRange(XmlProc* proc, uint32_t kind, uint32_t start,
                                            uint32_t length) {
  RoutineAt<EmitObjectRangeFn>(proc, EmitObjectRangePos)(kind, start, length, proc->User1,
                                                         proc->User2);
}
XMLFILTER_ROUTINE_CALL void EmitObjectEnd(XmlProc* proc) {
  RoutineAt<EmitObjectEndFn>(proc, EmitObjectEndPos)(proc->User1, proc->User2);
}
