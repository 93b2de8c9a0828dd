// SPDX-License-Identifier: MIT
// The five entity rows that open XmlInit, each name stored with its ";": the one list, from
// which the exported table is made and the reference step builds its lookup.
#pragma once

#include "xmlfilter/xmlfilter.h"

constexpr int EntityRowCount = 5;
constexpr XmlInitRow EntityRows[EntityRowCount] = {
    {"amp;", 38}, {"apos;", 39}, {"gt;", 62}, {"lt;", 60}, {"quot;", 34}};
