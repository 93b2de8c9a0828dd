// SPDX-License-Identifier: MIT
// Encoding detection: a byte-order mark decides first, then the first bytes of a UTF-16
// declaration; otherwise the encoding label of the XML declaration is looked up in the label
// table (input/labels.h), and without a usable one the document is read as UTF-8.
#include <cstring>

#include "input/declaration.h"
#include "input/decoders.h"
#include "input/labels.h"
#include "input/tables.h"
#include "module/charsets.h"

namespace {

// The decoder comes from the character-set id, not from the row that named it. ISO-2022-JP
// starts in single bytes; its escape sequences install the decoder of JIS pairs.
ReadCharFn DecoderForCharSet(uint32_t id) {
  const CharSetRow* set = FindCharSet(id);
  switch (set == nullptr ? 0 : set->Codes) {
    case CodesSingleByte:
    case CodesAscii:
    case CodesJis:
      return ReadSingleByte;
    case CodesShiftJis:
      return ReadShiftJis;
    case CodesEucJp:
      return ReadEucJp;
    case CodesDoubleByte:
      return ReadDoubleByte;
    default:
      return ReadUtf8;
  }
}

// Reads the declaration after its "<?" (in the form that kind says) and finds the set its
// encoding label names, or none. Leaves the reader where it found it, except when the '>' is
// missing (OpenDeclarationUnclosed).
int32_t SniffDeclaration(XmlProc* proc, uint16_t kind, const EncodingSet** set) {
  ByteReader* r = proc->Reader;
  uint32_t start = uint32_t(ReaderPosition(r));
  Declaration d;
  auto nextByte = [r] { return NextByte(r); };
  int32_t result = ReadDeclaration([&] { return DeclarationChar(nextByte, kind); }, d);
  if (result != 0)
    return result;
  if (d.Label != nullptr)
    *set = FindEncodingSet(d.Label, d.LabelLength);
  SeekTo(r, start);
  return 0;
}

const uint16_t* UpperHalfOf(const char* name) {
  for (int i = 0; i < SingleByteTableCount; ++i)
    if (std::strcmp(SingleByteTables[i].Name, name) == 0)
      return SingleByteTables[i].Upper;
  return nullptr;
}

// Installs the decoder for the set a label named (none: UTF-8) and returns the kind.
uint16_t ChooseDecoder(XmlProc* proc, const EncodingSet* set) {
  uint8_t how = set == nullptr ? ReadAsUtf8 : set->Kind;
  if (how == ReadAsRow) {
    proc->CharSet = XmlInit[set->Row].Value;
    proc->ReadChar = DecoderForCharSet(proc->CharSet);
    return proc->ReadChar == ReadUtf8 ? ModeKindUtf8 : ModeKindCharSet;
  }
  // The sets without a row come out as UTF-16 code units, announced as UnicodeCharSet. A
  // fresh context that the host opens to restore a save block chooses the same table again,
  // since the choice is made here from the document itself.
  if (how == ReadAsTable && (proc->Reader->UpperHalf = UpperHalfOf(set->Name)) != nullptr) {
    proc->ReadChar = ReadTable;
    return ModeKindTable;
  }
  if (how == ReadAsGb18030) {
    proc->ReadChar = ReadGb18030;
    return ModeKindTable;
  }
  proc->ReadChar = ReadUtf8;
  return ModeKindUtf8;
}

}  // namespace

int32_t DetectEncoding(XmlProc* proc) {
  ByteReader* r = proc->Reader;
  int b1 = NextByte(r);
  int b2 = NextByte(r);
  uint16_t kind = ModeKindCharSet;
  ReadCharFn decoder = nullptr;
  if (b1 == 0xFE && b2 == 0xFF) {
    decoder = ReadUtf16BE;
    kind = ModeKindUtf16BE;
  } else if (b1 == 0xFF && b2 == 0xFE) {
    decoder = ReadUtf16LE;
    kind = ModeKindUtf16LE;
  } else if (b1 == 0xEF && (b2 == 0xBB || b2 == 0xBF)) {
    // Two three-byte marks select UTF-8: EF BB BF, and also EF BF BE.
    int b3 = NextByte(r);
    if (b3 == (b2 == 0xBB ? 0xBF : 0xBE)) {
      decoder = ReadUtf8;
      kind = ModeKindUtf8;
    } else if (b3 >= 0) {
      StepBack(r, 1);
    }
  }
  if (decoder != nullptr) {
    proc->ReadChar = decoder;
    proc->Mode = kind;  // the whole word: this also clears the comment flag
    proc->SavedPos = uint32_t(ReaderPosition(r));
    return 0;
  }

  // Without a mark, "<?" as UTF-16 (3C 00 3F 00 or 00 3C 00 3F) is a UTF-16 declaration,
  // read in that form; its label changes nothing.
  uint16_t form = ModeKindCharSet;
  if ((b1 == 0x3C && b2 == 0) || (b1 == 0 && b2 == 0x3C)) {
    int b3 = NextByte(r);
    int b4 = b3 < 0 ? -1 : NextByte(r);
    if (b1 == 0x3C && b3 == 0x3F && b4 == 0)
      form = ModeKindUtf16LE;
    else if (b1 == 0 && b3 == 0 && b4 == 0x3F)
      form = ModeKindUtf16BE;
    else if (b3 >= 0)
      StepBack(r, b4 >= 0 ? 2 : 1);
  }
  proc->CharSet = UnicodeCharSet;
  const EncodingSet* set = nullptr;
  // A declaration is one only at the very start: any other document is UTF-8.
  if (form != ModeKindCharSet || (b1 == '<' && b2 == '?')) {
    int32_t result = SniffDeclaration(proc, form, &set);
    if (result != 0)
      return result;
  }
  if (form != ModeKindCharSet) {
    proc->ReadChar = form == ModeKindUtf16LE ? ReadUtf16LE : ReadUtf16BE;
    kind = form;
  } else {
    kind = ChooseDecoder(proc, set);
  }
  SeekTo(r, 0);       // the text starts at offset 0: the bytes of the mark test go back
  proc->Mode = kind;  // the whole word: this also clears the comment flag
  proc->SavedPos = 0;
  return 0;
}
