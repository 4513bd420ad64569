/*
 * Rounds a range inwards to whole 2 MiB pages and advises the kernel on what is left.
 */
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zelvo::util {

void hint_huge_pages(const void* p, size_t n) {
    if (n < kHugePage) return;
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    // From 1 MiB to 3 MiB both ends round to 2 MiB, leaving nothing to ask for.
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace zelvo::util
