// SPDX-License-Identifier: MIT
// What the reference step after "&" shares with the read loop: the digit table, the value
// that marks an invalid reference, and the common case taken from the bytes the loop holds.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "extract/extract.h"
#include "extract/htmlnames.h"
#include "input/decoders.h"
#include "input/loops.h"
#include "module/entities.h"

constexpr uint32_t InvalidReference = 0xFFFF;  // no reference can produce the character 0xFFFF
constexpr uint32_t MaxCodePoint = 0x10FFFF;

// The value of each byte as a digit, 0xFF for a byte that is no digit; a digit is valid in a
// base when its value is below the base. One load per digit, no branch per digit class.
constexpr auto DigitValue = [] {
  std::array<uint8_t, 256> value{};
  value.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c)
    value[c] = uint8_t(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    value[c] = value[c - 'a' + 'A'] = uint8_t(c - 'a' + 10);
  return value;
}();
static_assert(DigitValue['7'] == 7 && DigitValue['F'] == 15 && DigitValue['f'] == 15 &&
              DigitValue['g'] == 0xFF && DigitValue[';'] == 0xFF);

// Words of 8 bytes, read at once: byte i of a word is bits 8i to 8i+7.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte i of a word is bits 8i to 8i+7");
constexpr uint64_t EachByte = 0x0101010101010101;     // times b: b in every byte
constexpr uint64_t EachHighBit = 0x8080808080808080;  // the top bit of every byte

inline uint64_t FirstEight(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The bytes of w that equal b, as the top bit of each; exact up to the first such byte (the
// bytes after it may be marked wrongly), which is all its callers look at.
inline uint64_t FirstBytesEqual(uint64_t w, uint8_t b) {
  uint64_t x = w ^ (EachByte * b);
  return (x - EachByte) & ~x & EachHighBit;
}

// An entity name with its ";" as the 8-byte word that its text makes, NUL-padded.
constexpr uint64_t NameWord(const char* name) {
  uint64_t word = 0;
  for (int i = 0; i < 8 && name[i] != '\0'; ++i)
    word |= uint64_t(uint8_t(name[i])) << (8 * i);
  return word;
}

// The entity names are looked up by a perfect hash: the top 3 bits of the word times a
// multiplier that gives the five names five different slots, found at compile time. One
// multiplication and one comparison, the same for every name.
constexpr uint64_t NameHash = [] {
  for (uint64_t m = 0x9E3779B97F4A7C15;; m += 2) {
    bool seen[8] = {};
    bool distinct = true;
    for (const XmlInitRow& row : EntityRows) {
      uint64_t slot = (NameWord(row.Name) * m) >> 61;
      distinct = distinct && !seen[slot];
      seen[slot] = true;
    }
    if (distinct)
      return m;
  }
}();

struct NameSlot {
  uint64_t Word;  // 0 for a slot without a name: no reference text is 0
  uint32_t Value;
};
constexpr auto NameSlots = [] {
  std::array<NameSlot, 8> slots{};
  for (const XmlInitRow& row : EntityRows) {
    uint64_t word = NameWord(row.Name);
    slots[(word * NameHash) >> 61] = {word, row.Value & 0xFFFF};
  }
  return slots;
}();
static_assert([] {
  for (const XmlInitRow& row : EntityRows)
    if (row.Name[7] != '\0')
      return false;  // a name and its ";" must fit the 8-byte word, NUL-padded
  return true;
}());

// The value of the named entity whose text, with its ";", is name (NUL-padded to 8 bytes),
// or InvalidReference.
inline uint32_t EntityValue(uint64_t name) {
  const NameSlot& slot = NameSlots[(name * NameHash) >> 61];
  return slot.Word == name ? slot.Value : InvalidReference;
}

// Bytes of a word that lie in lo..hi, as the top bit of each; every byte is ASCII. No carry or
// borrow crosses a byte: each byte stays within 0x00..0xFF in both sums.
inline uint64_t BytesInRange(uint64_t x, uint8_t lo, uint8_t hi) {
  uint64_t atLeast = ((x | EachHighBit) - EachByte * lo) & EachHighBit;
  uint64_t atMost = ~(x + EachByte * (0x7F - hi)) & EachHighBit;
  return atLeast & atMost;
}

// The number of a reference "#digits;" or "#xdigits;" whose ";" is byte k of w (k <= 7),
// InvalidReference when a character before the ";" is no digit of its base. A number without
// digits is 0; at most 6 decimal or 5 hexadecimal digits stay below U+10FFFF. Computed without
// a loop or a branch on the digits: they are checked all at once, moved to the top of the
// word behind zeros (leading zeros), and joined in pairs, fours and eights by three
// multiplications.
static_assert(999999 < MaxCodePoint && 0xFFFFF < MaxCodePoint);
inline uint32_t ShortNumber(uint64_t w, int k) {
  bool hex = uint8_t(w >> 8) == 'x';  // lower case only: "#X41;" is decimal, and invalid
  int first = 1 + hex;
  int n = k > first ? k - first : 0;
  uint64_t region = ~uint64_t(0) >> ((64 - 8 * n) & 63) & -uint64_t(n != 0);
  uint64_t digits = (w >> (8 * first)) & region;
  uint64_t valid = BytesInRange(digits, '0', '9') |
                   (BytesInRange(digits | EachByte * 0x20, 'a', 'f') & -uint64_t(hex));
  bool bad = ((EachHighBit & region) & ~valid) != 0;
  // Digit values: the low four bits, plus 9 for a letter (bit 6 set).
  uint64_t v = (digits & EachByte * 0x0F) + ((digits >> 6) & EachByte) * 9;
  v <<= (64 - 8 * n) & 63;  // most significant digit first; without digits v is 0
  uint64_t base = hex ? 16 : 10;
  v = ((v * (base << 8 | 1)) >> 8) & 0x00FF00FF00FF00FF;
  v = ((v * (base * base << 16 | 1)) >> 16) & 0x0000FFFF0000FFFF;
  v = (v * (base * base * base * base << 32 | 1)) >> 32;
  return bad ? InvalidReference : uint32_t(v);
}

// Sends what the name [name, name + n) of the HTML standard stands for; nothing for any other
// name. Out of line: the read loop keeps its registers for the references of XML.
void SendHtmlName(XmlProc* proc, const unsigned char* name, int n);

// The common case of a reference, for a read loop that holds the reader just after the "&"
// with a decoder whose ASCII bytes are characters of one byte (UTF-8 and the single-byte
// sets): the reference's ";" within the next 8 held bytes and only ASCII before it. Such a
// reference is read from one 8-byte word, its kind (name, decimal, hexadecimal) and length
// chosen without a branch, since they vary at random from one reference to the next. Emits
// what it stands for, or nothing, and returns true with the reference taken through its ";";
// returns false, having taken nothing, for every other case, which the full step reads.
template <ReadCharFn Read>
[[gnu::always_inline]] inline bool TakeShortReference(XmlProc* proc, HeldReader& h) {
  static_assert(HasOneByteCharacters<Read>);
  if (h.End - h.Cur < 8 || proc->EntityMissDecoder != 0)
    return false;  // a remembered failed scan is for the full step to look at
  uint64_t w = FirstEight(h.Cur);
  uint64_t semis = FirstBytesEqual(w, ';');
  if (semis == 0)
    return false;
  int k = __builtin_ctzll(semis) >> 3;                 // bytes before the ";"
  uint64_t text = w & (~uint64_t(0) >> (56 - 8 * k));  // through the ";", NUL-padded
  if ((text & EachHighBit) != 0)
    return false;

  // The text is read both as a name and as a number, and its first byte chooses, by a mask.
  uint32_t number = ShortNumber(w, k);
  uint32_t isNumber = -uint32_t(uint8_t(w) == '#');
  uint32_t value = (number & isNumber) | (EntityValue(text) & ~isNumber);
  h.Cur += k + 1;
  h.TookOneByteRun(k + 1);
  if (value == InvalidReference) [[unlikely]] {
    // Not one of the five: one of the HTML names, or dropped; either way the reference
    // through its ";" is consumed.
    if (isNumber == 0)
      SendHtmlName(proc, h.Cur - (k + 1), k);
    return true;
  }
  SendCodePoint(proc, value);
  return true;
}
