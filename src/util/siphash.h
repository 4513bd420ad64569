// SipHash-1-3 with a 128-bit key: the hash that names index cache files and thumbnail cache files.
#pragma once
#include <cstdint>
#include <string_view>

namespace zelvo::util {

// Incremental hasher, so callers can feed a path, a separator byte and numbers without joining them.
struct SipHasher13 {
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
    void write(const void* data, size_t len);
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write_u8(uint8_t b) { write(&b, 1); }
    uint64_t finish() const;

    uint64_t v0, v1, v2, v3;
    uint64_t tail = 0;   // pending bytes, little-endian
    size_t ntail = 0;
    uint64_t length = 0;
};

uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace zelvo::util
