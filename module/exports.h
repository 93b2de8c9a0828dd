// SPDX-License-Identifier: MIT
// Internal to the module: how every entry point and exported table is spelled (module/exports.map
// names them all; the build hides everything else), and the two steps that the context's entry
// points leave to the stream side, so that module/ needs nothing of input/ or extract/.
#pragma once

#include "xmlfilter/xmlfilter.h"

#define XMLFILTER_EXPORT extern "C" __attribute__((visibility("default")))

// A restored save block starts a new history at its position: the reader's pending low half,
// the remembered failed reference scan and the open XMP packet belonged to the old one.
// Defined with the stream calls (extract/stream.cpp).
void StartNewHistory(XmlProc* proc);

// Every entry point that takes a context first asserts, in debug builds, that no loop holds
// its reader (see HeldReader): a host routine that calls back into the context it serves is
// caught here. Defined with the stream calls; nothing in release builds.
#ifdef NDEBUG
inline void AssertNotHeld(const XmlProc*) {}
#else
void AssertNotHeld(const XmlProc* proc);
#endif
