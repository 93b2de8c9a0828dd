/* The two boundary headers compile as C, and C lays the records out as the module, built as
 * C++, does: the sizes below are asserted here and compared field by field by a test. */
#include <stddef.h>

#include "host/host.h"
#include "module/xmlfilter.h"

_Static_assert(sizeof(HostIo) == 9 * sizeof(void*), "a HostIo is its nine slots");
_Static_assert(offsetof(HostIo, Open) == 6 * sizeof(void*), "Open is the seventh slot");
_Static_assert(sizeof(RangeSpec) == 24, "RangeSpec: base, start, end");
_Static_assert(sizeof(OpenInfo) == 8, "OpenInfo: Flags, OutCharSet");
_Static_assert(offsetof(XmlProc, Routines) == 56, "the filter state is 56 bytes");
_Static_assert(offsetof(XmlProc, NativeHandle) == 1256, "NativeHandle follows the table");
_Static_assert(sizeof(XmlInitRow) == 56, "an XmlInit row is 56 bytes");
_Static_assert(sizeof(XmlOverlayRow) == 36, "an overlay row is packed to 36 bytes");

/* Field offsets and record sizes as C sees them, in the order the test lists them. */
extern const size_t CHeaderLayout[];
extern const size_t CHeaderLayoutCount;

const size_t CHeaderLayout[] = {
    offsetof(XmlProc, SavedPos),        offsetof(XmlProc, Mode),
    offsetof(XmlProc, InSingleQuote),   offsetof(XmlProc, InDoubleQuote),
    offsetof(XmlProc, FileId),          offsetof(XmlProc, PacketOpen),
    offsetof(XmlProc, EntityMissDecoder), offsetof(XmlProc, EntityMissEnd),
    offsetof(XmlProc, ReadChar),        offsetof(XmlProc, Reader),
    offsetof(XmlProc, PrevWidth),       offsetof(XmlProc, LastWidth),
    offsetof(XmlProc, PacketStart),     offsetof(XmlProc, XmpToObject),
    offsetof(XmlProc, XmpToProps),      offsetof(XmlProc, CharSet),
    offsetof(XmlProc, EntityMissStart), offsetof(XmlProc, Routines),
    offsetof(XmlProc, User1),           offsetof(XmlProc, User2),
    offsetof(XmlProc, NativeHandle),    sizeof(XmlProc),
    offsetof(HostIo, Close),            offsetof(HostIo, Read),
    offsetof(HostIo, Seek),             offsetof(HostIo, Tell),
    offsetof(HostIo, GetInfo),          offsetof(HostIo, Open),
    offsetof(HostIo, Seek64),           offsetof(HostIo, Tell64),
    sizeof(HostIo),                     offsetof(RangeSpec, start),
    offsetof(RangeSpec, end),           sizeof(RangeSpec),
    offsetof(OpenInfo, OutCharSet),     sizeof(OpenInfo),
    offsetof(XmlInitRow, Value),        sizeof(XmlInitRow),
    offsetof(XmlOverlayRow, Name),      sizeof(XmlOverlayRow),
};
const size_t CHeaderLayoutCount = sizeof CHeaderLayout / sizeof CHeaderLayout[0];

/* A C host calls the entry points that do nothing through its table, with arguments of its
 * own; C++ could not make that call without undefined behaviour. */
int32_t CallDoSpecialAsAHost(void* entry);
void CallNoOpAsAHost(void* entry);

int32_t CallDoSpecialAsAHost(void* entry) {
  int32_t (*special)(void*, uint32_t, void*) = (int32_t (*)(void*, uint32_t, void*))entry;
  return special(entry, 7, NULL);
}

void CallNoOpAsAHost(void* entry) {
  void (*noop)(void*, uint32_t) = (void (*)(void*, uint32_t))entry;
  noop(entry, 7);
}
