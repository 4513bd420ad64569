// The program's operator new: buffers of 2 MiB and more start on a 2 MiB boundary and ask for
// transparent huge pages. A loaded index is a handful of such buffers (names, folded names,
// entries, folder tables), and faulting them in 4 KiB at a time is most of the start-up's time:
// ~35 µs a fault on virtual machines, so ~100 ms for a 1M-file index. Only the whole 2 MiB
// pieces are hinted, so a buffer never holds more memory than it touches.
// Sanitizer builds keep their own allocator.
#include "app/big_alloc.h"

#include <malloc.h>

void zelvo::app::tune_allocator() {
#ifdef __GLIBC__
    // A fixed threshold: big buffers always get their own mapping and go back to the system when
    // freed. With glibc's moving threshold they would come from the heap after the first big free
    // and, once freed (an old index after a rescan), stay with the process (10 MB on 1M files).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <cstdint>
#include <cstdlib>
#include <new>

#include "util/huge_pages.h"

namespace {

using zelvo::util::kHugePage;

void* allocate(size_t n) {
    if (n >= kHugePage) {
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, n) == 0) {
            zelvo::util::hint_huge_pages(p, n);
            return p;
        }
    } else if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
