// SPDX-License-Identifier: MIT
// The stream calls: open, section, the read loop (the module's only main loop), tell, seek and
// close. A read call starts at SavedPos and, when it stops, stores there the offset where it
// stopped, so that reading resumes exactly.
#include <cstddef>
#include <cstring>

#include "extract/entity.h"
#include "extract/extract.h"
#include "extract/tags.h"
#include "input/decoders.h"
#include "input/loops.h"
#include "input/reader.h"
#include "module/exports.h"
#include "module/routines.h"

namespace {

constexpr uint32_t DefaultBufferSize = 2048;
static_assert(uint64_t(MaxBufferKb) << 10 <= UINT32_MAX);  // the size fits the reader's 32 bits

// Option 112 is the buffer size in KiB. Unreadable or 0: the default; too large: the cap.
uint32_t BufferSize() {
  uint8_t value[16] = {};
  uint32_t size = sizeof value;
  if (UTGetGlobalOption(OptionBufferKb, value, &size) != 0)
    return DefaultBufferSize;
  uint32_t kb;
  std::memcpy(&kb, value, sizeof kb);
  if (kb == 0)
    return DefaultBufferSize;
  return (kb > MaxBufferKb ? MaxBufferKb : kb) << 10;
}

// A host that left EmitBreak at SODummy gets no answer to steer by: a break in the text goes
// on, and end of data ends the call with ReadStoppedAtEnd, so a read call never hangs.
[[gnu::always_inline]] inline int32_t BreakAnswer(XmlProc* proc, uint16_t kind) {
  if (proc->Routines[EmitBreakPos] == reinterpret_cast<void*>(&SODummy)) [[unlikely]]
    return kind == EndBreak ? ReadStoppedAtEnd : 0;
  return EmitBreak(proc, kind);
}

// Every read call starts where the last one stopped, or where the host put SavedPos.
inline void StartRead(XmlProc* proc) {
  SeekTo(proc->Reader, proc->SavedPos);
  EmitReadStart(proc);
}

// Every read call ends by storing where it stopped, and returns the break routine's answer.
inline uint16_t EndRead(XmlProc* proc, int32_t answer) {
  proc->SavedPos = uint32_t(ReaderPosition(proc->Reader));
  return uint16_t(answer);
}

// What the read loop does with a character that it does more with than emit. Returns true,
// with the break routine's answer, when it called EmitBreak; false when the loop simply goes
// on. Read is the decoder that the look-ahead after a carriage return uses: the installed
// one, never the escape step.
template <ReadCharFn Read>
bool ActOnChar(XmlProc* proc, uint16_t c, int32_t& answer) {
  switch (c) {
    case 0:
    case EndOfData:
      answer = BreakAnswer(proc, EndBreak);
      return true;
    case '\t':
      EmitSpecial(proc, TabSpecial);
      return false;
    case '\n':
      answer = BreakAnswer(proc, TextBreak);
      return true;
    case '\r': {
      // Carriage return plus line feed is one break; at end of data the carriage return
      // gives no break of its own. Where a failed host call ended the bytes, the data goes
      // on: the carriage return goes back, to be read with what follows it.
      uint16_t d = uint16_t(Read(proc));
      if (d == EndOfData) {
        if (proc->Reader->RefillFailed) {
          UngetChar(proc);
          UngetChar(proc);
        }
        answer = BreakAnswer(proc, EndBreak);
      } else {
        if (d != '\n')
          UngetChar(proc);
        answer = BreakAnswer(proc, TextBreak);
      }
      return true;
    }
    case '&':
      if constexpr (Read == ReadThroughPointer)
        DecodeEntity(proc);
      else
        DecodeEntityWith<Read>(proc);
      return false;
    case '<': {
      uint32_t scan = Read == ReadThroughPointer ? ScanMarkup(proc) : ScanMarkupWith<Read>(proc);
      if (scan == ScanEndTag) {
        answer = BreakAnswer(proc, TextBreak);
        return true;
      }
      if (scan == ScanInnerSlash)
        EmitSpecial(proc, InnerSlashSpecial);
      return false;
    }
    default:
      EmitChar(proc, c);
      return false;
  }
}

// The characters that the read loop does more with than pass on through EmitChar; end of
// data, 0xFFFF, is tested beside them.
constexpr CharTable ReadActsOn("\0\t\n\r&<");

// After a character that went out as it is, the bytes after it that go out as they are too,
// their widths recorded once at the end of the run: per character, a test and the host call.
template <ReadCharFn Read>
[[gnu::always_inline]] inline void EmitRun(XmlProc* proc, HeldReader& h) {
  const uint8_t* start = h.Cur;
  uint8_t* p = h.Cur;
  // clang-format off
  while (AtRunByte<Read>(p, h.End, RunBytes<Read, ReadActsOn>)) [[likely]]
    EmitChar(proc, *p++);
  // clang-format on
  h.Cur = p;
  if (p != start)
    h.TookOneByteRun(p - start);
}

// The same for UTF-16: the units after it that go out as they are (every unit from 0x100 up
// but 0xFFFF, and those below that the loop does not act on), each of two bytes.
template <bool HighFirst>
[[gnu::always_inline]] inline void EmitUnitRun(XmlProc* proc, HeldReader& h) {
  uint8_t* p = h.Cur;
  while (h.End - p >= 2) {
    uint16_t unit = HighFirst ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    if (unit < 0x100 ? ReadActsOn.Member[unit] : unit == EndOfData)
      break;
    EmitChar(proc, unit);
    p += 2;
  }
  if (p != h.Cur)
    h.TookRun((p - h.Cur) / 2, 2);
  h.Cur = p;
}

// The read loop, the module's only main loop, outside ISO-2022-JP documents: the decoder
// cannot change during the call, so its body is inlined here, and the reader stays held while
// characters, tabs, line feeds and the references and tags read from the held bytes go out (a
// host routine may not call back into the context it serves). Everything else runs with the
// reader released: the full steps after "&" and "<", the look-ahead after a carriage return
// at the end of the held bytes, and the end of the call. Path gives the tags taken whole
// (Path::PlainTags, by Path::TagFrom).
template <ReadCharFn Read, typename Path>
[[gnu::always_inline]] inline uint16_t ReadLoopWith(XmlProc* proc) {
  StartRead(proc);
  HeldReader h(proc);
  int32_t answer;
  for (;;) {
    uint16_t c;
    if (!TakeTestedChar<Read, ReadActsOn>(proc, h, c)) [[likely]] {
      EmitChar(proc, c);
      if constexpr (HasOneByteCharacters<Read>)
        EmitRun<Read>(proc, h);
      else if constexpr (Read == ReadUtf16LEInline || Read == ReadUtf16BEInline)
        EmitUnitRun<Read == ReadUtf16BEInline>(proc, h);
      continue;
    }
    if constexpr (MayFlagUnicode<Read>) {
      if (h.Unicode) [[unlikely]] {  // host routines only: the reader stays held
        h.Unicode = false;
        SendUnicode(proc, c);
        continue;
      }
    }
    if (c == '\t') {  // as frequent as line ends in running text
      EmitSpecial(proc, TabSpecial);
      continue;
    }
    if constexpr (HasOneByteCharacters<Read>) {
      if (c == '&' && TakeShortReference<Read>(proc, h))  // host routines only
        continue;
    }
    if constexpr (Path::PlainTags && UnitsOf<Read> != RunUnits::None) {
      uint32_t scan;
      if (c == '<' && TakeShortTag<Read, Path>(proc, h, scan)) {
        if (scan == ScanInnerSlash)
          EmitSpecial(proc, InnerSlashSpecial);
        if (scan != ScanEndTag)
          continue;
        answer = BreakAnswer(proc, TextBreak);
        if ((answer & 0xFFFF) == 0)
          continue;
        break;
      }
    }
    if (c == '\n') {
      answer = BreakAnswer(proc, TextBreak);
      if ((answer & 0xFFFF) == 0)
        continue;
      break;
    }
    ReaderReleased released(h);
    if (ActOnChar<Read>(proc, c, answer) && (answer & 0xFFFF) != 0) {
      released.EndHold();
      return EndRead(proc, answer);
    }
  }
  ReaderReleased released(h);
  released.EndHold();
  return EndRead(proc, answer);
}

// The read loops of one path, each decoder's a function of its own, not inlined into
// VwStreamRead: the ten of them in one body make the common loops slower (markup and latin-1
// text by 12 to 17 %). Each is compiled for the instructions of its path.
struct ScalarReadPath {
  static constexpr bool PlainTags = false;
  template <RunUnits Units>
  static ShortTag TagFrom(const uint8_t*, const uint8_t*) {
    return {nullptr, 0};
  }
  static ShortTag CommentFrom(const uint8_t*, const uint8_t*) { return {nullptr, 0}; }
};
template <ReadCharFn Read>
[[gnu::noinline]] uint16_t ScalarReadLoop(XmlProc* proc) {
  return ReadLoopWith<Read, ScalarReadPath>(proc);
}

#if defined(__SSE2__)
struct Sse2ReadPath {
  static constexpr bool PlainTags = true;
  template <RunUnits Units>
  [[gnu::noinline]] static ShortTag TagFrom(const uint8_t* p, const uint8_t* end) {
    return ShortTagFrom<Sse2Blocks<TagClasses>, Units>(p, end);
  }
  [[gnu::noinline]] static ShortTag CommentFrom(const uint8_t* p, const uint8_t* end) {
    return ShortCommentFrom<Sse2Blocks<TagClasses>>(p, end);
  }
};
struct Avx2ReadPath {
  static constexpr bool PlainTags = true;
  template <RunUnits Units>
  [[gnu::noinline, gnu::target(XMLFILTER_AVX2)]] static ShortTag TagFrom(const uint8_t* p,
                                                                          const uint8_t* end) {
    return ShortTagFrom<Avx2Blocks<TagClasses>, Units>(p, end);
  }
  [[gnu::noinline, gnu::target(XMLFILTER_AVX2)]] static ShortTag CommentFrom(const uint8_t* p,
                                                                             const uint8_t* end) {
    return ShortCommentFrom<Avx2Blocks<TagClasses>>(p, end);
  }
};
template <ReadCharFn Read>
[[gnu::noinline]] uint16_t Sse2ReadLoop(XmlProc* proc) {
  return ReadLoopWith<Read, Sse2ReadPath>(proc);
}
template <ReadCharFn Read>
[[gnu::noinline, gnu::target(XMLFILTER_AVX2)]] uint16_t Avx2ReadLoop(XmlProc* proc) {
  return ReadLoopWith<Read, Avx2ReadPath>(proc);
}
#endif

// The read loop of the reader's path.
template <ReadCharFn Read>
uint16_t ReadLoop(XmlProc* proc) {
#if defined(__SSE2__)
  if constexpr (UnitsOf<Read> != RunUnits::None) {
    switch (proc->Reader->Path) {
      case Avx2Path:
        return Avx2ReadLoop<Read>(proc);
      case Sse2Path:
        return Sse2ReadLoop<Read>(proc);
      default:
        break;
    }
  }
#endif
  return ScalarReadLoop<Read>(proc);
}

// The read loop in an ISO-2022-JP document: every character through the escape step, which
// may switch the installed decoder. Out of line like the others, so that VwStreamRead saves
// no register before it jumps to a loop.
__attribute__((noinline)) uint16_t ReadIso2022Loop(XmlProc* proc) {
  StartRead(proc);
  for (;;) {
    int32_t v = ReadIso2022Char(proc);
    // No byte left at the start of a character: the call ends with whatever the break
    // routine answers, zero included. The position is stored all the same, so the next
    // call does not emit again what this one delivered.
    if (v == NoByteAtStart)
      return EndRead(proc, BreakAnswer(proc, EndBreak));
    int32_t answer;
    if (ActOnChar<ReadThroughPointer>(proc, uint16_t(v), answer) && (answer & 0xFFFF) != 0)
      return EndRead(proc, answer);
  }
}

}  // namespace

XMLFILTER_EXPORT int32_t VwStreamOpen(HostIo* io, uint32_t fileId, void*, OpenInfo* info,
                                      XmlProc* proc) {
  AssertNotHeld(proc);
  if (proc->Reader != nullptr)  // an earlier stream the host did not close
    FreeReader(proc);
  std::memset(proc, 0, offsetof(XmlProc, Routines));
  info->OutCharSet = UnicodeCharSet;
  proc->FileId = uint16_t(fileId);
  ByteReader* r = CreateReader(io, BufferSize());
  if (r == nullptr)
    return OpenNoMemory;
  proc->Reader = r;
  if (info->Flags & OpenXmpToProps)
    proc->XmpToProps = 1;
  else if (info->Flags & OpenXmpToObject)
    proc->XmpToObject = 1;
  SeekTo(r, 0);
  // 0, with SavedPos at the first text byte; or no decoder chosen and SavedPos 0, so that later
  // reads are refused.
  return DetectEncoding(proc);
}

XMLFILTER_EXPORT int32_t VwStreamSection(void*, XmlProc* proc) {
  AssertNotHeld(proc);
  EmitSectionStart(proc);
  EmitCharSet(proc, proc->CharSet != 0 ? proc->CharSet : UnicodeCharSet);
  EmitSectionFlags(proc, TextSectionFlags);
  return 0;
}

XMLFILTER_EXPORT uint16_t VwStreamRead(void*, XmlProc* proc) {
  AssertNotHeld(proc);
  if (proc->Reader == nullptr || proc->ReadChar == nullptr)
    return ReadNoStream;
  // The loops start the call themselves, so that this one only chooses and jumps.
  if (proc->CharSet == Iso2022JpCharSet)
    return ReadIso2022Loop(proc);
  return WithInlineDecoder(proc, [proc]<ReadCharFn Read>() { return ReadLoop<Read>(proc); });
}

XMLFILTER_EXPORT int32_t VwStreamTell(void*, XmlProc* proc) {
  AssertNotHeld(proc);
  if (proc->Reader == nullptr)
    return 1;
  proc->SavedPos = uint32_t(ReaderPosition(proc->Reader));
  return 0;
}

// Without a reader (never opened, open out of memory, or closed) there is nothing to move.
XMLFILTER_EXPORT int32_t VwStreamSeek(void*, XmlProc* proc) {
  AssertNotHeld(proc);
  if (proc->Reader == nullptr)
    return -1;
  return SeekTo(proc->Reader, proc->SavedPos);
}

// Also closes what the host left open when it frees the context.
XMLFILTER_EXPORT void VwStreamClose(void*, XmlProc* proc) {
  AssertNotHeld(proc);
  FreeReader(proc);
}

void StartNewHistory(XmlProc* proc) {
  // The restored position may fall inside a character: no low half of a supplementary
  // character is pending there, so its bytes read as what they are alone.
  if (proc->Reader != nullptr)
    proc->Reader->LowHalfAt = -1;
  // A restored position starts with no remembered reference scan and no open packet, as on a
  // fresh context.
  proc->EntityMissDecoder = 0;
  proc->EntityMissStart = proc->EntityMissEnd = 0;
  proc->PacketOpen = 0;
  proc->PacketStart = 0;
}

#ifndef NDEBUG
void AssertNotHeld(const XmlProc* proc) {
  if (proc != nullptr && proc->Reader != nullptr)
    AssertNotHeld(proc->Reader);
}
#endif
