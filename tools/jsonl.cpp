// SPDX-License-Identifier: MIT
// JSON strings from any bytes.
#include "tools/jsonl.h"

#include <cstdint>

namespace xmltextcmd {

// Appends bytes as the inside of a JSON string. A byte that is not part of a UTF-8 sequence
// becomes U+FFFD; false when there was one.
bool AppendJson(std::string& out, const char* data, size_t size) {
  static const char* const Hex = "0123456789abcdef";
  bool valid = true;
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size;) {
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t run = i + 1;
      while (run < size && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '"' && s[run] != '\\')
        ++run;
      out.append(data + i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += Hex[c >> 4];
          out += Hex[c & 15];
      }
      ++i;
      continue;
    }
    // The length of the sequence c begins and the range of its second byte, which excludes
    // overlong forms and surrogates.
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool whole = len > 0 && i + len <= size && s[i + 1] >= low && s[i + 1] <= high;
    for (size_t k = 2; whole && k < len; ++k) whole = (s[i + k] & 0xC0) == 0x80;
    if (whole) {
      out.append(data + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      valid = false;
      ++i;
    }
  }
  return valid;
}

std::string Base64(const std::string& bytes) {
  static const char* const Digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += Digits[v >> 18 & 63];
    out += Digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? Digits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? Digits[v & 63] : '=';
  }
  return out;
}

void AppendJsonField(std::string& out, const char* key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  AppendJson(out, value.data(), value.size());
  out += '"';
}

}  // namespace xmltextcmd
