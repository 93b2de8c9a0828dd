// SPDX-License-Identifier: MIT
// The markup scanner. It is not a parser: it checks no names and no nesting, and only tracks
// quoted values, square-bracket depth, comments and processing instructions, so that a ">"
// inside a quoted value, a comment, an instruction or an internal subset does not end the
// markup. CDATA content is the one piece of markup that yields text. Look-ahead is at most two
// characters, given back newest first; end of data is recorded with width 0, so giving it back
// moves nothing and exactly the characters read before it return. In ISO-2022-JP documents
// markup is read through the escape step, as text is: a JIS character inside a value, a
// comment, an instruction or a subset is one character, never a quote, a bracket or a ">".
#include <array>
#include <cassert>

#include "extract/extract.h"
#include "extract/tags.h"
#include "input/decoders.h"
#include "input/loops.h"
#include "module/routines.h"

namespace {

inline bool InComment(const XmlProc* proc) { return (proc->Mode & ModeInComment) != 0; }

// Outside quoted values and comments: where brackets, "<" and ">" count.
inline bool InPlainMarkup(const XmlProc* proc) {
  return proc->InSingleQuote == 0 && proc->InDoubleQuote == 0 && !InComment(proc);
}

inline bool InIso2022Jp(const XmlProc* proc) { return proc->CharSet == Iso2022JpCharSet; }

// An ISO-2022-JP document's markup character: the escape step, whose lack of a byte at the
// start of a character is the end of data here.
int32_t ReadIso2022Markup(XmlProc* proc) {
  int32_t v = ReadIso2022Char(proc);
  return v == NoByteAtStart ? EndOfData : v;
}

// The whole decoder result: the code in the low 16 bits, UnicodeFlag above them.
inline int32_t ContentChar(XmlProc* proc) {
  if (InIso2022Jp(proc)) [[unlikely]]
    return ReadIso2022Markup(proc);
  return ReadThroughPointer(proc);
}

// Where the reader stood, with the decoder and the width history there: what coming back
// needs in an ISO-2022-JP document, whose escape sequences switch the decoder as they are read.
struct Place {
  uint32_t Pos;
  ReadCharFn Decoder;
  int32_t PrevWidth, LastWidth;
};

inline Place PlaceOf(const XmlProc* proc) {
  return {uint32_t(ReaderPosition(proc->Reader)), proc->ReadChar, proc->PrevWidth,
          proc->LastWidth};
}

inline void ReturnTo(XmlProc* proc, const Place& place) {
  SeekTo(proc->Reader, place.Pos);
  proc->ReadChar = place.Decoder;
  proc->PrevWidth = place.PrevWidth;
  proc->LastWidth = place.LastWidth;
}

// Characters that markup reads ahead and may give back, newest first, two at most. In
// ISO-2022-JP documents they come through the escape step, and one given back takes its
// escape sequence with it: the reader and the decoder return to where it began. Elsewhere they
// come from the installed decoder and go back with UngetChar.
class LookAhead {
 public:
  explicit LookAhead(XmlProc* proc) : Proc(proc), Jis(InIso2022Jp(proc)) {}
  uint16_t Next() {
    if (!Jis)
      return NextChar(Proc);
    Before[Taken++ % 2] = PlaceOf(Proc);
    return uint16_t(ReadIso2022Markup(Proc));
  }
  // The newest character read and not yet given back.
  void GiveBack() {
    if (!Jis) {
      UngetChar(Proc);
      return;
    }
    assert(Taken > 0);
    ReturnTo(Proc, Before[--Taken % 2]);
  }

 private:
  XmlProc* Proc;
  bool Jis;
  int Taken = 0;
  Place Before[2];
};

// One character of CDATA content, read through the reader, and the look-ahead it needs;
// true when it ended the section.
bool ActOnCdataChar(XmlProc* proc, int32_t v) {
  uint16_t c = uint16_t(v);
  switch (c) {
    case '\r': {
      LookAhead ahead(proc);
      if (ahead.Next() != '\n')
        ahead.GiveBack();
      EmitBreak(proc, TextBreak);
      return false;
    }
    case '\n':
      EmitBreak(proc, TextBreak);
      return false;
    case '\t':
      EmitSpecial(proc, TabSpecial);
      return false;
    case ']': {
      LookAhead ahead(proc);
      uint16_t c1 = ahead.Next();
      uint16_t c2 = ahead.Next();
      if (c1 == ']' && c2 == '>') {
        ahead.GiveBack();
        EmitBreak(proc, TextBreak);
        return true;
      }
      ahead.GiveBack();
      ahead.GiveBack();
      EmitChar(proc, ']');
      return false;
    }
    case EndOfData:
      EmitBreak(proc, TextBreak);
      return true;
    default:
      if (v & UnicodeFlag)
        SendUnicode(proc, c);
      else
        EmitChar(proc, c);
      return false;
  }
}

// The characters CDATA content does more with than emit; end of data, 0xFFFF, beside them.
constexpr CharTable CdataActsOn("\t\n\r]");

// Takes the next character from the held bytes when it is c. Otherwise nothing is taken, and
// told says whether the held bytes showed a character at all; when they did, the width
// history is as a look-ahead given back leaves it (PrevWidth 0).
template <ReadCharFn Read>
[[gnu::always_inline]] inline bool TakeHeldIf(HeldReader& h, uint16_t c, bool& told) {
  uint8_t* cur = h.Cur;
  int32_t prev = h.PrevWidth, last = h.LastWidth;
  int32_t v = TakeCommon<Read>(h);
  told = v >= 0;
  if (v == c)
    return true;
  h.Cur = cur;
  h.PrevWidth = told ? 0 : prev;
  h.LastWidth = last;
  return false;
}

// The section ended: EmitHeldCdataContent's answer when it took the closing "]]".
constexpr int32_t CdataEnded = -1;

// ActOnCdataChar's loop with the reader held, for a decoder whose body is known: what the held
// bytes can answer goes out from them, the width history kept as the look-aheads leave it.
// Returns CdataEnded; or a character it took and could not act on (a "]" or a carriage return
// whose look-ahead passes the held bytes, the end of data), for ActOnCdataChar.
template <ReadCharFn Read>
int32_t EmitHeldCdataContent(XmlProc* proc) {
  HeldReader h(proc);
  for (;;) {
    uint16_t c;
    if (!TakeTestedChar<Read, CdataActsOn>(proc, h, c)) [[likely]] {
      EmitChar(proc, c);
      continue;
    }
    if constexpr (MayFlagUnicode<Read>) {
      if (h.Unicode) {
        h.Unicode = false;
        SendUnicode(proc, c);
        continue;
      }
    }
    bool told;
    switch (c) {
      case '\n':
        EmitBreak(proc, TextBreak);
        continue;
      case '\t':
        EmitSpecial(proc, TabSpecial);
        continue;
      case '\r':
        TakeHeldIf<Read>(h, '\n', told);
        if (!told)
          return c;
        EmitBreak(proc, TextBreak);
        continue;
      case ']': {
        uint8_t* cur = h.Cur;
        int32_t prev = h.PrevWidth, last = h.LastWidth;
        if (TakeHeldIf<Read>(h, ']', told)) {
          bool second;
          if (TakeHeldIf<Read>(h, '>', second)) {  // "]]>": the ">" goes back to the tag loop
            h.Cur -= h.LastWidth;
            h.LastWidth = h.PrevWidth;
            h.PrevWidth = 0;
            EmitBreak(proc, TextBreak);
            return CdataEnded;
          }
          if (second) {  // both go back
            h.Cur = cur;
            h.PrevWidth = h.LastWidth = 0;
            EmitChar(proc, ']');
            continue;
          }
        } else if (told) {  // both go back
          h.LastWidth = 0;
          EmitChar(proc, ']');
          continue;
        }
        h.Cur = cur;
        h.PrevWidth = prev;
        h.LastWidth = last;
        return c;
      }
      default:  // the end of data
        return c;
    }
  }
}

// The content of "<![CDATA[" up to "]]>", emitted within this one call whatever the host's
// break routine answers. A NUL here is an ordinary character, and the section always ends
// with a break. Leaves the closing ">" to the tag loop. The scalar path reads every character
// through the reader, so that the paths compared with it check the held loop.
void EmitCdataContent(XmlProc* proc) {
  if (InIso2022Jp(proc) || proc->Reader->Path == ScalarPath) {
    while (!ActOnCdataChar(proc, ContentChar(proc))) {
    }
    return;
  }
  for (;;) {
    int32_t v = WithInlineDecoder(
        proc, [proc]<ReadCharFn Read>() { return EmitHeldCdataContent<Read>(proc); });
    if (v == CdataEnded || ActOnCdataChar(proc, v))
      return;
  }
}

// After "<!": a comment opens, CDATA content runs, or the characters go back to the tag loop.
void StartDeclaration(XmlProc* proc) {
  Place afterBang = PlaceOf(proc);
  LookAhead ahead(proc);
  uint16_t c1 = ahead.Next();
  uint16_t c2 = ahead.Next();
  if (c1 == '-' && c2 == '-') {
    proc->Mode |= ModeInComment;
    return;
  }
  if (c1 == '[' && c2 == 'C') {
    constexpr char Rest[] = "DATA[";  // upper case only
    for (int i = 0; i + 1 < int(sizeof Rest); ++i) {
      if (ahead.Next() != uint16_t(Rest[i])) {
        ReturnTo(proc, afterBang);  // the tag loop now reads "[" as markup
        return;
      }
    }
    EmitCdataContent(proc);
    return;
  }
  ahead.GiveBack();
  ahead.GiveBack();
}

// A "-" inside a comment: "->" after it closes the comment, leaving ">" to the tag loop.
void CheckCommentEnd(XmlProc* proc) {
  LookAhead ahead(proc);
  uint16_t c1 = ahead.Next();
  uint16_t c2 = ahead.Next();
  if (c1 == EndOfData || c2 == EndOfData) {
    EmitError(proc, CommentEndsInData);
    return;
  }
  if (c1 == '-' && c2 == '>') {
    proc->Mode &= uint16_t(~ModeInComment);
    ahead.GiveBack();
    return;
  }
  ahead.GiveBack();
  ahead.GiveBack();
}

// A "<" met in plain markup, as in an internal subset: "<!--" opens a comment just as at the
// start of markup, and "<?" a processing instruction (true). Any other character goes back to
// the tag loop; a "!" or "-" taken before it means nothing there.
bool StartInnerMarkup(XmlProc* proc) {
  LookAhead ahead(proc);
  uint16_t c = ahead.Next();
  if (c == '?') {
    CheckXmpPacket(proc);
    return true;
  }
  if (c == '!' && (c = ahead.Next()) == '-' && (c = ahead.Next()) == '-') {
    proc->Mode |= ModeInComment;
    return false;
  }
  ahead.GiveBack();
  return false;
}

// Whether the bytes from begin to end are escape sequences only, which the escape step takes
// as no character. Moves the reader.
bool OnlyEscapesBetween(XmlProc* proc, uint32_t begin, uint32_t end) {
  ByteReader* r = proc->Reader;
  SeekTo(r, begin);
  for (uint32_t at = begin; at < end; at += 3) {
    if (NextByte(r) != 0x1B)
      return false;
    NextByte(r);
    NextByte(r);
  }
  return true;
}

// A ">" in a processing instruction, with the reader just after it. It closes the instruction
// right after a "?" (questionEnd is where the last "?" ended; in ISO-2022-JP escape sequences
// may stand between the two), and also where the next character that is not white space is
// "<" or the end of data, so that a declaration closed by a bare ">" loses no text after it;
// any other ">" belongs to the instruction. Reads ahead and comes back.
bool ClosesInstruction(XmlProc* proc, int64_t questionEnd) {
  int64_t gt = ReaderPosition(proc->Reader) - proc->LastWidth;  // where the ">" began
  if (gt == questionEnd)
    return true;
  Place after = PlaceOf(proc);
  bool jis = InIso2022Jp(proc);
  if (jis && questionEnd >= 0 && gt > questionEnd && (gt - questionEnd) % 3 == 0 &&
      OnlyEscapesBetween(proc, uint32_t(questionEnd), uint32_t(gt))) {
    ReturnTo(proc, after);
    return true;
  }
  uint16_t c;
  do
    c = jis ? uint16_t(ReadIso2022Markup(proc)) : NextChar(proc);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  ReturnTo(proc, after);
  return c == '<' || c == EndOfData;
}

// The characters the tag loop acts on in some state; end of data, 0xFFFF, is tested beside
// them. Every other character of markup is skipped.
constexpr CharTable TagActsOn("\"'-/!<>?[]");

// What the tag loop acts on depends on where it stands, so that the run it skips in one go
// is as long as it can be: inside a quoted value only its closing quote, "/" and "?" do
// anything, in a comment only "-" and "?", in an instruction (a loop of its own) only ">", "/"
// and "?". "!" does something only first, and the first character is taken as it stands,
// never skipped.
enum TagState { PlainState, DoubleQuoteState, SingleQuoteState, CommentState, InstructionState };
constexpr CharTable PlainActsOn("\"'/<>?[]");   // outside values, comments and instructions
constexpr CharTable DoubleQuoteActsOn("\"/?");  // in a value quoted with quotation marks
constexpr CharTable SingleQuoteActsOn("'/?");   // in a value quoted with apostrophes
constexpr CharTable CommentActsOn("-?");
constexpr CharTable InstructionActsOn(">/?");  // from "<?" to the ">" that closes it
constexpr const CharTable* StateActsOn[] = {&PlainActsOn, &DoubleQuoteActsOn,
                                            &SingleQuoteActsOn, &CommentActsOn,
                                            &InstructionActsOn};
// What a state acts on, TagActsOn holds: so the byte a run stopped at is never one that the
// tag loop skips in every state.
static_assert([] {
  for (const CharTable* state : StateActsOn)
    for (int b = 0; b < 256; ++b)
      if (state->Member[b] && !TagActsOn.Member[b])
        return false;
  return true;
}());

inline TagState StateOf(const XmlProc* proc) {
  if (InComment(proc))
    return CommentState;
  if (proc->InDoubleQuote != 0)
    return DoubleQuoteState;
  return proc->InSingleQuote != 0 ? SingleQuoteState : PlainState;
}

// For each state, the bytes that are by themselves a character the tag loop skips there.
template <ReadCharFn Read>
constexpr CharTable SkippedInState[] = {
    RunBytes<Read, PlainActsOn>, RunBytes<Read, DoubleQuoteActsOn>,
    RunBytes<Read, SingleQuoteActsOn>, RunBytes<Read, CommentActsOn>,
    RunBytes<Read, InstructionActsOn>};

// For each state the classes that stop its runs: every character the state acts on, and no
// byte that stops no state but "!". ">" shares its class with "<", which stops instructions
// in vain.
constexpr auto StateBitsOf = [] {
  std::array<uint8_t, std::size(StateActsOn)> bits{};
  for (size_t state = 0; state < bits.size(); ++state)
    for (int b = 0; b < 0x80; ++b)
      if (StateActsOn[state]->Member[b])
        bits[state] |= TagClasses.ClassOf(b);
  return bits;
}();
static_assert([] {
  for (size_t state = 0; state < std::size(StateActsOn); ++state)
    for (int b = 0; b < 0x80; ++b)
      if (StateActsOn[state]->Member[b] && TagClasses.ClassOf(b) == 0)
        return false;  // a character the state acts on that no class holds
  return (StateBitsOf[PlainState] & TagClasses.ClassOf('-')) == 0 &&
         (StateBitsOf[DoubleQuoteState] & TagClasses.ClassOf('>')) == 0;
}());

// What skipping an instruction found: whether its ">" came (else the end of data), and
// whether a "/" stood in it.
constexpr int InstructionClosed = 1, InstructionSlash = 2;

// A processing instruction, from just after the "?" of its "<?" (questionEnd, the offset
// there) to the ">" that closes it or to the end of data: quotes, brackets and comments mean
// nothing here. A scan cut off by the end of data inside an instruction does not carry it to
// the next scan. A loop of its own (Loops::SkipInstruction), so that the tag loop, which calls
// it with the reader released, keeps its registers for markup.
template <ReadCharFn Read, typename Loops>
[[gnu::always_inline]] inline int SkipInstructionWith(XmlProc* proc, int64_t questionEnd) {
  int found = 0;
  HeldReader h(proc);
  typename Loops::Runs runs;
  for (;;) {
    runs.Skip(h, InstructionState);
    uint16_t c;
    if (!TakeTestedChar<Read, InstructionActsOn, true>(proc, h, c)) [[likely]]
      continue;
    switch (c) {
      case EndOfData:
        return found;
      case '>': {
        ReaderReleased released(h);
        if (ClosesInstruction(proc, questionEnd)) {
          released.EndHold();
          return found | InstructionClosed;
        }
        break;
      }
      case '/':  // never the first character after "<"
        found |= InstructionSlash;
        break;
      case '?': {
        ReaderReleased released(h);
        CheckXmpPacket(proc);
        questionEnd = ReaderPosition(proc->Reader);
        break;
      }
      default:
        break;
    }
  }
}

// The tag loop. Read is the installed decoder's body when it cannot change during the scan,
// so markup characters cost no call each; in ISO-2022-JP documents it is the escape step. The
// reader stays held, and is released for every step that reads on and when the scan ends.
// Loops gives the way runs are skipped (Loops::Runs) and the instruction loop of that path.
template <ReadCharFn Read, typename Loops>
[[gnu::always_inline]] inline uint32_t ScanTagsWith(XmlProc* proc) {
  uint32_t result = 0;
  int32_t depth = 0;  // may go below 0, which holds the markup open too
  HeldReader h(proc);
  typename Loops::Runs runs;
  TagState state = StateOf(proc);
  // The first character is taken as it stands; a run is skipped before every later one.
  for (bool first = true;; first = false) {
    if (!first) {
      if constexpr (Loops::PlainRuns) {
        if (depth == 0 && (state == PlainState || state == DoubleQuoteState)) {
          PlainMarkupEnd run =
              RunOfPlainMarkup<typename Loops::Blocks, UnitsOf<Read>,
                               UnitsOf<Read> == RunUnits::Bytes && HighBytesStop<Read>>(
                  h.Cur, h.End, state == DoubleQuoteState);
          if (run.Length != 0) {
            h.Cur += run.Length;
            if constexpr (UnitsOf<Read> == RunUnits::Bytes)
              h.TookOneByteRun(run.Length);
            else
              h.TookRun(run.Length / 2, 2);
          }
          if (run.Slash)
            result = ScanInnerSlash;
          proc->InDoubleQuote = run.InValue ? 1 : 0;
          if (run.Closed)
            return result;
          state = StateOf(proc);
        }
      }
      runs.Skip(h, state);
    }
    uint16_t c;
    if (!TakeTestedChar<Read, TagActsOn, true>(proc, h, c)) [[likely]]
      continue;
    // Quotes, brackets and "/" only change the scan's state; the steps that read on run with
    // the reader released.
    switch (c) {
      case EndOfData:
        return result;
      case '>':
        if (depth == 0 && InPlainMarkup(proc))
          return result;
        break;
      case '/':
        if (!InComment(proc))
          result = first ? ScanEndTag : ScanInnerSlash;
        break;
      case '"':
        if (!InComment(proc) && proc->InSingleQuote == 0) {
          proc->InDoubleQuote = proc->InDoubleQuote == 0 ? 1 : 0;
          state = StateOf(proc);
        }
        break;
      case '\'':
        if (!InComment(proc) && proc->InDoubleQuote == 0) {
          proc->InSingleQuote = proc->InSingleQuote == 0 ? 1 : 0;
          state = StateOf(proc);
        }
        break;
      case '[':
        if (InPlainMarkup(proc))
          ++depth;
        break;
      case ']':
        if (InPlainMarkup(proc))
          --depth;
        break;
      case '<':
        if (InPlainMarkup(proc)) {
          {
            ReaderReleased released(h);
            if (StartInnerMarkup(proc)) {
              int found = Loops::SkipInstruction(proc, ReaderPosition(proc->Reader));
              if (found & InstructionSlash)
                result = ScanInnerSlash;
              // A closing ">" with the depth at 0 ends the markup, as it would after a tag.
              if (!(found & InstructionClosed) || (depth == 0 && InPlainMarkup(proc))) {
                released.EndHold();
                return result;
              }
            }
          }
          state = StateOf(proc);
        }
        break;
      case '-':
        if (InComment(proc)) {
          {
            ReaderReleased released(h);
            CheckCommentEnd(proc);
          }
          state = StateOf(proc);
        }
        break;
      case '!':
        if (first) {
          {
            ReaderReleased released(h);
            StartDeclaration(proc);
          }
          state = StateOf(proc);
        }
        break;
      case '?': {
        ReaderReleased released(h);
        CheckXmpPacket(proc);
        // "<?" opens an instruction, not when resumed inside a value or a comment; its end
        // ends the markup.
        if (first && InPlainMarkup(proc)) {
          if (Loops::SkipInstruction(proc, ReaderPosition(proc->Reader)) & InstructionSlash)
            result = ScanInnerSlash;
          released.EndHold();
          return result;
        }
        break;
      }
      default:
        break;
    }
  }
}

// The two loops of one path, out of line, each compiled for the instructions of its path.
template <ReadCharFn Read>
struct ScalarTagLoops {
  using Runs = ScalarRuns<Read, SkippedInState<Read>>;
  static constexpr bool PlainRuns = false;
  using Blocks = void;
  [[gnu::noinline]] static uint32_t ScanTags(XmlProc* proc) {
    return ScanTagsWith<Read, ScalarTagLoops>(proc);
  }
  [[gnu::noinline]] static int SkipInstruction(XmlProc* proc, int64_t questionEnd) {
    return SkipInstructionWith<Read, ScalarTagLoops>(proc, questionEnd);
  }
};

#if defined(__SSE2__)
template <ReadCharFn Read>
struct Sse2TagLoops {
  using Runs = BlockRuns<Read, Sse2Blocks<TagClasses>, StateBitsOf>;
  static constexpr bool PlainRuns = UnitsOf<Read> != RunUnits::None;
  using Blocks = Sse2Blocks<TagClasses>;
  [[gnu::noinline]] static uint32_t ScanTags(XmlProc* proc) {
    return ScanTagsWith<Read, Sse2TagLoops>(proc);
  }
  [[gnu::noinline]] static int SkipInstruction(XmlProc* proc, int64_t questionEnd) {
    return SkipInstructionWith<Read, Sse2TagLoops>(proc, questionEnd);
  }
};

template <ReadCharFn Read>
struct Avx2TagLoops {
  using Runs = BlockRuns<Read, Avx2Blocks<TagClasses>, StateBitsOf>;
  static constexpr bool PlainRuns = UnitsOf<Read> != RunUnits::None;
  using Blocks = Avx2Blocks<TagClasses>;
  [[gnu::noinline, gnu::target(XMLFILTER_AVX2)]] static uint32_t ScanTags(XmlProc* proc) {
    return ScanTagsWith<Read, Avx2TagLoops>(proc);
  }
  [[gnu::noinline, gnu::target(XMLFILTER_AVX2)]] static int SkipInstruction(XmlProc* proc,
                                                                     int64_t questionEnd) {
    return SkipInstructionWith<Read, Avx2TagLoops>(proc, questionEnd);
  }
};
#endif

// The tag loop of the reader's path, for a decoder whose runs a block can hold.
template <ReadCharFn Read>
uint32_t ScanTags(XmlProc* proc) {
#if defined(__SSE2__)
  if constexpr (UnitsOf<Read> != RunUnits::None) {
    switch (proc->Reader->Path) {
      case Avx2Path:
        return Avx2TagLoops<Read>::ScanTags(proc);
      case Sse2Path:
        return Sse2TagLoops<Read>::ScanTags(proc);
      default:
        break;
    }
  }
#endif
  return ScalarTagLoops<Read>::ScanTags(proc);
}

}  // namespace

uint32_t ScanMarkup(XmlProc* proc) {
  if (InIso2022Jp(proc))
    return ScanTags<ReadIso2022Markup>(proc);
  return WithInlineDecoder(proc, [proc]<ReadCharFn Read>() { return ScanTags<Read>(proc); });
}

template <ReadCharFn Read>
uint32_t ScanMarkupWith(XmlProc* proc) {
  return ScanTags<Read>(proc);
}

// The read loops of stream.cpp call the tag loop of every decoder's body.
[[gnu::used]] constexpr auto CompiledScanLoops =
    ForEveryBody([]<ReadCharFn Read> { return &ScanMarkupWith<Read>; });
