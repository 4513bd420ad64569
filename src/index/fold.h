// The one case- and accent-insensitive folding for names, folder paths and queries:
// ASCII text only has A-Z lowered; anything else is brought to NFC, then fully lower-cased.
// And the second fold behind the "ignore accents" search option.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::index {

std::string fold(std::string_view text);

// The second fold, applied to fold()'s output, one character at a time: its canonical
// decomposition without the marks of the combining-diacritics blocks (U+0300-036F, 1AB0-1AFF,
// 1DC0-1DFF, 20D0-20FF, FE20-FE2F), recomposed; and letters that have no decomposition but are
// written without their stroke or as two letters in plain Latin: ß ẞ→ss, æ→ae, œ→oe, ø→o, ł→l,
// đ ð→d, ħ→h, ı→i, þ→th, ŧ→t. Marks of other scripts (kana voicing, Indic vowel signs, Hebrew
// and Arabic points) are part of their letters and stay. ASCII text is unchanged; the result of a
// valid UTF-8 text is valid UTF-8, and stripping twice changes nothing more.
std::string strip_accents(std::string_view folded);
// Appends strip_accents(folded) to out (invalid bytes are copied as they are).
void strip_accents_append(std::string_view folded, std::string& out);
// Appends what the first character of folded (or its first byte, when that is not a character)
// becomes when stripped, which strip_accents' result begins with; returns the bytes it took.
size_t strip_first_append(std::string_view folded, std::string& out);

// What each two-byte character (U+0080-07FF, by code point) becomes when stripped: the number
// of bytes (0-2) in the low byte and those bytes above it, first byte lowest. For callers that
// follow stripping without writing it out.
const uint32_t* strip_two_byte_table();

// Where stripping wrote something new: the pairs of neighbouring bytes of the stripped text that
// hold a byte written for a character stripping changed, hashed to 8 bits (made_bit); every bit
// set when it drops a character, which makes neighbours of bytes that were apart. A stripped name
// can only hold a text its folded name lacks where that text covers such a byte. stripped: when
// given, strip_accents(folded) is appended to it (the same walk).
uint8_t made_pairs(std::string_view folded, std::string* stripped = nullptr);
inline unsigned made_bit(unsigned char a, unsigned char b) {
    return ((uint32_t(a) * 0x9E3779B1u ^ uint32_t(b) * 0x85EBCA77u) * 0xC2B2AE35u) >> 29;
}
// For a stripped text: at [v], 1 when a name whose made_pairs is v can hold the text stripped
// while its folded name does not. Some byte of the text that stripping writes must then be a
// written one, with the pairs it forms with its neighbours in the text among v's.
std::array<uint8_t, 256> made_accepts(std::string_view text);

// Which bytes a text holds, one bit per class (a-z, digits even/odd, four classes for the rest):
// a text can only contain another whose bits are a subset of its own.
inline uint32_t byte_classes(std::string_view text) {
    uint32_t m = 0;
    for (unsigned char c : text) {
        if (c >= 'a' && c <= 'z') m |= 1u << (c - 'a');
        else if (c >= '0' && c <= '9') m |= 1u << (26 + (c & 1));
        else m |= 1u << (28 + (c & 3));
    }
    return m;
}

// Which byte pairs a text holds, hashed to 32 bits: with byte_classes a much sharper test of
// whether a text can contain another.
inline uint32_t pair_classes(std::string_view text) {
    uint32_t m = 0;
    for (size_t i = 1; i < text.size(); ++i)
        m |= 1u << ((uint32_t(static_cast<unsigned char>(text[i - 1])) * 0x9E3779B1u +
                     uint32_t(static_cast<unsigned char>(text[i])) * 0x85EBCA77u) >> 27);
    return m;
}

// Both: byte_classes in the low half, pair_classes in the high one.
inline uint64_t text_classes(std::string_view text) {
    return byte_classes(text) | uint64_t(pair_classes(text)) << 32;
}

}  // namespace zelvo::index
