// SPDX-License-Identifier: MIT
// What xmltext's --info says about a document's encoding: the label its declaration gives and
// how the module reads the document, found from its first bytes by the module's rules and with
// the module's own label table.
#pragma once

#include <string>
#include <string_view>

namespace xmltext {

// One line's worth, such as: label "latin1": row iso-8859-1 of XmlInit. head is the start of
// the document; DeclarationHeadBytes (input/declaration.h) hold any declaration it reads.
std::string DescribeEncoding(std::string_view head);

}  // namespace xmltext
