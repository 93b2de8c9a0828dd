// SPDX-License-Identifier: MIT
// The markup scanner. It is not a parser: it checks no names and no nesting, and only tracks
// quoted values, square-bracket depth, comments and processing instructions, so that a ">"
// inside a quoted value, a comment or an internal subset does not end the markup. CDATA
// content is the one piece of markup that yields text. Look-ahead is at most two characters,
// given back newest first; end of data is recorded with width 0, so giving it back moves
// nothing and exactly the characters read before it return.
#include "extract/extract.h"
#include "input/decoders.h"
#include "module/routines.h"

namespace {

inline bool InComment(const XmlProc* proc) { return (proc->Mode & ModeInComment) != 0; }

// Outside quoted values and comments: where brackets, "<" and ">" count.
inline bool InPlainMarkup(const XmlProc* proc) {
  return proc->InSingleQuote == 0 && proc->InDoubleQuote == 0 && !InComment(proc);
}

// The whole decoder result: the code in the low 16 bits, UnicodeFlag above them.
inline int32_t ContentChar(XmlProc* proc) {
  if (proc->CharSet == Iso2022JpCharSet) [[unlikely]] {
    int32_t v = ReadIso2022Char(proc);
    return v == NoByteAtStart ? EndOfData : v;
  }
  return ReadInstalled(proc);
}

// The content of "<![CDATA[" up to "]]>", emitted within this one call whatever the host's
// break routine answers. A NUL here is an ordinary character, and the section always ends
// with a break. Leaves the closing ">" to the tag loop.
void EmitCdataContent(XmlProc* proc) {
  for (;;) {
    int32_t v = ContentChar(proc);
    uint16_t c = uint16_t(v);
    switch (c) {
      case '\r': {
        uint16_t d = NextChar(proc);
        if (d != '\n')
          UngetChar(proc);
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
        uint16_t c1 = NextChar(proc);
        uint16_t c2 = NextChar(proc);
        if (c1 == ']' && c2 == '>') {
          UngetChar(proc);
          EmitBreak(proc, TextBreak);
          return;
        }
        UngetChar(proc);
        UngetChar(proc);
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
  ByteReader* r = proc->Reader;
  uint32_t afterBang = uint32_t(ReaderPosition(r));
  uint16_t c1 = NextChar(proc);
  uint16_t c2 = NextChar(proc);
  if (c1 == '-' && c2 == '-') {
    proc->Mode |= ModeInComment;
    return;
  }
  if (c1 == '[' && c2 == 'C') {
    constexpr char Rest[] = "DATA[";  // upper case only
    for (int i = 0; i + 1 < int(sizeof Rest); ++i) {
      if (NextChar(proc) != uint16_t(Rest[i])) {
        SeekTo(r, afterBang);  // the tag loop now reads "[" as markup
        return;
      }
    }
    EmitCdataContent(proc);
    return;
  }
  UngetChar(proc);
  UngetChar(proc);
}

// A "-" inside a comment: "->" after it closes the comment, leaving ">" to the tag loop.
void CheckCommentEnd(XmlProc* proc) {
  uint16_t c1 = NextChar(proc);
  uint16_t c2 = NextChar(proc);
  if (c1 == EndOfData || c2 == EndOfData) {
    EmitError(proc, CommentEndsInData);
    return;
  }
  if (c1 == '-' && c2 == '>') {
    proc->Mode &= uint16_t(~ModeInComment);
    UngetChar(proc);
    return;
  }
  UngetChar(proc);
  UngetChar(proc);
}

// A "<" met in plain markup, as in an internal subset: "<!--" opens a comment just as at the
// start of markup, and "<?" a processing instruction (true). Any other character goes back to
// the tag loop; a "!" or "-" taken before it means nothing there.
bool StartInnerMarkup(XmlProc* proc) {
  uint16_t c = NextChar(proc);
  if (c == '?') {
    CheckXmpPacket(proc);
    return true;
  }
  if (c == '!' && (c = NextChar(proc)) == '-' && (c = NextChar(proc)) == '-') {
    proc->Mode |= ModeInComment;
    return false;
  }
  UngetChar(proc);
  return false;
}

// The characters the tag loop acts on in some state; end of data, 0xFFFF, is tested beside
// them. Every other character of markup is skipped.
constexpr CharTable TagActsOn("\"'-/!<>?[]");

// What the tag loop acts on depends on where it stands, so that the run it passes by in one
// tight loop is as long as it can be: inside a quoted value only its closing quote, "/" and
// "?" do anything, in a comment only "-" and "?", in an instruction only ">", "/" and "?"
// (and "-", should a comment be open). "!" does something only first, and stays in every
// set so that the first character is never passed by.
enum TagState { PlainState, DoubleQuoteState, SingleQuoteState, CommentState, InstructionState };
constexpr CharTable PlainActsOn("\"'/!<>?[]");   // outside values, comments and instructions
constexpr CharTable DoubleQuoteActsOn("\"/!?");  // in a value quoted with quotation marks
constexpr CharTable SingleQuoteActsOn("'/!?");   // in a value quoted with apostrophes
constexpr CharTable CommentActsOn("-!?");
constexpr CharTable InstructionActsOn(">/!?-");  // from "<?" to its first ">"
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

inline TagState StateOf(const XmlProc* proc, bool instruction) {
  if (instruction)
    return InstructionState;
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

// The tag loop. Decode is the installed decoder's body when it cannot change during the scan
// (outside ISO-2022-JP documents, whose CDATA content may switch it), so markup characters
// cost no call each; the reader's position and the width history stay in registers, and are
// put back before anything else reads.
template <int32_t (*Decode)(XmlProc*)>
uint32_t ScanTags(XmlProc* proc) {
  uint32_t result = 0;
  bool first = true;
  // From "<?" to its first ">": quotes and brackets mean nothing there. A scan cut off by the
  // end of data inside an instruction does not carry this to the next scan.
  bool instruction = false;
  int32_t depth = 0;  // may go below 0, which holds the markup open too
  HeldReader h;
  h.Load(proc);
  const CharTable* passed = &PassedInState<Decode>[StateOf(proc, instruction)];
  for (;; first = false) {
    if (SkipPassedBytes<Decode>(h, *passed))
      first = false;
    uint16_t c;  // escape bytes in markup are skipped like any other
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
        if (instruction) {
          instruction = false;
          passed = &PassedInState<Decode>[StateOf(proc, instruction)];
        }
        break;
      case '/':
        if (!InComment(proc))
          result = first ? ScanEndTag : ScanInnerSlash;
        break;
      case '"':
        if (!instruction && !InComment(proc) && proc->InSingleQuote == 0) {
          proc->InDoubleQuote = proc->InDoubleQuote == 0 ? 1 : 0;
          passed = &PassedInState<Decode>[proc->InDoubleQuote ? DoubleQuoteState : PlainState];
        }
        break;
      case '\'':
        if (!instruction && !InComment(proc) && proc->InDoubleQuote == 0) {
          proc->InSingleQuote = proc->InSingleQuote == 0 ? 1 : 0;
          passed = &PassedInState<Decode>[proc->InSingleQuote ? SingleQuoteState : PlainState];
        }
        break;
      case '[':
        if (!instruction && InPlainMarkup(proc))
          ++depth;
        break;
      case ']':
        if (!instruction && InPlainMarkup(proc))
          --depth;
        break;
      case '<':
        if (!instruction && InPlainMarkup(proc)) {
          h.Store(proc);
          instruction = StartInnerMarkup(proc);
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc, instruction)];
        }
        break;
      case '-':
        if (InComment(proc)) {
          h.Store(proc);
          CheckCommentEnd(proc);
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc, instruction)];
        }
        break;
      case '!':
        if (first) {
          h.Store(proc);
          StartDeclaration(proc);
          h.Load(proc);
          passed = &PassedInState<Decode>[StateOf(proc, instruction)];
        }
        break;
      case '?':
        h.Store(proc);
        CheckXmpPacket(proc);
        h.Load(proc);
        if (first && InPlainMarkup(proc)) {  // not when resumed inside a value or a comment
          instruction = true;
          passed = &PassedInState<Decode>[InstructionState];
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

uint32_t ScanMarkup(XmlProc* proc) {
  if (proc->CharSet == Iso2022JpCharSet)
    return ScanTags<ReadInstalled>(proc);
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
