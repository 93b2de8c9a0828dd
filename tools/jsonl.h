// SPDX-License-Identifier: MIT
// The pieces of xmltext's JSON-lines records: strings escaped for JSON whatever their bytes.
#ifndef XMLFILTER_TOOLS_JSONL_H
#define XMLFILTER_TOOLS_JSONL_H

#include <cstddef>
#include <string>

namespace xmltextcmd {

// Appends bytes as the inside of a JSON string. A byte that is not part of a UTF-8 sequence
// becomes U+FFFD; false when there was one.
bool AppendJson(std::string& out, const char* data, size_t size);

// Standard base64 (RFC 4648) with padding.
std::string Base64(const std::string& bytes);

// ',"key":"value"', the value escaped.
void AppendJsonField(std::string& out, const char* key, const std::string& value);

}  // namespace xmltextcmd

#endif
