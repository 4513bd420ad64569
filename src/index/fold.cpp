#include "index/fold.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdint>

namespace zelvo::index {

std::string fold(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) { ascii = false; break; }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        return out;
    }
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::UnicodeString norm = U_SUCCESS(err) ? nfc->normalize(src, err) : src;
    if (U_FAILURE(err)) norm = src;
    // The root locale gives the language-independent full default mapping (final sigma included).
    norm.toLower(icu::Locale::getRoot());
    // Lower-casing can undo NFC: capital Upsilon with dialytika and a combining acute has no
    // composed form, its small letter has (U+03B0). Composing again makes both cases fold alike.
    if (U_SUCCESS(err) && !nfc->isNormalized(norm, err) && U_SUCCESS(err)) {
        icu::UnicodeString again = nfc->normalize(norm, err);
        if (U_SUCCESS(err)) norm = again;
    }
    std::string out;
    norm.toUTF8String(out);
    return out;
}

}  // namespace zelvo::index
