// Small text helpers shared by every layer: ASCII lower-casing and trimming a path's trailing
// slashes. Inline: the scanner and the folder of names call them for every name.
#pragma once
#include <cctype>
#include <string>
#include <string_view>

namespace zelvo::util {

// A-Z lower-cased, every other byte (UTF-8 sequences included) kept. For extensions, URL schemes
// and hosts, accelerator names: unlike std::tolower it does not depend on the process's locale
// (GTK sets it), so a byte of a UTF-8 name is never changed.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The path without its trailing slashes; "/" (and "//") stays "/", "" stays "".
constexpr std::string_view trim_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Percent-encoding of everything but unreserved characters (RFC 3986), for a query value.
inline std::string url_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The inverse of url_encode; a "%" not followed by two hex digits stays as it is.
inline std::string url_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace zelvo::util
