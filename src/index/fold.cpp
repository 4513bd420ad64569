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
    std::string out;
    norm.toUTF8String(out);
    return out;
}

}  // namespace zelvo::index
