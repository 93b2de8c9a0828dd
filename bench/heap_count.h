// SPDX-License-Identifier: MIT
// Heap counting for the benchmarks: every allocation the process makes while CountingAllocs is
// set (a benchmark sets it around the module's read calls) adds one to AllocCalls.
#pragma once

#include <atomic>

extern std::atomic<bool> CountingAllocs;
extern std::atomic<long> AllocCalls;
