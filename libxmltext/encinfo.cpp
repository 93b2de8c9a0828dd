// SPDX-License-Identifier: MIT
// The --info line about a document's encoding.
#include "libxmltext/encinfo.h"

#include "input/declaration.h"
#include "input/labels.h"

namespace xmltext {

// Names the encoding of a document from its first bytes. The tests run in order and the first
// match returns: byte-order marks, then the start of a declaration in UTF-16, then the label read
// by ReadDeclarationAtStart and looked up with FindEncodingSet. A mark therefore wins over a label
// that contradicts it.
std::string DescribeEncoding(std::string_view head) {
  auto starts = [&](std::string_view bytes) { return head.substr(0, bytes.size()) == bytes; };
  if (starts("\xFE\xFF")) return "byte-order mark: UTF-16BE";
  if (starts("\xFF\xFE")) return "byte-order mark: UTF-16LE";
  if (starts("\xEF\xBB\xBF") || starts("\xEF\xBF\xBE")) return "byte-order mark: UTF-8";
  // The length is given because the pattern holds NULs; measured as a C string, the UTF-16BE one
  // would be empty and match every head.
  if (starts(std::string_view("<\0?\0", 4)))
    return "UTF-16LE declaration without a byte-order mark";
  if (starts(std::string_view("\0<\0?", 4)))
    return "UTF-16BE declaration without a byte-order mark";
  Declaration d;
  if (!ReadDeclarationAtStart(reinterpret_cast<const uint8_t*>(head.data()), head.size(), d))
    return "no encoding label: UTF-8";
  std::string_view label(d.Label, d.LabelLength);
  std::string said = "label \"" + std::string(label) + "\": ";
  const EncodingSet* set = FindEncodingSet(label.data(), label.size());
  if (set == nullptr) return said + "not a known label, UTF-8 as the fallback";
  switch (set->Kind) {
    case ReadAsRow: return said + "row " + set->Name + " of XmlInit";
    case ReadAsTable:
    case ReadAsGb18030: return said + set->Name + ", read through its table into Unicode";
    case ReadAsUtf16: return said + "UTF-16, but the bytes are not, so UTF-8";
    default: return said + "UTF-8";
  }
}

}  // namespace xmltext
