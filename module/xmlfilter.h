/* SPDX-License-Identifier: MIT */
/* The XML filter module's exports and its context record XmlProc, as a host sees them.
 * Plain C that also compiles as C++. Every entry point that works on a document takes the
 * context last. The layout of XmlProc is part of the contract with the host and its XMP
 * importer (LP64: filter state 56 bytes, Routines at 56, NativeHandle at 1256). */
#ifndef XMLFILTER_MODULE_H
#define XMLFILTER_MODULE_H

#include <stdint.h>

#include <xmlfilter/constants.h>
#include <xmlfilter/host.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The routine table: XML_ROUTINE_COUNT positions, each a host routine's address. Positions
 * 127 and 128 are reserved: no id reaches them and the module never writes them. */
#define XML_ROUTINE_COUNT 148
XMLFILTER_CONSTANTS(int, FirstReservedPos = 127, LastReservedPos = 128)
/* Id 121 is the one id that writes two positions: its own (129) and then that of id 4 (9), so
 * that installing it after id 4 replaces id 4's routine too. The module calls neither. */
XMLFILTER_CONSTANTS(uint16_t, TwoPositionId = 121, TwoPositionAlsoId = 4)

typedef struct XmlProc XmlProc;
typedef struct ByteReader ByteReader;
/* A decoder: the low 16 bits of the result are the next character, 0xFFFF end of data. */
typedef int32_t (*ReadCharFn)(XmlProc* proc);

struct XmlProc {
  /* Filter state, cleared by every open. The first four fields are the save block. */
  uint32_t SavedPos;         /* offset where the next read resumes; VwStreamTell stores here */
  uint16_t Mode;             /* ModeKindMask: the encoding kind (ModeKind...); ModeInComment */
  uint8_t InSingleQuote;     /* 1 inside an apostrophe-quoted value, else 0 */
  uint8_t InDoubleQuote;     /* 1 inside a value quoted with quotation marks, else 0 */
  uint16_t FileId;           /* the file-type id given to VwStreamOpen; never read again */
  uint8_t PacketOpen;        /* an XMP header was seen and its packet not yet handed off */
  uint8_t EntityMissDecoder; /* decoder of the remembered failed reference scan, 0 none */
  uint32_t EntityMissEnd;    /* where that scan met end of data */
  /* The installed decoder; null until an open chooses one, and VwStreamRead refuses to read
   * without it. In ISO-2022-JP documents the escape step switches it. */
  ReadCharFn ReadChar;
  ByteReader* Reader;   /* owned from VwStreamOpen to VwStreamClose (or VwFreeProc); else null */
  int32_t PrevWidth;    /* bytes of the character before the last: UngetChar's second step */
  int32_t LastWidth;    /* bytes of the last character (0 at end of data): UngetChar's first */
  uint32_t PacketStart; /* offset of the open XMP packet's "<?"; 0 when none is open */
  uint16_t XmpToObject; /* 1: XMP packets go to the host as byte-range objects */
  uint16_t XmpToProps;  /* 1: XMP packets go to the importer (wins over XmpToObject) */
  /* The document's host character-set id, or 0 when a byte-order mark decided: then the
   * section announces UnicodeCharSet, and character references go out without a switch to
   * UnicodeCharSet and back, since there is nothing to switch back to. Without a mark it is
   * never 0 (UnicodeCharSet for UTF-8, UTF-16 and the sets read through tables). */
  uint32_t CharSet;
  uint32_t EntityMissStart; /* where that scan began, just after its "&" */
  /* Host routines by position, and the values passed back on every routine call. */
  void* Routines[XML_ROUTINE_COUNT]; /* filled by VwLocalUp and VwSetSoRtn; the host's */
  void* User1;                       /* first user value of every routine call */
  void* User2;                       /* second user value of every routine call */
  void* NativeHandle;                /* the host block holding this record, for VwFreeProc */
};

/* Saved positions are 32-bit, so a document ends, for the module, at ReadLimitOffset
 * (4 GiB less one byte): it reads no byte at or beyond that offset, and every position it
 * stores in SavedPos is at most that offset. */
#ifdef __cplusplus
static constexpr uint32_t ReadLimitOffset = 0xFFFFFFFFu;
#else
#define ReadLimitOffset 0xFFFFFFFFu /* above the range of a C enumeration constant */
#endif

/* Host character-set ids that the module itself relies on. */
XMLFILTER_CONSTANTS(uint32_t, UnicodeCharSet = 0x14B00000u)
XMLFILTER_CONSTANTS(uint32_t, Iso2022JpCharSet = 0x0F0C0000u)

/* Mode: the low byte (ModeKindMask) is the encoding kind: codes of CharSet's set, UTF-8,
 * UTF-16 of either byte order, or single bytes, gb18030 or GBK read through a table into
 * UTF-16 code units. ModeInComment is set while the markup scanner is inside a comment. */
XMLFILTER_CONSTANTS(uint16_t, ModeKindCharSet = 0, ModeKindUtf8 = 1, ModeKindUtf16BE = 2,
                    ModeKindUtf16LE = 3, ModeKindTable = 4)
XMLFILTER_CONSTANTS(uint16_t, ModeKindMask = 0x00FF, ModeInComment = 0x0100)

/* The save block: the first SaveBlockSize bytes of XmlProc (SavedPos, Mode, InSingleQuote,
 * InDoubleQuote), which VwGetData and VwSetData move. */
XMLFILTER_CONSTANTS(uint16_t, SaveBlockSize = 8)

/* VwStreamOpen results besides 0. OpenDeclarationUnclosed: the document starts with "<?xml" and
 * white space, and no '>' comes among the 1021 characters after "<?xml". */
XMLFILTER_CONSTANTS(int32_t,
                    OpenDeclarationUnclosed = 9, /* the XML declaration's '>' missing or too far */
                    OpenNoMemory = 1)            /* the reader or its buffer could not be had */

/* VwStreamRead results that do not come from the host's break routine. ReadNoStream: no
 * reader, or the open failed, and nothing was read. ReadStoppedAtEnd: with EmitBreak left at
 * SODummy a kind-1 break goes on, and the end of data stops the call so. */
XMLFILTER_CONSTANTS(uint16_t, ReadNoStream = 0xFFFF, ReadStoppedAtEnd = 2)

/* Host routine ids that the module calls, and the table positions they map to. */
XMLFILTER_CONSTANTS(uint16_t, EmitCharId = 1, EmitSpecialId = 2, EmitBreakId = 5)
XMLFILTER_CONSTANTS(uint16_t, EmitSectionStartId = 18, EmitErrorId = 20, EmitPropsBeginId = 49)
XMLFILTER_CONSTANTS(uint16_t, EmitPropsEndId = 50, EmitReadStartId = 88, EmitCharSetId = 90)
XMLFILTER_CONSTANTS(uint16_t, EmitObjectBeginId = 96, EmitObjectRefId = 123,
                    EmitSectionFlagsId = 142)
XMLFILTER_CONSTANTS(uint16_t, EmitObjectRangeId = 147, EmitObjectEndId = 148)

XMLFILTER_CONSTANTS(int, EmitCharPos = 0, EmitSpecialPos = 7, EmitBreakPos = 10)
XMLFILTER_CONSTANTS(int, EmitSectionStartPos = 23, EmitErrorPos = 25, EmitPropsBeginPos = 62)
XMLFILTER_CONSTANTS(int, EmitPropsEndPos = 63, EmitReadStartPos = 103, EmitCharSetPos = 105)
XMLFILTER_CONSTANTS(int, EmitObjectBeginPos = 111, EmitObjectRefPos = 130,
                    EmitSectionFlagsPos = 143)
XMLFILTER_CONSTANTS(int, EmitObjectRangePos = 146, EmitObjectEndPos = 147)

/* VwGetInfo ids, and what each writes at the start of the host's buffer. Ids 4, 5, 10, 11 and
 * 13 are fixed numbers whose meaning only hosts know: the module supplies them as they are. */
/* clang-format off */
XMLFILTER_CONSTANTS(uint16_t,
                    InfoSaveBlockSize = 1,   /* u16: SaveBlockSize */
                    InfoFilterStateSize = 2, /* u16: the bytes of XmlProc before Routines */
                    InfoXmlInitSize = 3,     /* u16: the bytes of XmlInit */
                    InfoId4 = 4,             /* u16: Info4Value */
                    InfoId5 = 5,             /* u16: Info5Value */
                    InfoFileTypeCount = 6,   /* u16: the number of ids InfoFileTypes writes */
                    InfoFileTypes = 7,       /* u16 each: VwXmlOverlayId's ids, row order */
                    InfoBuildDate = 8,       /* "Mmm dd yyyy" and a NUL */
                    InfoBuildTime = 9,       /* "hh:mm:ss" and a NUL */
                    InfoId10 = 10,           /* u16: 0 */
                    InfoId11 = 11,           /* u16: 0 */
                    InfoMarker = 12,         /* u32: the module's fixed marker */
                    InfoId13 = 13,           /* u32: 0 */
                    InfoLastId = 13)         /* every id above answers 0, as does id 0 */
/* clang-format on */
XMLFILTER_CONSTANTS(uint16_t, Info4Value = 400, Info5Value = 440) /* meaning unknown; hosts ask */

/* VwGetRtns: the host's entry-point table has room for EntryTableSize positions. A level from
 * EntryLevelCore writes the CoreEntryCount positions from 0: the entry points of the stream and
 * the context at the positions below, null at 15 and 16. A level from EntryLevelDoSpecial also
 * writes VwDoSpecial, from EntryLevelClears19 it also clears the positions FirstClears19Pos to
 * LastClears19Pos, and from EntryLevelClears23 FirstClears23Pos to LastClears23Pos. The
 * positions from FirstAlwaysClearedPos to the end are cleared at every level, and every other
 * position keeps the host's value. Which hosts ask for which level is theirs to know. */
XMLFILTER_CONSTANTS(int, EntryTableSize = 36)
XMLFILTER_CONSTANTS(uint16_t, EntryLevelCore = 1, EntryLevelDoSpecial = 19)
XMLFILTER_CONSTANTS(uint16_t, EntryLevelClears19 = 23, EntryLevelClears23 = 30)
/* clang-format off */
XMLFILTER_CONSTANTS(int,
                    VwStreamOpenPos = 0, VwStreamSectionPos = 1, VwStreamReadPos = 2,
                    VwStreamTellPos = 3, VwStreamSeekPos = 4, VwGetInfoPos = 5, VwGetDataPos = 6,
                    VwSetDataPos = 7, VwLocalUpPos = 8, VwLocalDownPos = 9, VwAllocProcPos = 10,
                    VwFreeProcPos = 11, VwSetUserPos = 12, VwSetSoRtnPos = 13,
                    VwStreamClosePos = 14, VwStreamReadRecordPos = 17, VwDoSpecialPos = 18)
XMLFILTER_CONSTANTS(int,
                    CoreEntryCount = 18,
                    FirstClears19Pos = 19, LastClears19Pos = 22,
                    FirstClears23Pos = 23, LastClears23Pos = 33,
                    FirstAlwaysClearedPos = 34)
/* clang-format on */

/* One row of XmlInit: a NUL-padded name and its value. */
typedef struct XmlInitRow {
  char Name[52];
  uint32_t Value;
} XmlInitRow;

/* One row of VwXmlOverlayId, packed: a file-type id and a NUL-padded name. */
#pragma pack(push, 1)
typedef struct XmlOverlayRow {
  uint16_t FileId;
  char Name[34];
} XmlOverlayRow;
#pragma pack(pop)

/* ---- Exported entry points. ---------------------------------------------------------------- */

void VwGetRtns(void** table, uint16_t level);
int32_t VwGetInfo(void* dest, uint16_t id);

XmlProc* VwAllocProc(void);
void VwFreeProc(XmlProc* proc);
void VwLocalUp(void* value, void** target, XmlProc* proc);
void VwLocalDown(void* value, void** target, XmlProc* proc);
void VwSetSoRtn(uint16_t id, void* routine, XmlProc* proc);
void VwSetUser(void* user1, void* user2, XmlProc* proc);
void VwGetData(void* save, XmlProc* proc);
void VwSetData(void* save, XmlProc* proc);

int32_t VwStreamOpen(HostIo* io, uint32_t fileId, void* extra, OpenInfo* info, XmlProc* proc);
int32_t VwStreamSection(void* file, XmlProc* proc);
uint16_t VwStreamRead(void* file, XmlProc* proc);
int32_t VwStreamTell(void* file, XmlProc* proc);
int32_t VwStreamSeek(void* file, XmlProc* proc);
void VwStreamClose(void* file, XmlProc* proc);

/* These do nothing; hosts may call them with any arguments. */
int32_t VwDoSpecial(void);
void VwStreamReadRecord(void);
void VwGetSectionDataFunc(void);
void VwSetSectionDataFunc(void);
void SODummy(void);

/* ---- Exported data. ------------------------------------------------------------------------- */

extern const XmlOverlayRow VwXmlOverlayId[10];
extern const XmlInitRow XmlInit[23];
extern const char* const version;

#ifdef __cplusplus
}
#endif

#endif
