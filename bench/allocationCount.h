// Every heap allocation of a benchmark's process, counted on its way to glibc,
// so that a per-frame allocation shows even when it is freed again at once.
// Linking allocationCount.cpp into a benchmark puts the counting in place.
#pragma once

namespace kxbench {

// Calls to malloc, calloc and realloc so far.
unsigned long heapAllocations();

} // namespace kxbench
