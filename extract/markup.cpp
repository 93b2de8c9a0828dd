// SPDX-License-Identifier: MIT
// The markup scanner. It is not a parser: it checks no names and no nesting, and only tracks
// quoted values, square-bracket depth, comments and processing instructions, so that a ">"
// inside a quoted value, a comment, an instruction or an internal subset does not end the
// markup. CDATA content is the one piece of markup that yields text. Look-ahead is at most two
// characters, given back newest first; end of data is recorded with width 0, so giving it back
// moves nothing and exactly the characters read before it return. In ISO-2022-JP documents
// markup is read through the escape step, as text is: a JIS character inside a value, a
// comment, an instruction or a subset is one character, never a quote, a bracket or a ">".
#include <cassert>

#include "extract/extract.h"
#include "input/decoders.h"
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
  return ReadInstalled(proc);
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

// The content of "<![CDATA[" up to "]]>", emitted within this one call whatever the host's
// break routine answers. A NUL here is an ordinary character, and the section always ends
// with a break. Leaves the closing ">" to the tag loop.
void EmitCdataContent(XmlProc* proc) {
  for (;;) {
    int32_t v = ContentChar(proc);
    uint16_t c = uint16_t(v);
    switch (c) {
      case '\r': {
        LookAhead ahead(proc);
        if (ahead.Next() != '\n')
          ahead.GiveBack();
        EmitBreak(proc, TextBreak);
        break;
      }
      case '\n':
        EmitBreak(proc, TextBreak);
        break;
      case '\t':
        EmitSpecial(proc, TabSpecial);
        break;
      case ']': {
        LookAhead ahead(proc);
        uint16_t c1 = ahead.Next();
        uint16_t c2 = ahead.Next();
        if (c1 == ']' && c2 == '>') {
          ahead.GiveBack();
          EmitBreak(proc, TextBreak);
          return;
        }
        ahead.GiveBack();
        ahead.GiveBack();
        EmitChar(proc, ']');
        break;
      }
      case EndOfData:
        EmitBreak(proc, TextBreak);
        return;
      default:
        if (v & UnicodeFlag)
          SendUnicode(proc, c);
        else
          EmitChar(proc, c);
        break;
    }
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

// What the tag loop acts on depends on where it stands, so that the run it passes by in one
// tight loop is as long as it can be: inside a quoted value only its closing quote, "/" and
// "?" do anything, in a comment only "-" and "?", in an instruction (a loop of its own) only
// ">", "/" and "?". "!" does something only first, and stays in every set of the tag loop so
// that the first character is never passed by.
enum TagState { PlainState, DoubleQuoteState, SingleQuoteState, CommentState, InstructionState };
constexpr CharTable PlainActsOn("\"'/!<>?[]");   // outside values, comments and instructions
constexpr CharTable DoubleQuoteActsOn("\"/!?");  // in a value quoted with quotation marks
constexpr CharTable SingleQuoteActsOn("'/!?");   // in a value quoted with apostrophes
constexpr CharTable CommentActsOn("-!?");
constexpr CharTable InstructionActsOn(">/?");    // from "<?" to the ">" that closes it
// What a state acts on, TagActsOn holds: so the byte a run stopped at is never one that the
// tag loop passes by in every state.
static_assert([] {
  for (const CharTable* state :
       {&PlainActsOn, &DoubleQuoteActsOn, &SingleQuoteActsOn, &CommentActsOn, &InstructionActsOn})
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

// For each state, the bytes that are by themselves a character the tag loop passes by there.
template <int32_t (*Decode)(XmlProc*)>
constexpr CharTable PassedInState[] = {
    PassedBytes<Decode, PlainActsOn>, PassedBytes<Decode, DoubleQuoteActsOn>,
    PassedBytes<Decode, SingleQuoteActsOn>, PassedBytes<Decode, CommentActsOn>,
    PassedBytes<Decode, InstructionActsOn>};

// What passing an instruction found: whether its ">" came (else the end of data), and
// whether a "/" stood in it.
constexpr int InstructionClosed = 1, InstructionSlash = 2;

// A processing instruction, from just after the "?" of its "<?" (questionEnd, the offset
// there) to the ">" that closes it or to the end of data: quotes, brackets and comments mean
// nothing here. A scan cut off by the end of data inside an instruction does not carry it to
// the next scan. A loop of its own, so that the tag loop, which calls it with the reader put
// back, keeps its registers for markup.
template <int32_t (*Decode)(XmlProc*)>
__attribute__((noinline)) int PassInstruction(XmlProc* proc, int64_t questionEnd) {
  int found = 0;
  HeldReader h;
  h.Load(proc);
  for (;;) {
    SkipPassedBytes<Decode>(h, PassedInState<Decode>[InstructionState]);
    uint16_t c;
    if (!TakeTestedChar<Decode, InstructionActsOn, true>(proc, h, c)) [[likely]]
      continue;
    switch (c) {
      case EndOfData:
        h.Store(proc);
        return found;
      case '>': {
        h.Store(proc);
        if (ClosesInstruction(proc, questionEnd))
          return found | InstructionClosed;
        h.Load(proc);
        break;
      }
      case '/':  // never the first character after "<"
        found |= InstructionSlash;
        break;
      case '?':
        h.Store(proc);
        CheckXmpPacket(proc);
        questionEnd = ReaderPosition(proc->Reader);
        h.Load(proc);
        break;
      default:
        break;
    }
  }
}

// The tag loop. Decode is the installed decoder's body when it cannot change during the scan,
// so markup characters cost no call each; in ISO-2022-JP documents it is the escape step. The
// reader's position and the width history stay in registers, and are put back before
// anything else reads.
template <int32_t (*Decode)(XmlProc*)>
uint32_t ScanTags(XmlProc* proc) {
  uint32_t result = 0;
  bool first = true;
  int32_t depth = 0;  // may go below 0, which holds the markup open too
  HeldReader h;
  h.Load(proc);
  const CharTable* passed = &PassedInState<Decode>[StateOf(proc)];
  for (;; first = false) {
    if (SkipPassedBytes<Decode>(h, *passed))
      first = false;
    uint16_t c;
    if (!TakeTestedChar<Decode, TagActsOn, true>(proc, h, c)) [[likely]]
      continue;
    // Quotes, brackets and "/" only change the scan's state; the steps that read on see the
    // reader put back, and so does the caller when the scan ends. Where the state can change,
    // the set of characters passed by is chosen again.
    switch (c) {
      case EndOfData:
        h.Store(proc);
        return result;
      case '>':
        if (depth == 0 && InPlainMarkup(proc)) {
          h.Store(proc);
          return result;
        }
        break;
      case '/':
        if (!InComment(proc))
          result = first ? ScanEndTag : ScanInnerSlash;
        break;
      case '"':
        if (!InComment(proc) && proc->InSingleQuote == 0) {
          proc->InDoubleQuote = proc->InDoubleQuote == 0 ? 1 : 0;
          passed = &PassedInState<Decode>[proc->InDoubleQuote ? DoubleQuoteState : PlainState];
        }
        break;
      case '\'':
        if (!InComment(proc) && proc->InDoubleQuote == 0) {
          proc->InSingleQuote = proc->InSingleQuote == 0 ? 1 : 0;
          passed = &PassedInState<Decode>[proc->InSingleQuote ? SingleQuoteState : PlainState];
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
          h.Store(proc);
          if (StartInnerMarkup(proc)) {
            int found = PassInstruction<Decode>(proc, ReaderPosition(proc->Reader));
            if (found & InstructionSlash)
              result = ScanInnerSlash;
            // A closing ">" with the depth at 0 ends the markup, as it would after a tag.
            if (!(found & InstructionClosed) || (depth == 0 && InPlainMarkup(proc)))
              return result;
          }
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc)];
        }
        break;
      case '-':
        if (InComment(proc)) {
          h.Store(proc);
          CheckCommentEnd(proc);
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc)];
        }
        break;
      case '!':
        if (first) {
          h.Store(proc);
          StartDeclaration(proc);
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc)];
        }
        break;
      case '?':
        h.Store(proc);
        CheckXmpPacket(proc);
        // "<?" opens an instruction, not when resumed inside a value or a comment; its end
        // ends the markup.
        if (first && InPlainMarkup(proc)) {
          if (PassInstruction<Decode>(proc, ReaderPosition(proc->Reader)) & InstructionSlash)
            result = ScanInnerSlash;
          return result;
        }
        h.Load(proc);
        break;
      default:
        break;
    }
  }
}

}  // namespace

uint32_t ScanMarkup(XmlProc* proc) {
  if (InIso2022Jp(proc))
    return ScanTags<ReadIso2022Markup>(proc);
  return WithInlineDecoder(
      proc, [proc]<int32_t (*Decode)(XmlProc*)>() { return ScanTags<Decode>(proc); });
}

template <int32_t (*Decode)(XmlProc*)>
uint32_t ScanMarkupWith(XmlProc* proc) {
  return ScanTags<Decode>(proc);
}

template uint32_t ScanMarkupWith<DecodeUtf8>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeSingleByte>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeDoubleByte>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeUtf16LE>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeUtf16BE>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeShiftJis>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeEucJp>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeTable>(XmlProc*);
template uint32_t ScanMarkupWith<DecodeGb18030>(XmlProc*);
template uint32_t ScanMarkupWith<ReadInstalled>(XmlProc*);
