// UTF-8 checks and lossy decoding (invalid sequences become U+FFFD), as names from disk need.
#pragma once
#include <string>
#include <string_view>

namespace zelvo::util {

bool is_valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view s);
// True when pos is 0, s.size(), or not in the middle of a multi-byte character.
inline bool is_char_boundary(std::string_view s, size_t pos) {
    return pos == 0 || pos == s.size() || (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80);
}

}  // namespace zelvo::util
