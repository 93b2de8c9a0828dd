// SPDX-License-Identifier: MIT
// Common document properties of an XMP packet, read with expat: what xmltext --xmp=props
// prints. Only well-known simple properties are reported, each as one "name: value" line.
#pragma once

#include <string>
#include <string_view>

namespace xmltext {

// Appends a "prefix:Name: value" line for each common property in the packet, in document
// order: elements directly inside an rdf:Description and the attribute shorthand on it.
// The items of an rdf:Alt, rdf:Seq or rdf:Bag are joined with "; "; white space runs become
// one space. Returns false, with *error set, when the packet is not well-formed XML (the lines
// found before the fault are kept).
bool AppendXmpProperties(std::string_view packet, std::string& lines, std::string* error);

}  // namespace xmltext
