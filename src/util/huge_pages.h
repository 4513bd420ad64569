// Transparent huge pages for big buffers. Fresh 4 KiB pages cost ~17 µs each to fault in on these
// machines (200 ms for a 50 MB cache file); asking for 2 MiB pages on a big, untouched buffer cuts
// that to a few ms.
#pragma once
#include <cstddef>

namespace zelvo::util {

constexpr size_t kHugePage = size_t(2) << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + n); nothing for smaller ranges.
// Only a hint: the kernel may ignore it, and nothing is allocated.
void hint_huge_pages(const void* p, size_t n);

}  // namespace zelvo::util
