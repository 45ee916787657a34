/*
 * Takes the place of glibc's malloc, calloc and realloc, adding one to a shared counter before
 * each call goes on to glibc's allocator.
 */
#include "allocationCount.h"

#include <atomic>
#include <cstddef>

// Constant-initialised, so allocations made during static construction are counted too.
static std::atomic<unsigned long> gAllocations{0};

unsigned long kxbench::heapAllocations() { return gAllocations.load(std::memory_order_relaxed); }

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *malloc(size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size)
{
    // Counts one even when the block is resized in place or the call fails.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}
