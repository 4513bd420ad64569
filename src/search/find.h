// Exact byte-substring search over the flat name buffers. One prepared needle per query term;
// the scan compares the needle's first and last byte against 32 positions at once (AVX2 where
// the processor has it, chosen at run time) and checks the rest only where both agree.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::search {

constexpr size_t kNotFound = static_cast<size_t>(-1);

struct Needle {
    std::string text;

    // First position p with from <= p and p + size <= limit where buf holds the needle, or
    // kNotFound. limit is clamped by the caller to the buffer's length. An empty needle is
    // found at from.
    size_t find(const char* buf, size_t from, size_t limit) const;
    size_t find(std::string_view hay) const { return find(hay.data(), 0, hay.size()); }
    size_t size() const { return text.size(); }
};

// True when the processor's wide path is in use (for the benchmark's report).
bool wide_search_in_use();

}  // namespace zelvo::search
