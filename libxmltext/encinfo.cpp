// SPDX-License-Identifier: MIT
// The --info line about a document's encoding.
#include "libxmltext/encinfo.h"

#include "input/labels.h"

namespace xmltext {

namespace {

// The encoding value of a declaration in single bytes: "<?xml" and white space at the start,
// its '>' among the 1021 bytes after "xml", then "encoding" and the text between the next two
// quotes of either kind. found is false when there is none.
std::string_view LabelOf(std::string_view head, bool& found) {
  found = false;
  if (head.size() < 6 || head.substr(0, 5) != "<?xml" ||
      std::string_view(" \t\r\n").find(head[5]) == std::string_view::npos)
    return {};
  std::string_view decl = head.substr(5, 1021);
  size_t close = decl.find('>');
  if (close == std::string_view::npos) return {};
  decl = decl.substr(0, close);
  size_t at = decl.find("encoding");
  size_t open = at == std::string_view::npos ? at : decl.find_first_of("'\"", at);
  size_t end = open == std::string_view::npos ? open : decl.find_first_of("'\"", open + 1);
  if (end == std::string_view::npos) return {};
  found = true;
  std::string_view value = decl.substr(open + 1, end - open - 1);
  return value.substr(0, value.find('\0'));
}

}  // namespace

std::string DescribeEncoding(std::string_view head) {
  auto starts = [&](std::string_view bytes) { return head.substr(0, bytes.size()) == bytes; };
  if (starts("\xFE\xFF")) return "byte-order mark: UTF-16BE";
  if (starts("\xFF\xFE")) return "byte-order mark: UTF-16LE";
  if (starts("\xEF\xBB\xBF") || starts("\xEF\xBF\xBE")) return "byte-order mark: UTF-8";
  if (starts(std::string_view("<\0?\0", 4)))
    return "UTF-16LE declaration without a byte-order mark";
  if (starts(std::string_view("\0<\0?", 4)))
    return "UTF-16BE declaration without a byte-order mark";
  bool found = false;
  std::string_view label = LabelOf(head, found);
  if (!found) return "no encoding label: UTF-8";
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
