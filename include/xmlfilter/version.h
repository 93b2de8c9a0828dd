/* SPDX-License-Identifier: MIT */
/* The version of xmlfilter that these headers belong to; the build takes its version from
 * here. XmlTextVersion() tells the version of the library loaded at run time. */
#ifndef XMLFILTER_VERSION_H
#define XMLFILTER_VERSION_H

#define XMLFILTER_VERSION_MAJOR 8
#define XMLFILTER_VERSION_MINOR 6
#define XMLFILTER_VERSION_PATCH 0
#define XMLFILTER_VERSION_STRING "8.6.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in the preprocessor. */
#define XMLFILTER_VERSION \
  (XMLFILTER_VERSION_MAJOR * 10000 + XMLFILTER_VERSION_MINOR * 100 + XMLFILTER_VERSION_PATCH)

#endif
