/* SPDX-License-Identifier: MIT */
/* How the public headers declare their constants, so that each is a constant expression in C
 * (case labels, array sizes at file scope) and keeps its exact type in C++:
 *   XMLFILTER_CONSTANTS(uint16_t, TextBreak = 1, EndBreak = 2)
 * is an enumeration in C and static constexpr uint16_t objects in C++. In C every value must
 * fit in an int; the one that does not is a macro of its own. */
#ifndef XMLFILTER_CONSTANTS_H
#define XMLFILTER_CONSTANTS_H

#ifdef __cplusplus
#define XMLFILTER_CONSTANTS(type, ...) static constexpr type __VA_ARGS__;
#else
#define XMLFILTER_CONSTANTS(type, ...) enum { __VA_ARGS__ };
#endif

#endif
