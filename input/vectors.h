// SPDX-License-Identifier: MIT
// Bytes classified a block at a time, for the loops that skip runs of bytes between the few
// that they act on: with SSE2, which every x86-64 processor has, or AVX2 where the processor
// has it. Each open chooses the widest path the processor runs and keeps it in the reader;
// the scalar loops stay, and a test or fuzz program that links the module's sources writes
// another path into the reader after the open, to compare every path on the same input.
#pragma once

#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

// The instructions of the AVX2 path, which every processor with AVX2 has; the functions of
// that path are compiled for them alone (gnu::target), the rest of the module for the
// architecture's baseline.
#define XMLFILTER_AVX2 "avx2,pclmul"

// ByteReader's Path. Avx2Path only where the processor runs XMLFILTER_AVX2.
enum VectorPath : uint8_t { ScalarPath, Sse2Path, Avx2Path };

// The widest block or window of any path: the reader keeps that much room after its stop
// byte.
constexpr int MaxBlockWidth = 32;

// What the processor runs, asked at every open: no state of the module's own.
inline VectorPath FastestVectorPath() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") ? Avx2Path : Sse2Path;
#else
  return ScalarPath;
#endif
}

// Up to eight classes of ASCII bytes, bit i for the class whose members Members[i] lists;
// no byte is in two classes. A block gives each of its bytes the bit of its class, 0 for
// every other byte (all from 0x80 up among them), so that a loop asks for the bytes of any
// classes at once.
struct ByteClasses {
  const char* Members[8];

  constexpr uint8_t ClassOf(int b) const {
    uint8_t bits = 0;
    for (int i = 0; i < 8; ++i)
      for (const char* m = Members[i]; m != nullptr && *m != '\0'; ++m)
        bits |= uint8_t(uint8_t(*m) == b) << i;
    return bits;
  }
};

// The classes as two tables of 16 read by the low and the high half of a byte, whose two
// entries AND to the byte's class: what AVX2 looks up for 32 bytes at once.
struct NibbleTables {
  std::array<uint8_t, 16> Low{}, High{};
};

template <const ByteClasses& Classes>
constexpr NibbleTables NibblesOf = [] {
  NibbleTables t;
  for (int b = 0; b < 0x80; ++b) {
    t.Low[b & 15] |= Classes.ClassOf(b);
    t.High[b >> 4] |= Classes.ClassOf(b);
  }
  return t;
}();

// Whether the tables give every byte exactly its class (the classes must be chosen so).
template <const ByteClasses& Classes>
constexpr bool NibblesExact = [] {
  const NibbleTables& t = NibblesOf<Classes>;
  for (int b = 0; b < 256; ++b) {
    uint8_t looked = b < 0x80 ? uint8_t(t.Low[b & 15] & t.High[b >> 4]) : 0;
    if (looked != (b < 0x80 ? Classes.ClassOf(b) : 0))
      return false;
  }
  return true;
}();

#if defined(__SSE2__)

// 16 bytes from p, each compared with every member of every class.
template <const ByteClasses& Classes>
struct Sse2Blocks {
  static constexpr int Width = 16;
  static_assert(Width <= MaxBlockWidth);
  struct Block {
    __m128i Bytes, Bits;
  };
  static Block Load(const uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i bits = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i)
      for (const char* m = Classes.Members[i]; m != nullptr && *m != '\0'; ++m)
        bits = _mm_or_si128(bits, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(*m)),
                                                _mm_set1_epi8(char(1 << i))));
    return {v, bits};
  }
  // The bytes in any of the classes of bits, one bit each in the order of the bytes.
  static uint32_t In(const Block& b, uint8_t bits) {
    __m128i none = _mm_cmpeq_epi8(_mm_and_si128(b.Bits, _mm_set1_epi8(char(bits))),
                                  _mm_setzero_si128());
    return uint32_t(_mm_movemask_epi8(none)) ^ 0xFFFFu;
  }
  static uint32_t High(const Block& b) { return uint32_t(_mm_movemask_epi8(b.Bytes)); }
  static uint32_t Zero(const Block& b) {
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(b.Bytes, _mm_setzero_si128())));
  }

  // Over the window of WindowWidth bytes from p: the bytes equal to any of Chars, and those
  // from 0x80 up, one bit each in the order of the bytes.
  static constexpr int WindowWidth = 32;
  static_assert(WindowWidth <= MaxBlockWidth);
  template <char... Chars>
  static uint32_t EqualIn(const uint8_t* p) {
    return EqualIn16<Chars...>(p) | EqualIn16<Chars...>(p + 16) << 16;
  }
  static uint32_t HighIn(const uint8_t* p) {
    return uint32_t(_mm_movemask_epi8(Load16(p))) |
           uint32_t(_mm_movemask_epi8(Load16(p + 16))) << 16;
  }
  static uint32_t ZeroIn(const uint8_t* p) {
    __m128i zero = _mm_setzero_si128();
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), zero))) |
           uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p + 16), zero))) << 16;
  }
  // The bytes of each class, a mask each: the caller's unused masks cost nothing.
  static std::array<uint32_t, 8> ClassMasksIn(const uint8_t* p) {
    std::array<uint32_t, 8> masks{};
    for (int i = 0; i < 8; ++i)
      masks[size_t(i)] = ClassIn16(p, i) | ClassIn16(p + 16, i) << 16;
    return masks;
  }
  // The bytes equal to any of Chars or from 0x80 up.
  template <char... Chars>
  static uint32_t EqualOrHighIn(const uint8_t* p) {
    return EqualOrHighIn16<Chars...>(p) | EqualOrHighIn16<Chars...>(p + 16) << 16;
  }
  // Bit i set where the bits of x up to and including bit i are odd in number.
  static uint32_t PrefixParity(uint32_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    return x ^ x << 16;
  }

 private:
  static __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  template <char... Chars>
  static uint32_t EqualIn16(const uint8_t* p) {
    __m128i v = Load16(p);
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(Chars)))), ...);
    return uint32_t(_mm_movemask_epi8(any));
  }
  static uint32_t ClassIn16(const uint8_t* p, int i) {
    __m128i v = Load16(p);
    __m128i any = _mm_setzero_si128();
    for (const char* m = Classes.Members[i]; m != nullptr && *m != '\0'; ++m)
      any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(*m)));
    return uint32_t(_mm_movemask_epi8(any));
  }
  template <char... Chars>
  static uint32_t EqualOrHighIn16(const uint8_t* p) {
    __m128i v = Load16(p);
    __m128i any = v;  // the top bit of a byte from 0x80 up
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(Chars)))), ...);
    return uint32_t(_mm_movemask_epi8(any));
  }

};

// 32 bytes from p, classified by the nibble tables; only inside functions compiled for
// XMLFILTER_AVX2.
template <const ByteClasses& Classes>
struct Avx2Blocks {
  static_assert(NibblesExact<Classes>, "the classes must be told apart by their nibbles");
  static constexpr int Width = 32;
  static_assert(Width <= MaxBlockWidth);
  struct Block {
    __m256i Bytes, Bits;
  };
  [[gnu::target(XMLFILTER_AVX2)]] static Block Load(const uint8_t* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {v, BitsOf(v)};
  }
  // The bytes of each class, a mask each: one shift and one movemask a class, and nothing for
  // a mask the caller does not use.
  [[gnu::target(XMLFILTER_AVX2)]] static std::array<uint32_t, 8> ClassMasksIn(const uint8_t* p) {
    __m256i bits = BitsOf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    // Within each 16-bit lane, a shift by 7 - i moves bit i of either byte to its top bit.
    return {TopBits(_mm256_slli_epi16(bits, 7)), TopBits(_mm256_slli_epi16(bits, 6)),
            TopBits(_mm256_slli_epi16(bits, 5)), TopBits(_mm256_slli_epi16(bits, 4)),
            TopBits(_mm256_slli_epi16(bits, 3)), TopBits(_mm256_slli_epi16(bits, 2)),
            TopBits(_mm256_slli_epi16(bits, 1)), TopBits(bits)};
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t In(const Block& b, uint8_t bits) {
    __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(b.Bits, _mm256_set1_epi8(char(bits))),
                                     _mm256_setzero_si256());
    return ~uint32_t(_mm256_movemask_epi8(none));
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t High(const Block& b) {
    return uint32_t(_mm256_movemask_epi8(b.Bytes));
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t Zero(const Block& b) {
    return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b.Bytes, _mm256_setzero_si256())));
  }

  [[gnu::target(XMLFILTER_AVX2)]] static __m256i BitsOf(__m256i v) {
    const NibbleTables& t = NibblesOf<Classes>;
    __m256i low = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.Low.data())));
    __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.High.data())));
    __m256i nibble = _mm256_set1_epi8(0x0F);
    // A byte from 0x80 up takes row 8 to 15 of High, which are 0.
    return _mm256_and_si256(
        _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
        _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t TopBits(__m256i v) {
    return uint32_t(_mm256_movemask_epi8(v));
  }

  static constexpr int WindowWidth = 32;
  static_assert(WindowWidth <= MaxBlockWidth);
  template <char... Chars>
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t EqualIn(const uint8_t* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i any = _mm256_setzero_si256();
    ((any = _mm256_or_si256(any, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(Chars)))), ...);
    return uint32_t(_mm256_movemask_epi8(any));
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t HighIn(const uint8_t* p) {
    return uint32_t(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t ZeroIn(const uint8_t* p) {
    return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_setzero_si256())));
  }
  template <char... Chars>
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t EqualOrHighIn(const uint8_t* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i any = v;
    ((any = _mm256_or_si256(any, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(Chars)))), ...);
    return uint32_t(_mm256_movemask_epi8(any));
  }

  // A carry-less product with all ones: bit i is the parity of bits 0 to i.
  [[gnu::target(XMLFILTER_AVX2)]] static uint32_t PrefixParity(uint32_t x) {
    return uint32_t(_mm_cvtsi128_si32(_mm_clmulepi64_si128(
        _mm_cvtsi32_si128(int(x)), _mm_set1_epi8(char(0xFF)), 0)));
  }
};

#endif
