/*
 * Keyed 64-bit hash over a byte stream: the constructor mixes the key into four state words, write
 * absorbs eight-byte blocks with one round apiece, and finish runs the last block and three
 * closing rounds on copies, so writing may go on afterwards.
 */
#include "util/siphash.h"

namespace zelvo::util {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0(k0 ^ 0x736f6d6570736575ULL),
      v1(k1 ^ 0x646f72616e646f6dULL),
      v2(k0 ^ 0x6c7967656e657261ULL),
      v3(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, size_t len) {
    auto* p = static_cast<const uint8_t*>(data);
    length += len;
    for (size_t i = 0; i < len; ++i) {
        // Pending bytes carry over between calls, so "ab" then "c" hashes like "abc".
        tail |= uint64_t(p[i]) << (8 * ntail);
        if (++ntail == 8) {
            v3 ^= tail;
            round(v0, v1, v2, v3);
            v0 ^= tail;
            tail = 0;
            ntail = 0;
        }
    }
}

uint64_t SipHasher13::finish() const {
    uint64_t a = v0, b = v1, c = v2, d = v3;
    // At most seven bytes are pending here, so the length modulo 256 fits in the free top byte.
    uint64_t m = tail | (uint64_t(length & 0xff) << 56);
    d ^= m;
    round(a, b, c, d);
    a ^= m;
    c ^= 0xff;
    round(a, b, c, d);
    round(a, b, c, d);
    round(a, b, c, d);
    return a ^ b ^ c ^ d;
}

uint64_t siphash13(std::string_view data, uint64_t k0, uint64_t k1) {
    SipHasher13 h(k0, k1);
    h.write(data);
    return h.finish();
}

}  // namespace zelvo::util
