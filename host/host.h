/* SPDX-License-Identifier: MIT */
/* What the host supplies to the XML filter module, and what a host needs to drive it.
 * Plain C that also compiles as C++. Every integer has the width the host and module agree
 * on; pointers and handles are pointer-sized. Host routines receive their own arguments
 * first, then the two user values given to VwSetUser. */
#ifndef XMLFILTER_HOST_H
#define XMLFILTER_HOST_H

#include <stdint.h>

#include <xmlfilter/constants.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host output routines, installed by id with VwSetSoRtn. ------------------------------ */

/* Each signature is followed by the values the module passes in it. What a host makes of a
 * value is the host's own business; only the values and their order bind.
 *
 * A routine must not call back into the context it serves: no entry point with that context,
 * VwStreamTell and VwGetData included, until the routine has returned. The module calls most
 * routines from inside loops that keep the reading position in registers, so such a call would
 * see a stale position, and one that moves or closes the stream would pull the reader from
 * under the loop. (Debug builds of the module stop such a call wherever the position is held
 * in registers.) Other contexts are independent. */

typedef int32_t (*EmitCharFn)(uint16_t c, void* user1, void* user2); /* id 1 */

typedef int32_t (*EmitSpecialFn)(uint16_t code, void* user1, void* user2); /* id 2 */
/* clang-format off */
XMLFILTER_CONSTANTS(uint16_t,
                    TabSpecial = 1,         /* a tab in the text */
                    InnerSlashSpecial = 14) /* a "/" inside a tag, not first: <br/> */
/* clang-format on */

/* Only the low 16 bits of the result are examined: 0 goes on, anything else stops a read. */
typedef int32_t (*EmitBreakFn)(uint16_t kind, uint16_t zero, void* user1, void* user2); /* 5 */
XMLFILTER_CONSTANTS(uint16_t,
                    TextBreak = 1, /* a line end, an end tag, the end of a CDATA section */
                    EndBreak = 2)  /* the end of the data, or a NUL in the text */
/* The end of the data is where the document ends or reaches ReadLimitOffset, and also where a
 * Read or Seek of the host's I/O object fails (or a Read reports more than it was asked): the
 * read call meets it as the end of the document, and the next read call asks the host again
 * from there. The module's decoders mark it with the code 0xFFFF, so 0xFFFF is never a
 * character: U+FFFF in the document's bytes, and the pair FF FF of a double-byte set, arrive
 * as 0xFFFD, and a reference to U+FFFF is dropped. At the end of the data a routine that
 * answers 0 to EndBreak may get the same break again within the same read call: only a
 * non-zero answer is sure to end it. */

typedef int32_t (*EmitSectionStartFn)(uint32_t zero1, uint32_t zero2, uint32_t zero3, void* user1,
                                      void* user2); /* 18 */

typedef int32_t (*EmitErrorFn)(uint32_t code, void* user1, void* user2); /* 20 */
/* The only error: the data ends in a comment. */
XMLFILTER_CONSTANTS(uint32_t, CommentEndsInData = 9)

typedef int32_t (*EmitPropsBeginFn)(uint32_t set, uint32_t kind, uint32_t zero, void* user1,
                                    void* user2);                                         /* 49 */
typedef int32_t (*EmitPropsEndFn)(uint32_t set, uint32_t kind, void* user1, void* user2); /* 50 */
/* The property set and kind of both calls around an XMP packet's properties. */
XMLFILTER_CONSTANTS(uint32_t, XmpPropertyKind = 0x10000000u)
#ifdef __cplusplus
static constexpr uint32_t XmpPropertySet = 0x80400000u;
#else
#define XmpPropertySet 0x80400000u /* above the range of a C enumeration constant */
#endif

typedef int32_t (*EmitReadStartFn)(uint32_t value, uint32_t zero, void* user1,
                                   void* user2);  /* 88 */
XMLFILTER_CONSTANTS(uint32_t, ReadStartValue = 1) /* its first argument; the second is 0 */

typedef int32_t (*EmitCharSetFn)(uint32_t id, void* user1, void* user2); /* 90 */

/* The host stores the new object's id through the pointer. */
typedef int32_t (*EmitObjectBeginFn)(uint32_t* id, void* user1, void* user2);             /* 96 */
typedef int32_t (*EmitObjectRefFn)(uint32_t id, uint32_t zero, void* user1, void* user2); /* 123 */

typedef int32_t (*EmitSectionFlagsFn)(uint32_t flags, void* user1, void* user2); /* 142 */
XMLFILTER_CONSTANTS(uint32_t, TextSectionFlags = 0x8000) /* the flags of the one section */

typedef int32_t (*EmitObjectRangeFn)(uint32_t kind, uint32_t start, uint32_t length, void* user1,
                                     void* user2); /* 147 */
XMLFILTER_CONSTANTS(uint32_t, ObjectRangeKind = 8) /* a byte range of the input */

typedef int32_t (*EmitObjectEndFn)(void* user1, void* user2); /* 148 */

/* ---- The host's I/O object. -------------------------------------------------------------- */

/* A host object begins with these nine slots, in this order; its own data may follow.
 * Every operation returns 0 on success. */
typedef struct HostIo HostIo;
struct HostIo {
  int32_t (*Close)(HostIo* io);
  /* Places up to size bytes and writes their number to *count (0 at end of data). */
  int32_t (*Read)(HostIo* io, uint8_t* buf, uint32_t size, uint32_t* count);
  void* Unused;
  /* whence is always 0: from the start of the stream. */
  int32_t (*Seek)(HostIo* io, uint32_t whence, uint32_t offset);
  int32_t (*Tell)(HostIo* io, uint32_t* pos);
  /* Asked only with id 24 and no data: 0 means the 64-bit pair below may be used. */
  int32_t (*GetInfo)(HostIo* io, uint32_t id, void* data);
  /* Makes a new object; with kind HostIoOpenRange, range is a RangeSpec and the object reads
   * that range. */
  int32_t (*Open)(HostIo** out, uint32_t kind, void* range, uint32_t flags);
  int32_t (*Seek64)(HostIo* io, uint32_t whence, int64_t offset); /* may be null */
  int32_t (*Tell64)(HostIo* io, int64_t* pos);                    /* may be null */
};

XMLFILTER_CONSTANTS(uint32_t, HostIoInfo64Bit = 24)     /* GetInfo: may the 64-bit pair be used? */
XMLFILTER_CONSTANTS(uint32_t, HostIoOpenRange = 8)      /* Open: an object over a RangeSpec */
XMLFILTER_CONSTANTS(uint32_t, HostIoOpenRangeFlags = 1) /* the flags of that Open */

/* A byte range [start, end) of the input base, for Open of kind 8. */
typedef struct RangeSpec {
  HostIo* base;
  uint64_t start;
  uint64_t end;
} RangeSpec;

/* The host's open-information record: Flags in, OutCharSet out. */
typedef struct OpenInfo {
  uint32_t Flags;
  uint32_t OutCharSet;
} OpenInfo;

XMLFILTER_CONSTANTS(uint32_t, OpenXmpToObject = 0x80) /* XMP packets as byte-range objects */
XMLFILTER_CONSTANTS(uint32_t, OpenXmpToProps = 0x100) /* XMP packets as document properties */

/* ---- Host functions, bound when the host loads the module. ------------------------------ */

/* Native memory: a handle is opaque and is not the address; lock gives the address. */
void* SYSNativeAlloc(uint32_t size);
void* SYSNativeLock(void* handle);
void SYSNativeUnlock(void* handle);
void SYSNativeFree(void* handle);

/* Global options: writes at most *size bytes of the value; 0 on success. Option 112 is the
 * read buffer size in units of 1024 bytes, as a 32-bit word: 2048 bytes when it cannot be
 * read or is 0, MaxBufferKb (16 MiB) when it is larger. */
int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size);
XMLFILTER_CONSTANTS(uint32_t, OptionBufferKb = 112, MaxBufferKb = 16384)

/* 16-bit strings: copy an 8-bit string with its terminator; compare, 0 for equal. */
void UTwsstrcpy(uint16_t* dst, const char* src);
int32_t _UTwstrcmp(const uint16_t* a, const uint16_t* b);
int32_t _UTwstrncmp(const uint16_t* a, const uint16_t* b, uint32_t n);

/* Reads an XMP packet from io and reports its properties through the routine table whose
 * position 0 is routines, passing the user values. */
int32_t XMPSPutDocPropsImp(HostIo* io, void* routines, void* user1, void* user2);

#ifdef __cplusplus
}
#endif

#endif
