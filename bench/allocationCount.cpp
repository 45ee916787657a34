/*
 * Replaces the C allocation functions for the whole process: each adds one to a shared counter,
 * then hands the request to glibc's own __libc_ entry point, which avoids calling itself. Blocks
 * thus come from glibc's heap, and its free releases them. The count never goes down, so callers
 * subtract two readings.
 */
#include "allocationCount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// Constant-initialised, so allocations made by static constructors are counted too.
static std::atomic<unsigned long> gAllocations{0};

unsigned long kxbench::heapAllocations() { return gAllocations.load(std::memory_order_relaxed); }

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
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
    // Counts one per call, even if the block is resized in place.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
// Aligned allocations (libblosc's scratch blocks, for one) bypass malloc.
int posix_memalign(void **out, size_t alignment, size_t size)
{
    // Zero fails the first test; 24 fails the second, as 24 & 23 is 16. Rejected requests are not
    // counted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void *aligned_alloc(size_t alignment, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void *memalign(size_t alignment, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
}
