#pragma once

// Whether the C library gives a large freed block back to the system: a block of 24 MiB is
// taken, written and freed twice over. Left to itself, glibc raises its threshold past the
// block's size at the first free, and the second block then stays in the heap, free but
// resident. Only glibc's own allocator says how much it keeps; elsewhere the figure is -1.

#include <cstdlib> // defines __GLIBC__ where it applies
#include <cstring>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#if defined(__SANITIZE_ADDRESS__)
#define ALLOCATOR_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOCATOR_IS_SANITIZERS 1
#endif
#endif
#if !defined(ALLOCATOR_IS_SANITIZERS)
#define GLIBC_HEAP_FIGURES 1
#endif
#endif

#ifdef GLIBC_HEAP_FIGURES
#include <malloc.h>

// Where a freed block's address goes, so that the compiler keeps the allocation.
inline void *volatile g_large_block_sink = nullptr;
#endif

// MiB that the two frees left in the heap; -1 where the allocator does not say.
inline double large_block_kept_mib()
{
#ifdef GLIBC_HEAP_FIGURES
    constexpr size_t size = size_t(24) << 20;
    const struct mallinfo2 before = mallinfo2();
    for (int round = 0; round < 2; ++round) {
        auto *block = static_cast<char *>(std::malloc(size));
        if (!block)
            return -1;
        std::memset(block, round + 1, size);
        g_large_block_sink = block;
        std::free(block);
    }
    const struct mallinfo2 after = mallinfo2();
    return (double(after.fordblks) - double(before.fordblks)) / 1048576.0;
#else
    return -1;
#endif
}
