// SPDX-License-Identifier: MIT
// What the module tells the host before any context exists: its entry-point table, its sizes,
// file-type ids and build stamp, and the exported read-only tables.
#include <array>
#include <cstddef>
#include <cstring>

#include "module/charsets.h"
#include "module/entities.h"
#include "module/exports.h"
#include "xmlfilter/xmlfilter.h"

static_assert(sizeof(XmlInitRow) == 56 && sizeof(XmlOverlayRow) == 36);

namespace {

// A character-set row of XmlInit, from the list of module/charsets.h.
constexpr XmlInitRow CharSetRowAt(int i) {
  XmlInitRow row{};  // the name NUL-padded to the end of its field
  for (int c = 0; CharSetRows[i].Name[c] != '\0'; ++c)
    row.Name[c] = CharSetRows[i].Name[c];
  row.Value = CharSetRows[i].Id;
  return row;
}

}  // namespace

XMLFILTER_EXPORT const XmlInitRow XmlInit[23] = {
    EntityRows[0], EntityRows[1], EntityRows[2], EntityRows[3], EntityRows[4],
    // The character sets, in the order of their list.
    CharSetRowAt(0), CharSetRowAt(1), CharSetRowAt(2), CharSetRowAt(3), CharSetRowAt(4),
    CharSetRowAt(5), CharSetRowAt(6), CharSetRowAt(7), CharSetRowAt(8), CharSetRowAt(9),
    CharSetRowAt(10), CharSetRowAt(11), CharSetRowAt(12), CharSetRowAt(13), CharSetRowAt(14),
    CharSetRowAt(15), CharSetRowAt(16), CharSetRowAt(17)};
static_assert(sizeof(XmlInit) == 1288 && FirstCharSetRow + CharSetRowCount == 23);

XMLFILTER_EXPORT const XmlOverlayRow VwXmlOverlayId[10] = {
    {1150, "xXML"}, {2001, "xXML"}, {2002, "xXML"}, {2003, "xXML"}, {2004, "xXML"},
    {2005, "xXML"}, {2006, "xXML"}, {2008, "xXML"}, {2030, "xXML"}, {2010, "xXML"},
};
static_assert(sizeof(VwXmlOverlayId) == 360);

// A leading NUL, so the marker reads as an empty string, then the marker and its NUL.
static const char VersionMarker[] = "\0ZEP_VER=8.5.4.7.1808200001";
static_assert(sizeof(VersionMarker) == 28);
XMLFILTER_EXPORT const char* const version = VersionMarker;

namespace {

// The build stamp is fixed, matching the version marker, so that builds are reproducible.
constexpr char BuildDate[12] = "Aug 20 2018";
constexpr char BuildTime[9] = "15:55:11";
constexpr uint32_t ModuleMarker = 0x584D4C46;  // "XMLF", the same on every call

template <typename T>
void Put(void* dest, T value) {
  std::memcpy(dest, &value, sizeof value);
}

}  // namespace

XMLFILTER_EXPORT void VwStreamReadRecord(void) {}
XMLFILTER_EXPORT int32_t VwDoSpecial(void) { return 0; }
XMLFILTER_EXPORT void VwGetSectionDataFunc(void) {}
XMLFILTER_EXPORT void VwSetSectionDataFunc(void) {}

// Positions beyond what the level allows keep the host's values; the last ones are cleared
// whatever the level.
XMLFILTER_EXPORT void VwGetRtns(void** table, uint16_t level) {
  for (int i = FirstAlwaysClearedPos; i < EntryTableSize; ++i)
    table[i] = nullptr;
  if (level < EntryLevelCore)
    return;
  void* core[CoreEntryCount] = {};
  core[VwStreamOpenPos] = reinterpret_cast<void*>(&VwStreamOpen);
  core[VwStreamSectionPos] = reinterpret_cast<void*>(&VwStreamSection);
  core[VwStreamReadPos] = reinterpret_cast<void*>(&VwStreamRead);
  core[VwStreamTellPos] = reinterpret_cast<void*>(&VwStreamTell);
  core[VwStreamSeekPos] = reinterpret_cast<void*>(&VwStreamSeek);
  core[VwGetInfoPos] = reinterpret_cast<void*>(&VwGetInfo);
  core[VwGetDataPos] = reinterpret_cast<void*>(&VwGetData);
  core[VwSetDataPos] = reinterpret_cast<void*>(&VwSetData);
  core[VwLocalUpPos] = reinterpret_cast<void*>(&VwLocalUp);
  core[VwLocalDownPos] = reinterpret_cast<void*>(&VwLocalDown);
  core[VwAllocProcPos] = reinterpret_cast<void*>(&VwAllocProc);
  core[VwFreeProcPos] = reinterpret_cast<void*>(&VwFreeProc);
  core[VwSetUserPos] = reinterpret_cast<void*>(&VwSetUser);
  core[VwSetSoRtnPos] = reinterpret_cast<void*>(&VwSetSoRtn);
  core[VwStreamClosePos] = reinterpret_cast<void*>(&VwStreamClose);
  core[VwStreamReadRecordPos] = reinterpret_cast<void*>(&VwStreamReadRecord);
  for (int i = 0; i < CoreEntryCount; ++i)
    table[i] = core[i];
  if (level < EntryLevelDoSpecial)
    return;
  table[VwDoSpecialPos] = reinterpret_cast<void*>(&VwDoSpecial);
  if (level < EntryLevelClears19)
    return;
  for (int i = FirstClears19Pos; i <= LastClears19Pos; ++i)
    table[i] = nullptr;
  if (level < EntryLevelClears23)
    return;
  for (int i = FirstClears23Pos; i <= LastClears23Pos; ++i)
    table[i] = nullptr;
}
static_assert(VwStreamReadRecordPos < CoreEntryCount && VwDoSpecialPos == CoreEntryCount &&
              FirstClears19Pos == VwDoSpecialPos + 1 && FirstClears23Pos == LastClears19Pos + 1 &&
              FirstAlwaysClearedPos == LastClears23Pos + 1 && EntryTableSize == 36);

XMLFILTER_EXPORT int32_t VwGetInfo(void* dest, uint16_t id) {
  constexpr int fileTypes = int(std::size(VwXmlOverlayId));
  constexpr uint16_t filterState = offsetof(XmlProc, Routines);
  static_assert(InfoId13 == InfoLastId);
  switch (id) {
    case InfoSaveBlockSize:
      Put<uint16_t>(dest, SaveBlockSize);
      return 1;
    case InfoFilterStateSize:
      Put<uint16_t>(dest, filterState);
      return 1;
    case InfoXmlInitSize:
      Put<uint16_t>(dest, uint16_t(sizeof XmlInit));
      return 1;
    case InfoId4:
      Put<uint16_t>(dest, Info4Value);
      return 1;
    case InfoId5:
      Put<uint16_t>(dest, Info5Value);
      return 1;
    case InfoFileTypeCount:
      Put<uint16_t>(dest, fileTypes);
      return 1;
    case InfoFileTypes:
      for (int i = 0; i < fileTypes; ++i)
        Put<uint16_t>(static_cast<uint8_t*>(dest) + 2 * i, VwXmlOverlayId[i].FileId);
      return 1;
    case InfoBuildDate:
      std::memcpy(dest, BuildDate, sizeof BuildDate);
      return 1;
    case InfoBuildTime:
      std::memcpy(dest, BuildTime, sizeof BuildTime);
      return 1;
    case InfoId10:
    case InfoId11:
      Put<uint16_t>(dest, 0);
      return 1;
    case InfoMarker:
      Put<uint32_t>(dest, ModuleMarker);
      return 1;
    case InfoId13:
      Put<uint32_t>(dest, 0);
      return 1;
    default:
      return 0;
  }
}
