/* SPDX-License-Identifier: MIT */
/* libxmltext: the text of XML documents through the XML filter module, for hosts and language
 * bindings that want the text and not the module's call sequence. It loads the module once,
 * drives one document per call on a context of its own, converts the module's character
 * codes to UTF-8 and hands the text to the caller in whole buffers; xmltext(1) is a thin
 * command over it. Plain C that also compiles as C++; every integer has an exact width.
 *
 * Threads: a loaded module serves any number of threads at once; each extraction call uses
 * its own context and keeps no state between calls. A sink is called only on the thread that
 * made the call, and only during it. */
#ifndef XMLFILTER_XMLTEXT_H
#define XMLFILTER_XMLTEXT_H

#include <stdint.h>

#include <xmlfilter/constants.h>
#include <xmlfilter/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions. ------------------------------------------------------------------------------ */

/* The version of the library loaded at run time, "MAJOR.MINOR.PATCH"; XMLFILTER_VERSION_STRING
 * is the one compiled against. */
const char* XmlTextVersion(void);

/* ---- Records the caller allocates. ------------------------------------------------------- */

/* Each begins with StructSize, the size of the record as the caller was compiled: the library
 * reads and writes no byte past it, and a later library that adds fields at the end still
 * serves a caller compiled without them. A record whose StructSize is smaller than the first
 * layout (0 among them) is refused with XmlTextErrorArgument, and a result so refused is left
 * untouched. In C, initialise each with its XMLTEXT_..._INIT; in C++ the field initialises
 * itself, so "XmlTextSink sink{};" is enough. */
/* clang-format off */
#ifdef __cplusplus
#define XMLTEXT_STRUCT_SIZE(type) uint32_t StructSize = sizeof(type)
#define XMLTEXT_INIT(type) {}
#else
#define XMLTEXT_STRUCT_SIZE(type) uint32_t StructSize
#define XMLTEXT_INIT(type) {.StructSize = sizeof(type)}
#endif
/* clang-format on */
#define XMLTEXT_RESULT_INIT XMLTEXT_INIT(XmlTextResult)
#define XMLTEXT_OPTIONS_INIT XMLTEXT_INIT(XmlTextOptions)
#define XMLTEXT_SINK_INIT XMLTEXT_INIT(XmlTextSink)
#define XMLTEXT_BUFFER_INIT XMLTEXT_INIT(XmlTextBuffer)

/* ---- Outcomes. ----------------------------------------------------------------------------- */

/* clang-format off */
XMLFILTER_CONSTANTS(int32_t,
  XmlTextOk = 0,
  XmlTextErrorArgument = 1,    /* a null argument, an unknown option or a bad StructSize */
  XmlTextErrorModule = 2,      /* the module cannot be loaded or used */
  XmlTextErrorInput = 3,       /* the input cannot be opened or read; Errno */
  XmlTextErrorDeclaration = 4, /* the XML declaration has no closing '>' */
  XmlTextErrorMemory = 5,      /* the module or the library ran out of memory */
  /* The document is longer than the module can address (its positions are 32-bit): the text
   * up to offset 4294967295 was delivered, the rest not read. */
  XmlTextErrorTooLong = 6,
  XmlTextErrorStopped = 7,     /* a sink callback answered non-zero */
  XmlTextErrorModuleFault = 8, /* the module broke its contract (no progress) */
  XmlTextErrorInternal = 9)    /* libxmltext failed in itself; see Message */

/* How the module reads the document: the low byte of its Mode. */
XMLFILTER_CONSTANTS(uint32_t,
  XmlTextReadAsCharSet = 0, /* codes of the announced character set */
  XmlTextReadAsUtf8 = 1,
  XmlTextReadAsUtf16BE = 2,
  XmlTextReadAsUtf16LE = 3,
  XmlTextReadAsTable = 4)   /* through tables into Unicode: single-byte sets, GBK, gb18030 */
/* clang-format on */

/* What one call found out. Filled by every call that takes it, also on failure; strings are
 * NUL-terminated UTF-8, empty when there is nothing to say. */
typedef struct XmlTextResult {
  XMLTEXT_STRUCT_SIZE(XmlTextResult);
  int32_t Code;         /* XmlTextOk or one of the errors above */
  int32_t Errno;        /* for XmlTextErrorInput: the system's error number, else 0 */
  uint32_t CharSet;     /* the character-set id announced at the section start, 0 none */
  uint32_t ReadAs;      /* XmlTextReadAs... */
  char CharSetName[24]; /* the module's name of CharSet ("iso-8859-1", "unicode", ...) */
  char Label[56];       /* the encoding label of the XML declaration as written */
  char ReadAsName[24];  /* what the bytes are read as: "UTF-8", "UTF-16LE", "CP932",
                           "koi8-r" (a table), ... */
  char Reading[128];    /* how the module came to read it so, from the first bytes: 'label
                           "latin1": row iso-8859-1 of XmlInit', "byte-order mark: UTF-16LE" */
  uint64_t Size;        /* bytes of input */
  uint64_t TextBytes;   /* bytes of UTF-8 handed to the Text callback */
  uint32_t Packets;     /* XMP packets handed on by the module */
  uint32_t ModuleError; /* the last EmitError code, 0 none (9: the data ends in a comment) */
  char Message[512];    /* for a failure: its cause, one line ("is a directory", ...) */
} XmlTextResult;

/* ---- The module. ------------------------------------------------------------------------- */

typedef struct XmlTextModule XmlTextModule;

/* Loads and checks the module at path; null path: libxmlfilter.so.8 (the module's SONAME) in
 * the directory that libxmltext itself was loaded from; an empty path is refused
 * (XmlTextErrorArgument). On failure *module is null and result says why: code
 * XmlTextErrorModule, the message "PATH: cannot be loaded: ...", "PATH: is not a filter
 * module: ...". result may be null. */
int32_t XmlTextLoad(const char* path, XmlTextModule** module, XmlTextResult* result);
void XmlTextUnload(XmlTextModule* module);
/* The path the module was loaded from; valid until XmlTextUnload. */
const char* XmlTextModulePath(const XmlTextModule* module);
/* The module's identification as "name: value" lines (what xmltext --info prints). Writes at
 * most size bytes including the terminator and returns the full length without it. */
uint32_t XmlTextDescribe(const XmlTextModule* module, char* buf, uint32_t size);

/* ---- One extraction. ----------------------------------------------------------------------- */

/* clang-format off */
XMLFILTER_CONSTANTS(uint32_t,
  XmlTextXmpNone = 0,   /* XMP packets are not handed on */
  XmlTextXmpObject = 1, /* as byte ranges: the Packet callback */
  XmlTextXmpProps = 2)  /* as document properties: the Property callback */
/* clang-format on */

/* The Text callback gets the call trace instead of the text. */
XMLFILTER_CONSTANTS(uint32_t, XmlTextTrace = 0x1)

typedef struct XmlTextOptions {
  XMLTEXT_STRUCT_SIZE(XmlTextOptions);
  uint32_t Xmp;         /* XmlTextXmp... */
  uint32_t BufferKb;    /* the module's read buffer in KiB (option 112); 0: its default */
  uint32_t ResumeEvery; /* stop at every N-th break and go on from the save block on a fresh
                           context (the text comes out the same); 0 never */
  uint32_t Flags;       /* XmlTextTrace */
} XmlTextOptions;

/* Kinds of Note: an EmitError call ("the module reported error 9 (the data ends inside a
 * comment)"); an XMP packet the importer cannot parse ("packet 1 is not well-formed XML: ..."). */
XMLFILTER_CONSTANTS(uint32_t, XmlTextNoteModule = 1, XmlTextNoteXmp = 2)

/* Where the results go. Any callback but Text may be null. A non-zero answer from Text,
 * Packet or Property stops the extraction at the module's next break, with
 * XmlTextErrorStopped; nothing more is delivered. */
typedef struct XmlTextSink {
  XMLTEXT_STRUCT_SIZE(XmlTextSink);
  void* User;
  /* Text in UTF-8, whole characters, at most 64 KiB a call; tabs and new lines as xmltext
   * writes them. */
  int32_t (*Text)(void* user, const char* utf8, uint32_t size);
  /* With XmlTextXmpObject, after the text: each packet's id, its byte range in the input and
   * its bytes, read back through the host's range open. */
  int32_t (*Packet)(void* user, uint32_t id, uint64_t offset, const char* bytes, uint32_t size);
  /* With XmlTextXmpProps: each common property of each packet, in document order. */
  int32_t (*Property)(void* user, const char* name, const char* value);
  /* A report that is no failure, one line without its new line. */
  void (*Note)(void* user, uint32_t kind, const char* line);
} XmlTextSink;

/* Each returns result->Code. options may be null for the defaults; result may be null.
 * A path or descriptor that is not a regular file (a FIFO, a terminal, /dev/stdin, a pipe)
 * is first copied to an unlinked temporary file in $TMPDIR (else /tmp), since every read call
 * of the module begins with a seek; no more than 4 GiB of it, which is all the module can
 * read: an input that goes on past that ends with XmlTextErrorTooLong. The descriptor stays
 * the caller's and open; a regular one is read with pread and its offset left alone; one open
 * for writing only or with O_PATH is refused as XmlTextErrorInput (Errno EBADF). A read that
 * fails, or a file that turns out shorter than it was at the start ("the file shrank from A
 * to B bytes while being read"), ends the extraction with XmlTextErrorInput. The memory is
 * read in place; it must not change during the call. */
int32_t XmlTextExtractPath(const XmlTextModule* module, const char* path,
                           const XmlTextOptions* options, const XmlTextSink* sink,
                           XmlTextResult* result);
int32_t XmlTextExtractFd(const XmlTextModule* module, int32_t fd, const XmlTextOptions* options,
                         const XmlTextSink* sink, XmlTextResult* result);
int32_t XmlTextExtractMemory(const XmlTextModule* module, const void* data, uint64_t size,
                             const XmlTextOptions* options, const XmlTextSink* sink,
                             XmlTextResult* result);

/* A ready-made Text callback for extraction into a caller's buffer: set sink.Text to it and
 * sink.User to the buffer. It copies what fits and counts everything, so Length above
 * Capacity tells the size to call again with; Data stays unterminated. */
typedef struct XmlTextBuffer {
  XMLTEXT_STRUCT_SIZE(XmlTextBuffer);
  char* Data;
  uint64_t Capacity;
  uint64_t Length;
} XmlTextBuffer;
int32_t XmlTextAppendToBuffer(void* buffer, const char* utf8, uint32_t size);

/* ---- The whole result kept in memory the library grows. ---------------------------------- */

/* Bytes from malloc: Length of them in use, Capacity allocated, a NUL after the Length bytes;
 * Data is null until the first bytes come. */
typedef struct XmlTextBytes {
  char* Data;
  uint64_t Length;
  uint64_t Capacity;
} XmlTextBytes;

/* Ahead of each packet in XmlTextCollector.Packets; the packet's bytes follow it, and the next
 * header starts at the next multiple of 8. */
typedef struct XmlTextPacketHeader {
  uint32_t Id;
  uint32_t Size;
  uint64_t Offset;
} XmlTextPacketHeader;

/* How XmlTextCollector keeps the text. */
/* clang-format off */
XMLFILTER_CONSTANTS(uint32_t,
  XmlTextCollectUtf8 = 0,       /* UTF-8, as the Text callback gets it */
  XmlTextCollectCodePoints = 1) /* one code point per character, each Width bytes */
/* clang-format on */

/* A sink that keeps everything for the caller to read after the call, for a binding that
 * should not be called back (a language runtime with a global lock): XmlTextCollect points a
 * sink at it; XmlTextFreeCollected gives its memory back, after a failure too, and readies it
 * for the next call. A caller that would rather keep the memory for its next call sets the
 * three Lengths and OutOfMemory to 0 instead; a Length left 0 by the call means nothing came,
 * and its Data still holds what came before. Initialise it with XMLTEXT_COLLECTOR_INIT.
 *
 * With Form XmlTextCollectCodePoints the text is kept as code points in the machine's byte
 * order, in the narrowest of 1, 2 and 4 bytes that holds every one of them: a string type that
 * picks its width per string (Python's str) is made from it by one copy, with no decoding under
 * the runtime's lock. The width grows as wider characters come; Text.Length counts bytes, and a
 * zero code point follows them. Width and MaxCodePoint describe those bytes, and start over
 * whenever text comes to a collector whose Text.Length is 0. */
typedef struct XmlTextCollector {
  XMLTEXT_STRUCT_SIZE(XmlTextCollector);
  /* Set when memory ran out: the sink stopped the extraction (XmlTextErrorStopped). */
  uint32_t OutOfMemory;
  /* Null, or called after each piece kept (a buffer of text, a packet, a property); a
   * non-zero answer stops the extraction. A binding checks for an interrupt here. */
  int32_t (*Poll)(void* user);
  void* PollUser;
  XmlTextBytes Text;       /* the text, kept as Form says */
  XmlTextBytes Packets;    /* with XmlTextXmpObject: XmlTextPacketHeader and bytes, each packet */
  XmlTextBytes Properties; /* with XmlTextXmpProps: name NUL value NUL, each property */
  /* Since libxmltext 9.2; a collector whose StructSize ends before them keeps UTF-8. */
  uint32_t Form;         /* XmlTextCollect...; read by XmlTextCollect */
  uint32_t Width;        /* set by the library: bytes per code point in Text: 1, 2 or 4 */
  uint32_t MaxCodePoint; /* set by the library: the largest code point in Text */
} XmlTextCollector;
#define XMLTEXT_COLLECTOR_INIT XMLTEXT_INIT(XmlTextCollector)

/* Sets sink's User, Text, Packet and Property so that they deliver into collector; its Note
 * stays. XmlTextErrorArgument for a null, one whose StructSize is not set or an unknown Form. */
int32_t XmlTextCollect(XmlTextSink* sink, XmlTextCollector* collector);
void XmlTextFreeCollected(XmlTextCollector* collector);

#ifdef __cplusplus
}
#endif

#endif
