// The global-shortcut text parser on arbitrary bytes: no crash, and an accepted text gives a
// known key whose answer does not depend on letter case or the blanks around its pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto s = zelvo::app::parse_shortcut(in);

    std::string upper(in), spaced;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (char c : in) spaced += c == '+' ? std::string(" \t+ ") : std::string(1, c);
    if (zelvo::app::parse_shortcut(upper) != s) std::abort();
    if (zelvo::app::parse_shortcut(" " + spaced + " ") != s) std::abort();
    if (!s) return 0;

    if (s->key.empty() || s->mods > 15) std::abort();
    std::string kb = zelvo::app::to_keybinder(*s);
    if (kb.size() < s->key.size() || kb.compare(kb.size() - s->key.size(), s->key.size(), s->key) != 0) std::abort();
    // The key as a keysym name contains neither blanks nor "+".
    if (s->key.find_first_of(" \t\n\r\f\v+") != std::string::npos) std::abort();
    return 0;
}
