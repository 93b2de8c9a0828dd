/* SPDX-License-Identifier: MIT */
/* The README's C11 example: the header constants in case labels and file-scope array sizes. */
#include <xmlfilter/xmlfilter.h>
#include <xmlfilter/xmltext.h>

/* A saved reading position for each of up to 64 open documents, to resume them later. */
static uint8_t SavedPositions[64][SaveBlockSize];
/* A word for each outcome, indexed by its code. */
static const char* const Outcomes[XmlTextErrorInternal + 1] = {
    [XmlTextOk] = "read",
    [XmlTextErrorInput] = "unreadable",
    [XmlTextErrorTooLong] = "cut at 4 GiB",
};

int ExitStatus(int32_t code);
uint8_t* SavedPosition(unsigned document);
const char* Outcome(int32_t code);

/* As xmltext answers: 0 when the document was read, 2 when the call was wrong, else 1. */
int ExitStatus(int32_t code) {
  switch (code) {
    case XmlTextOk: return 0;
    case XmlTextErrorArgument: return 2;
    default: return 1;
  }
}

uint8_t* SavedPosition(unsigned document) {
  return SavedPositions[document % 64];
}

const char* Outcome(int32_t code) {
  return code >= 0 && code <= XmlTextErrorInternal && Outcomes[code] ? Outcomes[code] : "failed";
}
