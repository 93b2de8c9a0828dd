// SPDX-License-Identifier: MIT
// What the loops over many characters share: the reader held in registers and released around
// every step that reads it in memory, the choice of a decoder's inline body for a whole loop,
// the tables of the characters a loop acts on, the runs of bytes it goes over in one tight
// loop, and the common case of each decoder taken from the held bytes.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "input/decoders.h"
#include "input/reader.h"
#include "input/vectors.h"
#include "xmlfilter/xmlfilter.h"

// The reader's position and the width history, held in registers by a loop over many
// characters from its construction to the end of its scope, so that a character takes no load
// or store of the reader or the context. Every step of the scopes, and every step of a loop
// that takes the held reader by reference, is always inlined: a call would put the fields in
// memory for the whole loop. While it is held nothing may read or move the reader
// in memory: every step that does runs in a ReaderReleased scope, and debug builds assert it.
// End is where the bytes of the buffer not yet handed out end, at the reader's stop byte.
class HeldReader {
 public:
  [[gnu::always_inline]] explicit HeldReader(XmlProc* proc) : Proc(proc) { Take(); }
  [[gnu::always_inline]] ~HeldReader() {
    if (Proc != nullptr)
      PutBack();
  }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  uint8_t* Cur;
  uint8_t* End;
  int32_t PrevWidth, LastWidth;
  // Set by TakeTestedChar when the character it took carries UnicodeFlag; the loop that
  // emits it clears it.
  bool Unicode = false;
  // Counts the takes: a release may refill the buffer under the same addresses, so what a
  // loop learnt of the held bytes holds only while this stays the same.
  uint32_t Generation = 0;

  [[gnu::always_inline]] int32_t Took(int32_t width, int32_t code) {
    PrevWidth = LastWidth;
    LastWidth = width;
    return code;
  }
  // The history after n >= 1 characters of width bytes each, taken since it was last written.
  [[gnu::always_inline]] void TookRun(ptrdiff_t n, int32_t width) {
    PrevWidth = n >= 2 ? width : LastWidth;
    LastWidth = width;
  }
  [[gnu::always_inline]] void TookOneByteRun(ptrdiff_t n) { TookRun(n, 1); }

 private:
  friend class ReaderReleased;

  [[gnu::always_inline]] void Take() {
    ByteReader* r = Proc->Reader;
    AssertNotHeld(r);
    AssertReaderInvariants(r);
    Cur = r->Cur;
    End = r->Cur + r->Avail;
    PrevWidth = Proc->PrevWidth;
    LastWidth = Proc->LastWidth;
    ++Generation;
#ifndef NDEBUG
    r->Held = true;
#endif
  }
  [[gnu::always_inline]] void PutBack() {
    ByteReader* r = Proc->Reader;
    assert(r->Held);
    r->Cur = Cur;
    r->Avail = int32_t(End - Cur);
    Proc->PrevWidth = PrevWidth;
    Proc->LastWidth = LastWidth;
#ifndef NDEBUG
    r->Held = false;
#endif
    AssertReaderInvariants(r);
  }

  XmlProc* Proc;  // null after ReaderReleased::EndHold: the reader stays released
};

// A step of a holding loop that reads the reader in memory: the fields go back for the scope
// and are taken again at its end.
class ReaderReleased {
 public:
  [[gnu::always_inline]] explicit ReaderReleased(HeldReader& held) : Held(held) {
    Held.PutBack();
  }
  [[gnu::always_inline]] ~ReaderReleased() {
    if (Held.Proc != nullptr)
      Held.Take();
  }
  ReaderReleased(const ReaderReleased&) = delete;
  ReaderReleased& operator=(const ReaderReleased&) = delete;

  // For a loop that returns from within the step: the reader stays released, so that neither
  // the end of this scope takes it again nor the end of the hold puts it back.
  void EndHold() { Held.Proc = nullptr; }

 private:
  HeldReader& Held;
};

// Runs run.operator()<Read>() with the inline body of the installed decoder, so that a loop
// over many characters takes them without a call each; with an unknown decoder, through the
// pointer. Only for stretches in which the decoder cannot change: outside ISO-2022-JP
// documents, where nothing switches it.
// The if-chain over the list, written out by the compiler: always inline, so that each caller
// gets the chain it had by hand, and no call per decoder.
template <typename Run, typename First, typename... Rest>
[[gnu::always_inline]] inline auto DispatchDecoder(ReadCharFn decoder, Run& run,
                                                   DecoderList<First, Rest...>) {
  if constexpr (First::Inline != ReadThroughPointer) {
    if (decoder == First::Installed)
      return run.template operator()<First::Inline>();
  }
  if constexpr (sizeof...(Rest) == 0)
    return run.template operator()<ReadThroughPointer>();
  else
    return DispatchDecoder(decoder, run, DecoderList<Rest...>{});
}

template <typename Run>
inline auto WithInlineDecoder(XmlProc* proc, Run run) {
  return DispatchDecoder(proc->ReadChar, run, Decoders{});
}

// make.operator()<Body>() for the inline body of every decoder, in an array: a file whose loop
// other files call for a body names it so, once, in a variable kept with [[gnu::used]],
//   [[gnu::used]] constexpr auto Compiled =
//       ForEveryBody([]<ReadCharFn Read> { return &ScanMarkupWith<Read>; });
// and the loop is compiled there for every body of the list.
template <typename Make, typename... Each>
constexpr auto ForEveryBodyIn(Make make, DecoderList<Each...>) {
  return std::array{make.template operator()<Each::Inline>()...};
}
template <typename Make>
constexpr auto ForEveryBody(Make make) {
  return ForEveryBodyIn(make, Decoders{});
}

// The double-byte decoders, whose common case is a byte below 0x80 or a whole pair.
template <ReadCharFn Read>
constexpr bool IsDoubleByteDecoder =
    Read == ReadDoubleByteInline || Read == ReadShiftJisInline || Read == ReadEucJpInline;

// Whether the byte b0 leads more than a character of one byte.
template <ReadCharFn Read>
inline bool IsLeadOf(int b0) {
  return Read == ReadShiftJisInline ? IsShiftJisLead(b0) : b0 >= 0x80;
}

// Whether FF leads a pair in such a decoder, so that the pair FF FF, whose code is the
// end-of-data value, can come: not in Shift_JIS.
template <ReadCharFn Read>
constexpr bool FFLeads = Read != ReadShiftJisInline;

// How the common case of such a decoder takes the byte b0, with b1 the byte after it (-1 when
// that is not in the buffer): 1, as a character of one byte; 2, as a pair with b1; 0, not at
// all (a cut character, the pair FF FF, or EUC-JP's three-byte lead 8F: the decoder itself
// decides).
template <ReadCharFn Read>
inline int HeldPairWidth(int b0, int b1) {
  if (!IsLeadOf<Read>(b0))
    return 1;
  if constexpr (Read == ReadEucJpInline) {
    if (b0 == 0x8F)
      return 0;
  }
  if constexpr (FFLeads<Read>) {
    if ((b0 & b1) == 0xFF)
      return 0;
  }
  return b1 >= FirstTrailByte ? 2 : 0;
}

// A well-formed UTF-8 character of two or three bytes from b0 = h.Cur[0], taken as
// ReadUtf8Sequence takes it; -1 for everything else (four bytes, which come as two halves,
// and every ill-formed sequence), which the decoder takes. No explicit test of the end of the
// held bytes: the stop byte there continues no sequence.
[[gnu::always_inline]] inline int32_t TakeUtf8Sequence(HeldReader& h, int b0) {
  static_assert(ReaderStopByte > 0xBF);
  int b1 = h.Cur[1];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (b1 < 0x80 || b1 > 0xBF)
      return -1;
    h.Cur += 2;
    return h.Took(2, (b0 & 0x1F) << 6 | (b1 & 0x3F));
  }
  if (b0 < 0xE0 || b0 > 0xEF)
    return -1;
  int low = b0 == 0xE0 ? 0xA0 : 0x80;
  int high = b0 == 0xED ? 0x9F : 0xBF;
  if (b1 < low || b1 > high)
    return -1;
  int b2 = h.Cur[2];  // b1 continues the sequence, so it is held and b2 is at most the stop byte
  if (b2 < 0x80 || b2 > 0xBF)
    return -1;
  h.Cur += 3;
  return h.Took(3, NotEndOfData((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)));
}

// The common case of the decoder Read, taken from held bytes: a character whose bytes all lie
// in the buffer and that the decoder would return as they stand (a well-formed UTF-8
// character of up to three bytes, any byte of a single-byte set, a lead byte and its trail in
// a double-byte set, a UTF-16 unit). -1 for every other case, which the caller hands to Read
// itself through the reader: the end of the buffer, a UTF-8 sequence of four bytes (and so the
// low half of a pair) or one that is ill-formed, a cut character, a decoder without a common
// case (the tables into Unicode, among them gb18030, whose low halves are digits that only the
// decoder tells from digits).
template <ReadCharFn Read>
[[gnu::always_inline]] inline int32_t TakeCommon(HeldReader& h) {
  if (h.Cur == h.End) [[unlikely]]
    return -1;
  if constexpr (Read == ReadUtf8Inline) {
    int b0 = h.Cur[0];
    if (b0 < 0x80) [[likely]]
      return h.Took(1, *h.Cur++);
    return TakeUtf8Sequence(h, b0);
  } else if constexpr (Read == ReadSingleByteInline) {
    return h.Took(1, *h.Cur++);
  } else if constexpr (IsDoubleByteDecoder<Read>) {
    int b0 = h.Cur[0];
    switch (HeldPairWidth<Read>(b0, h.End - h.Cur >= 2 ? h.Cur[1] : -1)) {
      case 1:
        ++h.Cur;
        return h.Took(1, b0);
      case 2: {
        int32_t code = b0 << 8 | h.Cur[1];
        h.Cur += 2;
        return h.Took(2, code);
      }
      default:
        return -1;
    }
  } else if constexpr (Read == ReadUtf16LEInline || Read == ReadUtf16BEInline) {
    if (h.End - h.Cur < 2)
      return -1;
    int32_t code = Read == ReadUtf16LEInline ? h.Cur[1] << 8 | h.Cur[0] : h.Cur[0] << 8 | h.Cur[1];
    h.Cur += 2;
    return h.Took(2, NotEndOfData(code));
  } else {
    return -1;
  }
}

// A set of characters below 256 as a table of 256 flags, so that a loop asks "does this one
// need anything but the plain path" with one load and no branch per character class; the
// answer is almost always no. Built from a string literal, whose every character but the
// terminating one is a member (so "\0" can be one).
struct CharTable {
  bool Member[256] = {};
  constexpr CharTable() = default;
  template <size_t N>
  constexpr explicit CharTable(const char (&chars)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
      Member[uint8_t(chars[i])] = true;
  }
  constexpr bool Has(uint16_t c) const { return (c < 256) & Member[c & 0xFF]; }
};

// Decoders whose characters are mostly of one byte. (Double-byte documents are mostly pairs:
// a test for one byte first would cost them more than it saves.)
template <ReadCharFn Read>
constexpr bool HasOneByteCharacters = Read == ReadUtf8Inline || Read == ReadSingleByteInline;

// For such a decoder, the bytes of a run: each a character by itself that a loop acting on
// Acts does nothing with but take (the tag loop skips it, the read loop emits it as it is),
// so that one load answers both questions of the common case.
template <ReadCharFn Read, const CharTable& Acts>
constexpr CharTable RunBytes = [] {
  CharTable run;
  for (int b = 0; b < 256; ++b)
    run.Member[b] = !Acts.Member[b] && (b < 0x80 || Read == ReadSingleByteInline);
  return run;
}();

// Whether no byte of a run of Read is the reader's stop byte, so that a run ends at the end of
// the held bytes without a test for it: in UTF-8 no byte from 0x80 up is a character by itself.
template <ReadCharFn Read>
constexpr bool RunsEndAtStopByte = Read == ReadUtf8Inline;
static_assert(ReaderStopByte >= 0x80);

// Whether the byte at cur, before end, is one of run (a table made by RunBytes): for UTF-8,
// the stop byte answers no at the end of the held bytes.
template <ReadCharFn Read>
inline bool AtRunByte(const uint8_t* cur, const uint8_t* end, const CharTable& run) {
  if constexpr (RunsEndAtStopByte<Read>) {
    assert(cur != end || *cur == ReaderStopByte);
    return run.Member[*cur];
  } else {
    return cur != end && run.Member[*cur];
  }
}

// The next character for a loop that holds the reader: the common case from the held bytes,
// anything else through Read with the reader released.
template <ReadCharFn Read>
[[gnu::always_inline]] inline uint16_t TakeChar(XmlProc* proc, HeldReader& h) {
  int32_t v = TakeCommon<Read>(h);
  if (v < 0) [[unlikely]] {
    ReaderReleased released(h);
    v = Read(proc);
  }
  return uint16_t(v);
}

// Skips, in the held bytes, the run of one-byte characters that skipped holds (for a decoder
// with one-byte characters, a table made by RunBytes): markup between the characters the tag
// loop acts on. Returns whether it skipped any; the width history is as if they had been
// taken one by one.
template <ReadCharFn Read>
[[gnu::always_inline]] inline bool SkipRun(HeldReader& h, const CharTable& skipped) {
  if constexpr (HasOneByteCharacters<Read>) {
    uint8_t* p = h.Cur;
    if (!AtRunByte<Read>(p, h.End, skipped))
      return false;
    do
      ++p;
    while (AtRunByte<Read>(p, h.End, skipped));
    h.TookOneByteRun(p - h.Cur);
    h.Cur = p;
    return true;
  } else {
    return false;
  }
}

// TakeChar for a loop that does nothing with most characters but take them: also tells
// whether the loop acts on this one (Acts holds it, or it is the end of data). Each case is
// tested on its own path, where the compiler knows what the character can be: a byte of a
// run, then the rest of the common case, then the decoder through the reader. A loop that has
// just run SkipRun over a subset of the run bytes of Acts passes AfterRun: the byte the run
// stopped at is none of them.
template <ReadCharFn Read, const CharTable& Acts, bool AfterRun = false>
[[gnu::always_inline]] inline bool TakeTestedChar(XmlProc* proc, HeldReader& h, uint16_t& c) {
  if constexpr (HasOneByteCharacters<Read> && !AfterRun) {
    if (AtRunByte<Read>(h.Cur, h.End, RunBytes<Read, Acts>)) [[likely]] {
      c = uint16_t(h.Took(1, *h.Cur++));
      return false;
    }
  } else if constexpr (IsDoubleByteDecoder<Read>) {
    // A pair is never acted on; a byte of one character is tested as it stands. Lead and
    // trail are tested together, in one branch that goes as the lead goes: after a byte of
    // one character the next byte is anything.
    if (h.Cur + 1 < h.End) [[likely]] {  // Cur + 1 stays within the buffer and its stop byte
      int32_t b0 = h.Cur[0], b1 = h.Cur[1];
      bool pair = IsLeadOf<Read>(b0) & (b1 >= FirstTrailByte) &
                  (Read != ReadEucJpInline || b0 != 0x8F) & (!FFLeads<Read> || (b0 & b1) != 0xFF);
      if (pair) [[likely]] {
        c = uint16_t(h.Took(2, b0 << 8 | b1));
        h.Cur += 2;
        return false;  // a pair is never acted on
      }
      if (!IsLeadOf<Read>(b0)) {
        c = uint16_t(h.Took(1, b0));
        ++h.Cur;
        return Acts.Member[b0];
      }
    }
  }
  int32_t v = TakeCommon<Read>(h);
  if (v >= 0) [[likely]] {  // never the end of data, which only the decoder itself meets
    c = uint16_t(v);
    return Acts.Has(c);
  }
  {
    ReaderReleased released(h);
    v = Read(proc);
  }
  c = uint16_t(v);
  if constexpr (MayFlagUnicode<Read>) {
    h.Unicode = (v & UnicodeFlag) != 0;
    return h.Unicode | Acts.Has(c) | (c == EndOfData);
  }
  return Acts.Has(c) | (c == EndOfData);
}

// How a loop that skips a block at a time finds the characters of the decoder Read: every
// byte below 0x80 a character by itself (Bytes; of the decoders that take more bytes for one
// character, every byte from 0x80 up stops the run, and the decoder takes that character),
// every character a UTF-16 unit of two bytes, or not at all (None: the scalar loop only, for
// the decoder through the pointer and the escape step, whose pairs are ASCII bytes).
enum class RunUnits { None, Bytes, Utf16LE, Utf16BE };
template <ReadCharFn Read>
constexpr RunUnits UnitsOf =
    Read == ReadUtf16LEInline                                 ? RunUnits::Utf16LE
    : Read == ReadUtf16BEInline                               ? RunUnits::Utf16BE
    : Read == ReadUtf8Inline || Read == ReadSingleByteInline || Read == ReadTableInline ||
            Read == ReadGb18030Inline || IsDoubleByteDecoder<Read> ? RunUnits::Bytes
                                                                   : RunUnits::None;

// Whether a byte from 0x80 up stops a run: everywhere but in the single-byte sets, whose
// codes are the bytes themselves and never a character the loops act on.
template <ReadCharFn Read>
constexpr bool HighBytesStop = Read != ReadSingleByteInline;

// The scalar skip: SkipRun over the table of a loop's state.
template <ReadCharFn Read, const CharTable* Skipped>
struct ScalarRuns {
  [[gnu::always_inline]] bool Skip(HeldReader& h, int state) {
    return SkipRun<Read>(h, Skipped[state]);
  }
};

// The skip a block at a time: h.Cur moves over the characters that none of the classes of a
// state's bits holds, to the first that may act or to where the held bytes end, and the
// width history is as if they had been taken one by one. The bytes past the end are masked
// off, never read as characters. A block classified once serves every skip inside it while
// the reader stays held. Always inlined, so that the loop's path compiles it.
template <ReadCharFn Read, typename Blocks, const auto& StateBits>
class BlockRuns {
 public:
  static_assert(UnitsOf<Read> != RunUnits::None);
  static constexpr bool Units16 = UnitsOf<Read> != RunUnits::Bytes;

  [[gnu::always_inline]] bool Skip(HeldReader& h, int state) {
    uint8_t* start = h.Cur;
    uint8_t bits = StateBits[state];
    for (;;) {
      if (Generation != h.Generation || h.Cur - Base >= Blocks::Width) [[unlikely]] {
        Base = h.Cur;
        Block = Blocks::Load(Base);
        Generation = h.Generation;
      }
      size_t rel = size_t(h.Cur - Base);
      assert(!Units16 || rel % 2 == 0);
      size_t count = Blocks::Width - rel;  // the block's bytes from Cur on
      size_t held = size_t(h.End - h.Cur);
      size_t usable = held < count ? held : count;
      uint32_t stops = Blocks::In(Block, bits) >> rel;
      if constexpr (UnitsOf<Read> == RunUnits::Bytes) {
        if constexpr (HighBytesStop<Read>)
          stops |= Blocks::High(Block) >> rel;
      } else {
        // A unit stops where its low byte is of a class and its high byte is 0: bit i for
        // the unit at Cur + i, i even.
        uint32_t zero = Blocks::Zero(Block) >> rel;
        stops = UnitsOf<Read> == RunUnits::Utf16LE ? stops & (zero >> 1) : (stops >> 1) & zero;
        stops &= 0x55555555u;
        usable = usable == 0 ? 0 : usable - 1;  // a unit needs its second byte
      }
      stops &= uint32_t((uint64_t(1) << usable) - 1);
      if (stops != 0) {
        h.Cur += __builtin_ctz(stops);
        break;
      }
      if (held <= count) {  // the held bytes end in this block: the decoder refills
        h.Cur += Units16 ? held & ~size_t(1) : held;
        break;
      }
      h.Cur = Base + Blocks::Width;
    }
    ptrdiff_t n = h.Cur - start;
    if (n == 0)
      return false;
    if constexpr (Units16)
      h.TookRun(n / 2, 2);
    else
      h.TookOneByteRun(n);
    return true;
  }

 private:
  uint8_t* Base = nullptr;
  uint32_t Generation = 0;  // the reader's when Block was classified; 0 before the first
  typename Blocks::Block Block{};
};
