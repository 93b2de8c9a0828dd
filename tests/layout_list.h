// SPDX-License-Identifier: MIT
/* The record offsets and sizes that a C host and the C++ module must agree on, as one list that
 * tests/c_header_check.c evaluates as C and tests/exports_test.cpp as C++. */
#ifndef XMLFILTER_TESTS_LAYOUT_LIST_H
#define XMLFILTER_TESTS_LAYOUT_LIST_H

#include <stddef.h>

#include "xmlfilter/xmlfilter.h"

/* Each record: offsets of its fields, then its size. */
#define XMLFILTER_LAYOUT_XMLPROC                                                                  \
  offsetof(XmlProc, SavedPos), offsetof(XmlProc, Mode), offsetof(XmlProc, InSingleQuote),         \
      offsetof(XmlProc, InDoubleQuote), offsetof(XmlProc, FileId), offsetof(XmlProc, PacketOpen), \
      offsetof(XmlProc, EntityMissDecoder), offsetof(XmlProc, EntityMissEnd),                     \
      offsetof(XmlProc, ReadChar), offsetof(XmlProc, Reader), offsetof(XmlProc, PrevWidth),       \
      offsetof(XmlProc, LastWidth), offsetof(XmlProc, PacketStart),                               \
      offsetof(XmlProc, XmpToObject), offsetof(XmlProc, XmpToProps), offsetof(XmlProc, CharSet),  \
      offsetof(XmlProc, EntityMissStart), offsetof(XmlProc, Routines), offsetof(XmlProc, User1),  \
      offsetof(XmlProc, User2), offsetof(XmlProc, NativeHandle), sizeof(XmlProc)
// Offsets are listed one by one because sizeof alone would miss two equally sized members changing
// places. The eight offsets come first and the size is the ninth value.
#define XMLFILTER_LAYOUT_HOSTIO                                                                    \
  offsetof(HostIo, Close), offsetof(HostIo, Read), offsetof(HostIo, Seek), offsetof(HostIo, Tell), \
      offsetof(HostIo, GetInfo), offsetof(HostIo, Open), offsetof(HostIo, Seek64),                 \
      offsetof(HostIo, Tell64), sizeof(HostIo)
// The size after the two offsets also catches a change in padding or packing behind the last
// field, which no offset shows.
#define XMLFILTER_LAYOUT_RANGESPEC \
  offsetof(RangeSpec, start), offsetof(RangeSpec, end), sizeof(RangeSpec)
// Two values: a change to a field not named here shows up only if it moves OutCharSet or alters
// the total size.
#define XMLFILTER_LAYOUT_OPENINFO offsetof(OpenInfo, OutCharSet), sizeof(OpenInfo)
#define XMLFILTER_LAYOUT_XMLINITROW offsetof(XmlInitRow, Value), sizeof(XmlInitRow)
#define XMLFILTER_LAYOUT_XMLOVERLAYROW offsetof(XmlOverlayRow, Name), sizeof(XmlOverlayRow)
// Values carry no names, so a mismatch is identified by position: counting from 0, XmlProc fills 0
// to 21, HostIo 22 to 30, RangeSpec 31 to 33. The trailing comma suits a brace initializer, in C
// and C++ alike, but not a function's argument list.
#define XMLFILTER_LAYOUT_LIST                                                    \
  XMLFILTER_LAYOUT_XMLPROC, XMLFILTER_LAYOUT_HOSTIO, XMLFILTER_LAYOUT_RANGESPEC, \
      XMLFILTER_LAYOUT_OPENINFO, XMLFILTER_LAYOUT_XMLINITROW, XMLFILTER_LAYOUT_XMLOVERLAYROW,

#endif
