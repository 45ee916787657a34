// Every heap allocation of the process that links heapCount.cpp, whoever makes
// it: our code, libstdc++, GLib's g_malloc, aravis, EPICS base. malloc, calloc,
// realloc and the aligned allocators are counted on their way to glibc; in a
// sanitizer build, where the sanitizer owns those functions, through its
// allocator's hook. A per-frame allocation then shows even when it is freed
// again at once.
#pragma once

namespace kxtest {

unsigned long heapAllocations();

} // namespace kxtest
