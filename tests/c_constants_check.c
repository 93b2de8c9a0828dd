/* SPDX-License-Identifier: MIT */
/* Every constant of the public headers is a constant expression in C, compiled with -pedantic:
 * an array size at file scope and a case label. */
#include <xmlfilter/xmlfilter.h>
#include <xmlfilter/xmltext.h>

static uint8_t SaveBlock[SaveBlockSize];
static void* EntryTable[EntryTableSize];
static const char* const CodeNames[XmlTextErrorInternal + 1] = {"ok"};

int32_t DescribeCodeAsAHost(int32_t code, uint32_t propertySet);

int32_t DescribeCodeAsAHost(int32_t code, uint32_t propertySet) {
  SaveBlock[0] = (uint8_t)code;
  EntryTable[0] = SaveBlock;
  switch (code) {
    case XmlTextOk: return CodeNames[0][0];
    case XmlTextErrorStopped: return ReadStoppedAtEnd;
    default: break;
  }
  switch (propertySet) {
    case XmpPropertySet: return TextBreak;
    case UnicodeCharSet: return EndBreak;
    default: return 0;
  }
}
