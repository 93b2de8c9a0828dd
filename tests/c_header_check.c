/* SPDX-License-Identifier: MIT */
/* The two boundary headers compile as C, and C lays the records out as the module, built as
 * C++, does: the sizes below are asserted here and compared field by field by a test. */
#include <stddef.h>

#include "xmlfilter/host.h"
#include "layout_list.h"
#include "xmlfilter/xmlfilter.h"

_Static_assert(sizeof(HostIo) == 9 * sizeof(void*), "a HostIo is its nine slots");
_Static_assert(offsetof(HostIo, Open) == 6 * sizeof(void*), "Open is the seventh slot");
_Static_assert(sizeof(RangeSpec) == 24, "RangeSpec: base, start, end");
_Static_assert(sizeof(OpenInfo) == 8, "OpenInfo: Flags, OutCharSet");
_Static_assert(offsetof(XmlProc, Routines) == 56, "the filter state is 56 bytes");
_Static_assert(offsetof(XmlProc, NativeHandle) == 1256, "NativeHandle follows the table");
_Static_assert(sizeof(XmlInitRow) == 56, "an XmlInit row is 56 bytes");
_Static_assert(sizeof(XmlOverlayRow) == 36, "an overlay row is packed to 36 bytes");

/* The shared layout list as C sees it; the C++ side compares it entry by entry. */
extern const size_t CHeaderLayout[];
extern const size_t CHeaderLayoutCount;

const size_t CHeaderLayout[] = {XMLFILTER_LAYOUT_LIST};
const size_t CHeaderLayoutCount = sizeof CHeaderLayout / sizeof CHeaderLayout[0];

/* A C host calls the entry points that do nothing through its table, with arguments of its
 * own; C++ could not make that call without undefined behaviour. */
int32_t CallDoSpecialAsAHost(void* entry);
void CallNoOpAsAHost(void* entry);

int32_t CallDoSpecialAsAHost(void* entry) {
  int32_t (*special)(void*, uint32_t, void*) = (int32_t(*)(void*, uint32_t, void*))entry;
  return special(entry, 7, NULL);
}

void CallNoOpAsAHost(void* entry) {
  void (*noop)(void*, uint32_t) = (void (*)(void*, uint32_t))entry;
  noop(entry, 7);
}
