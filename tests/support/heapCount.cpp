/*
 * Replaces the C allocation functions with versions that add one to a shared counter and pass the
 * call on to glibc. Under the address or thread sanitizer a hook, installed during static
 * initialisation, feeds the same counter instead. Nothing lowers the count, so the cost of a
 * stretch of code is the difference between two readings.
 */
#include "heapCount.h"

#include <cerrno>
#include <cstddef>

#include <atomic>

namespace {
// Constant-initialised, so allocations made before any static constructor runs are counted too.
std::atomic<unsigned long> gAllocations{0};
// Must not allocate: it runs inside malloc and would recurse.
void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

unsigned long kxtest::heapAllocations() { return gAllocations.load(std::memory_order_relaxed); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_SANITIZER_HEAP 1
#endif
#endif

#ifdef KX_SANITIZER_HEAP

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                          void (*freeHook)(const volatile void *));

namespace {
void onMalloc(const volatile void *, size_t) { count(); }
void onFree(const volatile void *) {}
// Before main, so that the count covers the whole process as the normal build's does.
[[maybe_unused]] const int gHooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace

#else

extern "C" {
// glibc's own entry points; calling malloc from the replacements would loop. free stays glibc's,
// which matches the memory they return.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *pointer, size_t size)
{
    // Counts one call, even if the block is resized in place.
    count();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **pointer, size_t alignment, size_t size)
{
    // Zero fails the first test; 24 fails the second, as 24 & 23 is 16. Rejected calls are not
    // counted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count();
    void *memory = __libc_memalign(alignment, size);
    if (!memory)
        return ENOMEM;
    *pointer = memory;
    return 0;
}
}

#endif
