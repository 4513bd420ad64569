// The one case- and accent-insensitive folding for names, folder paths and queries:
// ASCII text only has A-Z lowered; anything else is brought to NFC, then fully lower-cased.
#pragma once
#include <string>
#include <string_view>

namespace zelvo::index {

std::string fold(std::string_view text);

}  // namespace zelvo::index
